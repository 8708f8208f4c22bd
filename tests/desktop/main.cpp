#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include <QApplication>
#include <QSystemTrayIcon>
#include <QTest>

#include "DesktopSession.h"
#include "XSession.h"

#if defined(__SANITIZE_ADDRESS__)
// As in the window's tests: the browser engine frees some of its own objects
// with another size than they were made with, wholly inside its library; and
// the thread-local blocks of the libraries Qt loads are left unwatched, or the
// leak check at exit now and then crashes on them.
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0:intercept_tls_get_addr=0";
}
#endif

namespace corvalis::test {
DesktopSession desktopSession;
}

namespace {

// The GL driver that Mesa loads for Xvfb keeps allocations to the end and
// is unloaded before the leak check runs, which then cannot tell whose they
// were. Libraries kept loaded are named, and tests/lsan.supp can name them.
void keepLibrariesLoaded() {
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> seen;
    for (std::string line; std::getline(maps, line);) {
        const std::size_t slash = line.find('/');
        if (slash == std::string::npos || line.find(".so", slash) == std::string::npos) continue;
        const std::string path = line.substr(slash);
        if (seen.insert(path).second)
            ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

}  // namespace

// The tests run on a desktop of their own, started here before Qt connects
// to it and stopped after Qt has let go of it.
int main(int argc, char** argv) {
    using corvalis::test::desktopSession;
    ::testing::InitGoogleTest(&argc, argv);
    corvalis::test::XSession session;
    desktopSession.missing = corvalis::test::XSession::missingPrograms();
    // Listing the tests needs no desktop.
    if (desktopSession.missing.empty() && !GTEST_FLAG_GET(list_tests)) {
        desktopSession.up = session.start() && session.startTray();
        desktopSession.why = session.why();
        desktopSession.display = session.display();
    }
    qputenv("QT_QPA_PLATFORM", desktopSession.up ? "xcb" : "offscreen");
    if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    int status = 0;
    {
        QApplication app(argc, argv);
        if (desktopSession.up && !QTest::qWaitFor(&QSystemTrayIcon::isSystemTrayAvailable, 15000)) {
            desktopSession.up = false;
            desktopSession.why =
                "trayer's notification area did not come up on " + session.display();
        }
        status = RUN_ALL_TESTS();
        keepLibrariesLoaded();
    }
    session.stop();
    return status;
}
