#include "app/ServiceProgram.h"

#include <QCoreApplication>
#include <QLocale>
#include <vector>

#include "app/QtLocale.h"
#include "app/RunTimers.h"
#include "app/ScriptFiles.h"
#include "app/ServiceDisplay.h"
#include "app/SignalBridge.h"
#include "core/Host.h"
#include "core/Secret.h"
#include "settings/PasswordProtection.h"

namespace corvalis {

ServiceProgram::ServiceProgram(const std::string& programPath)
    : display_(std::make_shared<ServiceDisplay>()) {
    const QLocale locale = QLocale::system();
    run_ = std::make_unique<ProgramRun>(RunSetup{
        .programPath = programPath,
        .display = display_,
        .locale = localeFormat(locale),
        .timeFormat = longTimeFormat(locale),
        .unixClock = {},
        .timeOfDay = {},
        .keyFile = PasswordProtection::defaultKeyFile(),
        .onStartUpThread =
            [this](std::function<void()> task) {
                QMetaObject::invokeMethod(
                    this,
                    [this, task = std::move(task)] {
                        task();
                        // A retry that failed for a lasting cause has said
                        // why; without its server the service ends as it
                        // does when the first try fails.
                        if (const Start now = outcome(); now != Start::running)
                            QCoreApplication::exit(exitStatus(now));
                    },
                    Qt::QueuedConnection);
            },
        .EnsureScriptFiles = EnsureScriptFiles,
    });
    startRunTimers(this, *run_);
}

ServiceProgram::~ServiceProgram() = default;

ServiceProgram::Start ServiceProgram::start() {
    // The window's start-up without what belongs to the window.
    std::vector<ProgramRun::StartUpStep> steps = run_->startUpSteps();
    auto serveAlways = [this] {
        SettingValues values = run_->takeLoadedSettings();
        // The settings copy keeps the passwords; this needs none.
        wipeSecrets(values);
        savedAuto_ = values[Setting::Auto];
        // Start-up is tried again after a passing failure only while the
        // server is to start by itself, which here it always is.
        run_->settings().set(Setting::Auto, "1");
    };
    ProgramRun::addStepAfter(steps, "loadSettings", {"serveAlways", serveAlways});
    ProgramRun::addStepBefore(steps, "startServer", {"serverTried", [this] {
                                                         if (!run_->serverListening())
                                                             serverTried_ = true;
                                                     }});
    if (auto failure = run_->runStartUp(std::move(steps))) display_->showError(failure->message());
    return outcome();
}

ServiceProgram::Start ServiceProgram::outcome() const {
    if (run_->startUpRetryPending() || run_->serverListening()) return Start::running;
    // A step before the server's start failed, and is not tried again.
    if (!serverTried_) return Start::failedForGood;
    // The server's own failure (a port taken, an address not this
    // machine's) was printed by the server's start.
    return run_->serverFailedForGood() ? Start::failedForGood : Start::failedForNow;
}

int ServiceProgram::exitStatus(Start start) {
    return start == Start::failedForGood ? lastingFailureStatus : 1;
}

void ServiceProgram::saveSettings() {
    SettingValues values = run_->settings().read([](const SettingValues& all) { return all; });
    for (Setting secret : secretSettings)
        values[secret] = run_->settings().readWithSecret(
            secret, [](const SettingValues&, const Secret& password) {
                return std::string(password.view());
            });
    values[Setting::Auto] = savedAuto_;
    MaybeFailure failure = run_->saveSettings(values);
    wipeSecrets(values);
    if (failure) display_->showError(failure->message());
}

int runService(int& argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Corvalis"));
    SignalBridge signals_;
    ServiceProgram program(programPath());
    QObject::connect(&signals_, &SignalBridge::closeRequested, &program, [&program] {
        program.saveSettings();
        QCoreApplication::quit();
    });
    const ServiceProgram::Start start = program.start();
    if (start == ServiceProgram::Start::running) return QCoreApplication::exec();
    return ServiceProgram::exitStatus(start);
}

}  // namespace corvalis
