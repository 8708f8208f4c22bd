#include <unistd.h>

#include <QApplication>
#include <QSessionManager>

#include "app/SignalBridge.h"
#include "app/TForm1.h"
#include "core/Host.h"

int main(int argc, char* argv[]) {
    // Chromium's sandbox, under the chart view, cannot run as root.
    if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");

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
