#include <unistd.h>

#include <QApplication>
#include <QLoggingCategory>
#include <QSessionManager>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/ServiceProgram.h"
#include "app/SignalBridge.h"
#include "app/TForm1.h"
#include "core/Host.h"

namespace {

// Without a display Qt ends the program from within QApplication's
// constructor with an abort, after lines that advise reinstalling it. While
// the application is made, its messages are held back: when it cannot find
// its display the program says so in one line and how to run without one,
// and exits 1; when it can, the held lines go out as they would have.
class DisplayGuard {
public:
    DisplayGuard() { previous_ = qInstallMessageHandler(&DisplayGuard::hold); }
    ~DisplayGuard() {
        qInstallMessageHandler(previous_);
        for (const Held& line : held_) {
            const QMessageLogContext context(nullptr, 0, nullptr, line.category.c_str());
            previous_(line.type, context, line.text);
        }
        held_.clear();
    }
    DisplayGuard(const DisplayGuard&) = delete;
    DisplayGuard& operator=(const DisplayGuard&) = delete;

private:
    struct Held {
        QtMsgType type;
        std::string category;
        QString text;
    };

    static void hold(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (type == QtFatalMsg && text.contains(QLatin1String("platform plugin"))) {
            std::fputs(
                "Corvalis: there is no display to show the window on; corvalis --service runs "
                "the program without one\n",
                stderr);
            ::_exit(1);
        }
        if (type == QtFatalMsg) {
            previous_(type, context, text);
            return;
        }
        held_.push_back({type, context.category ? context.category : "", text});
    }

    static inline QtMessageHandler previous_ = nullptr;
    static inline std::vector<Held> held_;
};

// The browser engine under the chart view writes its own log lines on
// standard error, which in a journal drown the program's own: Chromium's
// are cut to its fatal ones, and Qt's (the engine's categories, the page's
// console, and the engine's plain warnings about the sandbox and the
// graphics) to its critical ones. The program's own lines do not go through
// Qt's logging. The chart is made anew after each reading, from a million
// points per series at the most: the page's script engine gets a young
// generation of 32 MB a half, so that more of the arrays each chart drops
// die young, and collects on the page's own thread, where helper threads
// cost more processor time than they saved; together a third less of the
// view's time per reading. A variable the user set wins.
void quietBrowserEngine() {
    if (!qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
                "--log-level=3 --js-flags=\"--max-semi-space-size=32 --single-threaded-gc\"");
    // Rules the user sets in QT_LOGGING_RULES come after these and win.
    QLoggingCategory::setFilterRules(
        QStringLiteral("qt.webengine*=false\njs=false\ndefault.debug=false\n"
                       "default.info=false\ndefault.warning=false"));
}

}  // namespace

int main(int argc, char* argv[]) {
    corvalis::openClosedStandardDescriptors();
    // Under a file size limit a write past it would end the process; ignored,
    // the write fails with EFBIG and is handled as on a full disk.
    std::signal(SIGXFSZ, SIG_IGN);

    const corvalis::CommandLine line = corvalis::readCommandLine(argc, argv);
    if (line.exitStatus) return *line.exitStatus;
    // Without a window there is no chart view, and no browser engine is
    // started at all.
    if (line.service) return corvalis::runService(argc, argv);

    // Chromium's sandbox, under the chart view, cannot run as root.
    if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    quietBrowserEngine();

    // The chart view shares its drawing contexts with the window.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    auto guard = std::make_unique<DisplayGuard>();
    QApplication app(argc, argv);
    guard.reset();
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
