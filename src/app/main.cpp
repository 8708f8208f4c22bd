#include <unistd.h>

#include <QApplication>
#include <QLoggingCategory>
#include <QSessionManager>
#include <csignal>
#include <cstring>

#include "app/ServiceProgram.h"
#include "app/SignalBridge.h"
#include "app/TForm1.h"
#include "core/Host.h"

namespace {

bool askedForService(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--service") == 0) return true;
    return false;
}

// The browser engine under the chart view writes its own log lines on
// standard error, which in a journal drown the program's own: Chromium's
// are cut to its fatal ones, and Qt's (the engine's categories, the page's
// console, and the engine's plain warnings about the sandbox and the
// graphics) to its critical ones. The program's own lines do not go through
// Qt's logging. A variable the user set wins.
void quietBrowserEngine() {
    if (!qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--log-level=3");
    // Rules the user sets in QT_LOGGING_RULES come after these and win.
    QLoggingCategory::setFilterRules(
        QStringLiteral("qt.webengine*=false\njs=false\ndefault.debug=false\n"
                       "default.info=false\ndefault.warning=false"));
}

}  // namespace

int main(int argc, char* argv[]) {
    // Under a file size limit a write past it would end the process; ignored,
    // the write fails with EFBIG and is handled as on a full disk.
    std::signal(SIGXFSZ, SIG_IGN);

    // Without a window there is no chart view, and no browser engine is
    // started at all.
    if (askedForService(argc, argv)) return corvalis::runService(argc, argv);

    // Chromium's sandbox, under the chart view, cannot run as root.
    if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    quietBrowserEngine();

    // The chart view shares its drawing contexts with the window.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvalis"));
    QApplication::setQuitOnLastWindowClosed(true);

    corvalis::SignalBridge signals_;
    int status = 0;
    {
        corvalis::TForm1 form(corvalis::programPath());
        QObject::connect(&signals_, &corvalis::SignalBridge::closeRequested, &form,
                         [&form] { form.systemCloseRequest(); });
        // The end of the desktop session saves the settings like any close.
        QObject::connect(&app, &QGuiApplication::commitDataRequest, &form,
                         [&form](QSessionManager&) { (void)form.FormCloseQuery(); });
        form.showAtStart();
        status = QApplication::exec();
    }
    return status;
}
