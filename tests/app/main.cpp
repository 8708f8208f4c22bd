#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>

#if defined(__SANITIZE_ADDRESS__)
// Once the chart view has loaded a page, the browser engine frees some of its
// own objects with another size than they were made with. That happens wholly
// inside the engine's library, which we cannot change, so this one check is
// off by default here; every other test program keeps it, and ASAN_OPTIONS
// can still turn it on. The libraries Qt loads have thread-local blocks that
// GCC 12's runtime misreads, and the leak check at exit then crashes now and
// then; those blocks are left unwatched (scripts/test says more).
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0:intercept_tls_get_addr=0";
}
#endif

// The window's tests need an application object; they run on Qt's offscreen
// platform so that no display is needed.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The chart view's browser engine cannot use its sandbox as root.
    if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
