#include "run/ProgramRun.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "alerts/Mailer.h"
#include "alerts/NoReadingWatch.h"
#include "alerts/Webhook.h"
#include "chart/ChartBuilder.h"
#include "chart/ChartPage.h"
#include "chart/LiveReadings.h"
#include "core/AtomicFile.h"
#include "core/FileNames.h"
#include "core/Host.h"
#include "core/NumberText.h"
#include "core/RegularFile.h"
#include "core/Text.h"
#include "home/MqttPublisher.h"
#include "intake/Metrics.h"
#include "intake/MimeTable.h"
#include "intake/RequestHandler.h"
#include "intake/ServerControl.h"
#include "reading/ReadingProcessor.h"
#include "settings/PasswordProtection.h"
#include "settings/SettingsStore.h"
#include "store/DataLog.h"

namespace corvalis {

// Everything the server's workers may still use while the run ends. It is
// also where the request handler hands each accepted reading: the run counts
// it and tells the no-reading watch, and the processor records, draws and
// weighs it.
struct ProgramRun::Shared : ReadingSink, AlertMail {
    explicit Shared(RunSetup s)
        : setup(std::move(s)),
          webhook([this](const std::string& failure) { setup.display->showNotice(failure); }) {}

    RunSetup setup;
    std::string programFolder;
    std::string settingsFile;
    std::string DataFileName;
    std::string ChartFileName;
    SettingsCopy settings;
    LastReading lastReading;
    IntervalReset intervalReset;
    std::unique_ptr<ReadingLock> readingLock;
    std::unique_ptr<MimeTable> mimeTable;
    std::unique_ptr<SettingsStore> IniFile;
    std::unique_ptr<DataLog> dataLog;
    std::unique_ptr<ChartBuilder> chart;
    std::unique_ptr<LiveReadings> live;
    std::unique_ptr<Mailer> mailer;
    std::unique_ptr<ReadingProcessor> processor;
    std::unique_ptr<ServerControl> server;
    WebhookSender webhook;
    std::unique_ptr<MqttPublisher> mqtt;

    // Mails being sent on background tasks.
    std::mutex taskMutex;
    std::condition_variable tasksDone;
    int runningTasks = 0;

    // Under ReadingLock.
    NoReadingWatch noReading;
    MetricsSnapshot metrics;

    // What /metrics tells, as the last reading or no-reading tick left it:
    // it never waits for ReadingLock, which a reading holds through its mail.
    std::mutex shownMetricsMutex;
    MetricsSnapshot shownMetrics;
    void showMetrics(ReadingLockHeld held);

    // Sends text by mail on a task of its own, which the end of the run
    // waits for. sentStatus, when given, goes into the status bar's second
    // panel once the server has taken the mail, and is cleared from it when
    // the mail failed.
    void sendInBackground(MailSettings settings, std::string text, PushPriority priority,
                          std::string sentStatus = {});
    // Runs work on a task of its own, which the end of the run waits for.
    void startTask(std::function<void()> work);
    // The one place the run sends a mail: the alert webhook, when one is
    // set, gets the same alert through the webhook's sender, so that it
    // follows the mail's lockouts and never delays the mail or the reading.
    // priority is none for the Test mail. True when the mail server took the
    // mail.
    bool sendMail(const MailSettings& mail, const std::string& text, PushPriority priority);
    NoReadingWatch::Settings noReadingSettings() const;
    // What follows the handler's acceptance of a reading.
    void readingAccepted(ReadingLockHeld held) override;
    // An alert, mailed on the reading's own thread with the mail settings of
    // the moment.
    void SendEmail(const std::string& text) override;
};

// The steps of start-up that are still to be done, and the timer thread that
// brings their retry round. steps and next belong to the start-up thread;
// the rest is under mutex.
struct ProgramRun::StartUpRetry {
    std::vector<StartUpStep> steps;
    std::size_t next = 0;

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::chrono::steady_clock::time_point> due;
    bool pending = false;
    bool stopping = false;
    std::thread timer;
};

namespace {

// Runs whose workers outlasted the end of the run. They stay reachable here
// to the end of the process, which is what they are left to.
std::mutex leftMutex;
std::vector<ProgramRun::Shared*>& leftRuns() {
    static auto* runs = new std::vector<ProgramRun::Shared*>;
    return *runs;
}

// The run's own settings, each read in one hold of the copy.
struct TrimSettings {
    bool on = false;
    int days = 0;
};
TrimSettings trimSettings(const SettingsCopy& settings) {
    return settings.read([](const SettingValues& v) {
        return TrimSettings{isOn(v[Setting::TrimData]),
                            spinValue(settingKey(Setting::TrimDays), v[Setting::TrimDays])};
    });
}

struct MetricsSettings {
    bool on = false;
    std::string device;
    std::string title;
};
MetricsSettings metricsSettings(const SettingsCopy& settings) {
    return settings.read([](const SettingValues& v) {
        return MetricsSettings{isOn(v[Setting::Metrics]), v[Setting::ID], v[Setting::ChartTitle]};
    });
}

MqttSettings mqttSettings(const SettingsCopy& settings) {
    return settings.readWithSecret(
        Setting::MqttPassword, [](const SettingValues& v, const Secret& password) {
            return MqttSettings{.server = v[Setting::MqttServer],
                                .user = v[Setting::MqttUser],
                                .password = password,
                                .topic = v[Setting::MqttTopic],
                                .discovery = isOn(v[Setting::MqttDiscovery]),
                                .id = v[Setting::ID],
                                .title = v[Setting::ChartTitle],
                                .version = CORVALIS_VERSION};
        });
}

bool startsServerAutomatically(const SettingsCopy& settings) {
    return isOn(settings.get(Setting::Auto));
}

}  // namespace

void ProgramRun::Shared::startTask(std::function<void()> work) {
    {
        std::lock_guard lock(taskMutex);
        ++runningTasks;
    }
    // The task holds the shared objects, not the run: they are released
    // only once it has ended.
    std::thread([this, work = std::move(work)] {
        work();
        std::lock_guard lock(taskMutex);
        --runningTasks;
        tasksDone.notify_all();
    }).detach();
}

void ProgramRun::Shared::sendInBackground(MailSettings mail, std::string text,
                                          PushPriority priority, std::string sentStatus) {
    startTask([this, mail = std::move(mail), text = std::move(text), priority,
               sentStatus = std::move(sentStatus)] {
        try {
            const bool sent = sendMail(mail, text, priority);
            if (!sentStatus.empty()) setup.display->showMailStatus(sent ? sentStatus : "");
        } catch (const std::exception& e) {
            setup.display->showError(e.what());
        }
    });
}

bool ProgramRun::Shared::sendMail(const MailSettings& mail, const std::string& text,
                                  PushPriority priority) {
    std::string url = settings.get(Setting::AlertWebhook);
    if (!url.empty()) webhook.post(std::move(url), webhookMessage(mail.title, text, priority));
    return mailer->SendEmail(mail, text);
}

NoReadingWatch::Settings ProgramRun::Shared::noReadingSettings() const {
    return settings.read([](const SettingValues& v) {
        return NoReadingWatch::Settings{.enabled = isOn(v[Setting::NoReading]),
                                        .minutes = spinValue(settingKey(Setting::NoReadingMinutes),
                                                             v[Setting::NoReadingMinutes]),
                                        .mailOnResume = isOn(v[Setting::NoReadingResumed])};
    });
}

void ProgramRun::Shared::showMetrics(ReadingLockHeld /*held*/) {
    MetricsSnapshot snapshot = metrics;
    snapshot.lockouts = {processor->BatteryLockout(), processor->HighTempLockout(),
                         processor->LowTempLockout(), noReading.lockedOut()};
    std::lock_guard lock(shownMetricsMutex);
    shownMetrics = std::move(snapshot);
}

void ProgramRun::Shared::readingAccepted(ReadingLockHeld held) {
    const LastReading& r = lastReading;
    ++metrics.readingsTotal;
    metrics.lastReadingUnixSeconds = setup.unixClock();
    // Only what the reading carried counts as received.
    if (readingTemperature(r.LeftAxisText)) metrics.temperatureCelsius = r.Temperature;
    if (readingBatteryVolts(r.RightAxisText)) metrics.batteryVolts = r.BatteryVolts;
    if (auto rssi = parseWholeNumber(r.RssiText)) metrics.signalDbm = *rssi;
    if (auto minutes = parseWholeNumber(r.IntervalText))
        metrics.reportingIntervalMinutes = *minutes;

    const bool wasSilent = noReading.lockedOut();
    auto resumed =
        noReading.readingAccepted(setup.steadyClock(), setup.clock(), r.IntervalText,
                                  settings.get(Setting::ChartTitle), noReadingSettings());
    if (wasSilent) setup.display->showLockout(Alert::NoReading, false);
    // Mailed on the reading's own thread, as the other alerts are.
    if (resumed) SendEmail(*resumed);

    try {
        processor->readingAccepted(held);
    } catch (...) {
        showMetrics(held);
        throw;
    }
    showMetrics(held);

    // Handed over, never waited for: the publisher's thread does the rest.
    MqttReading published;
    published.time = isoLocalTime(setup.unixClock());
    published.lockouts = {processor->BatteryLockout(), processor->HighTempLockout(),
                          processor->LowTempLockout(), noReading.lockedOut()};
    if (readingTemperature(r.LeftAxisText)) published.temperature = r.Temperature;
    if (readingBatteryVolts(r.RightAxisText)) published.battery = r.BatteryVolts;
    published.rssi = parseWholeNumber(r.RssiText);
    published.interval = parseWholeNumber(r.IntervalText);
    mqtt->publish(mqttSettings(settings), std::move(published));
}

void ProgramRun::Shared::SendEmail(const std::string& text) {
    // A recipients text that cannot be read fails the send as a server that
    // cannot be reached does: said once, and the alert is locked out all
    // the same. The reading is logged already; answering it 500 would only
    // have every next reading try again and fail again.
    try {
        (void)sendMail(mailSettings(settings), text, PushPriority::high);
    } catch (const std::exception& e) {
        setup.display->showError(e.what());
    }
}

ProgramRun::ProgramRun(RunSetup setup) : shared_(std::make_unique<Shared>(std::move(setup))) {
    Shared& run = *shared_;
    if (!run.setup.timeOfDay) {
        run.setup.timeOfDay = [clock = run.setup.clock] { return timeOfDayAt(clock()); };
    }
    if (!run.setup.unixClock) {
        run.setup.unixClock = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
    }
    run.programFolder = folderOf(run.setup.programPath);
    run.settingsFile = run.setup.programPath + std::string(fileNames::settingsSuffix);
    run.DataFileName = inFolder(run.programFolder, fileNames::dataLog);
    run.ChartFileName = inFolder(run.programFolder, fileNames::chartPage);
}

ProgramRun::~ProgramRun() {
    stopStartUpRetry();
    if (!ended_ && !shutDown()) {
        std::lock_guard lock(leftMutex);
        leftRuns().push_back(shared_.release());
    }
}

const std::string& ProgramRun::programFolder() const {
    return shared_->programFolder;
}
const std::string& ProgramRun::settingsFile() const {
    return shared_->settingsFile;
}
const std::string& ProgramRun::DataFileName() const {
    return shared_->DataFileName;
}
const std::string& ProgramRun::ChartFileName() const {
    return shared_->ChartFileName;
}
SettingsCopy& ProgramRun::settings() {
    return shared_->settings;
}
TimeOfDay ProgramRun::timeOfDay() const {
    return shared_->setup.timeOfDay();
}

void ProgramRun::makeFolders() {
    // Files are found from the program folder, which becomes the current one.
    if (::chdir(shared_->programFolder.c_str()) == 0) {
        ::mkdir(std::string(fileNames::dataFolder).c_str(), 0755);
        ::mkdir(std::string(fileNames::scriptFolder).c_str(), 0755);
    }
    // A crash in the middle of replacing a file leaves its temporary file
    // behind; nothing of this run can be writing one yet.
    const std::string& program = shared_->programFolder;
    for (const std::string& folder : {program, inFolder(program, fileNames::dataFolder),
                                      inFolder(program, fileNames::scriptFolder)})
        removeStaleTemporaryFiles(folder);
}

void ProgramRun::createReadingLock() {
    shared_->readingLock = std::make_unique<ReadingLock>();
}

void ProgramRun::createMimeTable() {
    shared_->mimeTable = std::make_unique<MimeTable>(shared_->setup.contentTypesFile);
}

namespace {

// The live page's readings, from the rows kept between requests. Read
// without ReadingLock, which a reading holds through its mail; a line being
// appended is left for the next poll.
void answerReadings(ProgramRun::Shared& run, const RequestHandler::ReadingsAsked& asked,
                    HttpResponse& response) {
    run.live->refresh();
    auto [days, title] = run.settings.read([](const SettingValues& v) {
        return std::pair{spinValue(settingKey(Setting::Days), v[Setting::Days]),
                         v[Setting::ChartTitle]};
    });
    ReadingsReply reply = asked.after ? run.live->after(*asked.after, days, title)
                                      : run.live->since(asked.since, days);
    response.body = std::move(reply.begin);
    response.sharedPieces = std::move(reply.pieces);
    response.keep = std::move(reply.keep);
    response.bodyEnd = std::move(reply.end);
}

}  // namespace

void ProgramRun::createReadingPath() {
    Shared& run = *shared_;
    if (!run.readingLock || !run.mimeTable) return;
    DisplayPort& display = *run.setup.display;
    run.chart = std::make_unique<ChartBuilder>(
        run.programFolder, run.settings, run.setup.shownClock,
        [&display](const std::string& page, const ChartPageChange& change) {
            display.showChartPage(page, change);
        });
    run.dataLog = std::make_unique<DataLog>(run.DataFileName, run.setup.locale, run.setup.clock);
    // The chart reads only what the log's own appends added; any other
    // change of the file has it read whole.
    run.dataLog->onAppended(
        [chart = run.chart.get()](const FileMark& before, const FileMark& after) {
            chart->logAppended(before, after);
        });
    run.mailer =
        std::make_unique<Mailer>(display, run.setup.locale, zonedTimeNow, run.setup.mailLimits);
    run.processor = std::make_unique<ReadingProcessor>(
        run.lastReading, *run.dataLog, *run.chart, display, run.settings, run.setup.locale, run);
    // The road of a reading: the handler takes it from the request and hands
    // it to the run (Shared::readingAccepted), which counts it and hands it to
    // the processor: the log, the chart page, the alerts, whose mails come
    // back to the run (Shared::SendEmail) and go out through the mailer.
    auto handler = std::make_shared<RequestHandler>(
        IntakeContext{*run.readingLock, run.lastReading, run.intervalReset, run.settings, display,
                      *run.mimeTable, run.setup.locale, run.programFolder, run.settingsFile, run});
    handler->setMetricsSource([&run]() -> std::optional<std::string> {
        MetricsSettings shown = metricsSettings(run.settings);
        if (!shown.on) return std::nullopt;
        MetricsSnapshot snapshot;
        {
            std::lock_guard lock(run.shownMetricsMutex);
            snapshot = run.shownMetrics;
        }
        snapshot.device = std::move(shown.device);
        snapshot.title = std::move(shown.title);
        snapshot.version = CORVALIS_VERSION;
        return prometheusText(snapshot);
    });
    run.live = std::make_unique<LiveReadings>(run.DataFileName);
    handler->setLivePageSource({
        .on = [&run] { return isOn(run.settings.get(Setting::LivePage)); },
        .readings = [&run](const RequestHandler::ReadingsAsked& asked,
                           HttpResponse& response) { answerReadings(run, asked, response); },
    });
    run.mqtt = std::make_unique<MqttPublisher>(display);
    run.server = std::make_unique<ServerControl>(
        [handler](const HttpRequest& request, HttpResponse& response) {
            handler->HTTPServerCommandGet(request, response);
        },
        display, run.setup.serverLimits);
}

SettingValues ProgramRun::loadSettings() {
    Shared& run = *shared_;
    run.IniFile = std::make_unique<SettingsStore>(
        run.settingsFile, PasswordProtection(run.setup.keyFile), run.setup.timeFormat);
    SettingValues values = run.IniFile->load(timeOfDay(), run.setup.locale.decimalSeparator);
    // Loading goes on with the defaults; the user is told why.
    if (const MaybeFailure& failure = run.IniFile->loadFailure())
        run.setup.display->showError(failure->message());
    // The window mirrors its controls into the copy as well; until it does,
    // the workers see the values as loaded.
    for (const auto& key : settingKeys()) run.settings.set(key.id, values[key.id]);
    // Online from the start, not from the first reading.
    if (run.mqtt) run.mqtt->configure(mqttSettings(run.settings));
    return values;
}

MaybeFailure ProgramRun::runStartUp(std::vector<StartUpStep> steps) {
    stopStartUpRetry();
    startUp_ = std::make_unique<StartUpRetry>();
    startUp_->steps = std::move(steps);
    return continueStartUp(true);
}

bool ProgramRun::startUpRetryPending() const {
    if (!startUp_) return false;
    std::lock_guard lock(startUp_->mutex);
    return startUp_->pending;
}

MaybeFailure ProgramRun::continueStartUp(bool first) {
    StartUpRetry& retry = *startUp_;
    for (; retry.next < retry.steps.size(); ++retry.next) {
        try {
            retry.steps[retry.next]();
        } catch (const std::exception& e) {
            // An unattended program must come back by itself once the disk
            // has room again: without the server nobody can reach it.
            const bool again =
                isPassingCause(e) && startsServerAutomatically(shared_->settings) && !ended_;
            std::lock_guard lock(retry.mutex);
            retry.pending = again;
            if (again) {
                retry.due = std::chrono::steady_clock::now() + shared_->setup.startUpRetry;
                if (!retry.timer.joinable()) retry.timer = std::thread([this] { startUpTimer(); });
                retry.changed.notify_all();
            }
            if (first || !again) return Failure(e.what());
            return std::nullopt;
        }
    }
    std::lock_guard lock(retry.mutex);
    retry.pending = false;
    return std::nullopt;
}

// Waits for each retry's time and hands the retry to the start-up thread.
void ProgramRun::startUpTimer() {
    StartUpRetry& retry = *startUp_;
    std::unique_lock lock(retry.mutex);
    for (;;) {
        retry.changed.wait(lock, [&retry] { return retry.stopping || retry.due; });
        if (retry.stopping) return;
        if (retry.changed.wait_until(lock, *retry.due, [&retry] { return retry.stopping; })) return;
        retry.due.reset();
        lock.unlock();
        if (shared_->setup.onStartUpThread)
            shared_->setup.onStartUpThread([this] { retryStartUp(); });
        else
            retryStartUp();
        lock.lock();
    }
}

void ProgramRun::retryStartUp() {
    if (ended_ || !startUp_) return;
    {
        std::lock_guard lock(startUp_->mutex);
        if (!startUp_->pending || startUp_->stopping) return;
    }
    if (!startsServerAutomatically(shared_->settings)) {
        std::lock_guard lock(startUp_->mutex);
        startUp_->pending = false;
        return;
    }
    // A retry that fails for a lasting cause shows its box; the first box
    // was shown already and is not shown again.
    if (auto failure = continueStartUp(false))
        shared_->setup.display->showError(failure->message());
}

void ProgramRun::stopStartUpRetry() {
    if (!startUp_) return;
    {
        std::lock_guard lock(startUp_->mutex);
        startUp_->stopping = true;
        startUp_->pending = false;
        startUp_->changed.notify_all();
    }
    if (startUp_->timer.joinable() && startUp_->timer.get_id() != std::this_thread::get_id())
        startUp_->timer.join();
}

void ProgramRun::checkDataFolder() {
    // Without this a Data folder that cannot be used shows only as status
    // 500 to every reading, with the server listening as if all were well.
    const std::string folder = inFolder(shared_->programFolder, fileNames::dataFolder);
    auto cannotUse = [&folder](int error) {
        return FileFailure(describeFailure("Cannot write in the data folder " + folder, error),
                           error);
    };
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) throw cannotUse(errno);
    std::string probe = temporaryFileTemplate(inFolder(folder, "probe"));
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) throw cannotUse(errno);
    ::close(fd);
    ::unlink(probe.c_str());
}

void ProgramRun::buildChart() {
    Shared& run = *shared_;
    if (!run.chart) return;
    const ReadingHold hold(*run.readingLock);
    run.intervalReset.apply(run.lastReading, hold.held());
    run.chart->CreateHighChart(run.lastReading, hold.held());
}

void ProgramRun::btnServerClick(const ServerStartFields& fields) {
    Shared& run = *shared_;
    if (!run.server) return;
    run.server->btnServerClick(fields);
    // Silence counts from the start of listening, not from before it.
    const ReadingHold hold(*run.readingLock);
    if (run.server->listening()) run.noReading.listeningSince(run.setup.steadyClock());
}

bool ProgramRun::serverListening() const {
    return shared_->server && shared_->server->listening();
}

bool ProgramRun::serverFailedForGood() const {
    if (!shared_->server) return false;
    const MaybeFailure& failure = shared_->server->startFailure();
    if (!failure) return false;
    switch (failure->error()) {
        case EACCES:
        case EPERM:
        case EINVAL:
            return true;
        default:
            return false;
    }
}

void ProgramRun::btnTestClick() {
    Shared& run = *shared_;
    if (!run.mailer) return;
    float volts = 0;
    {
        const ReadingHold hold(*run.readingLock);
        volts = run.lastReading.BatteryVolts;
    }
    MailSettings settings = mailSettings(run.settings);
    std::string text = settings.title + " TEST (" +
                       formatVolts(static_cast<double>(volts), run.setup.locale.decimalSeparator) +
                       "v)";
    run.sendInBackground(std::move(settings), std::move(text), PushPriority::none,
                         "Test e-mail sent");
}

void ProgramRun::noReadingTick() {
    Shared& run = *shared_;
    if (!run.mailer || !run.server) return;
    std::optional<std::string> text;
    {
        // A reading being processed is no silence; and the window never
        // waits for it, which may be waiting on its alert's mail.
        const ReadingHold hold(*run.readingLock, std::try_to_lock);
        if (!hold.owns()) return;
        text = run.noReading.tick(run.setup.steadyClock(), run.server->listening(),
                                  run.settings.get(Setting::ChartTitle), run.noReadingSettings());
        // Locked out at once, so that the next tick does not mail again while
        // this one is on its way; like the other alerts, a failed mail leaves
        // the lockout set.
        if (!text) return;
        run.noReading.lockOut();
        run.showMetrics(hold.held());
    }
    run.setup.display->showLockout(Alert::NoReading, true);
    run.sendInBackground(mailSettings(run.settings), std::move(*text), PushPriority::urgent);
}

std::uint16_t ProgramRun::serverPort() const {
    return shared_->server ? shared_->server->port() : 0;
}

MaybeFailure ProgramRun::dailyTrim(TimeOfDay trimTime) {
    const TrimSettings trim = trimSettings(shared_->settings);
    if (!trim.on) return std::nullopt;
    const TimeOfDay now = timeOfDay();
    if (now.hour != trimTime.hour || now.minute != trimTime.minute) return std::nullopt;
    return TrimDataFile(trim.days);
}

MaybeFailure ProgramRun::TrimDataFile(int trimDays) {
    Shared& run = *shared_;
    if (!run.dataLog) return std::nullopt;
    const ReadingHold hold(*run.readingLock);
    return run.dataLog->trim(trimDays, hold.held());
}

std::string ProgramRun::userTemplateFile() const {
    return inFolder(shared_->programFolder, fileNames::userTemplate);
}

MaybeFailure ProgramRun::writeUserTemplate() const {
    return replaceFile(userTemplateFile(), builtInTemplate(), true);
}

MaybeFailure ProgramRun::saveSettings(const SettingValues& values) {
    if (!shared_->IniFile) return std::nullopt;
    return shared_->IniFile->save(values);
}

bool ProgramRun::shutDown() {
    Shared& run = *shared_;
    if (ended_) return true;
    stopStartUpRetry();
    // The server takes no new request first: a reading that came while a
    // mail holds up the end would be logged and then lose its reply. The
    // ones being handled go on and are answered when the server stops.
    if (run.server) run.server->stopAccepting();
    // A mail in progress gets a while to finish and is then cut off, so that
    // neither a reading's worker nor a test task keeps the run waiting.
    if (run.mailer && !run.mailer->waitIdle(run.setup.mailStopWait)) return false;
    if (run.server && !run.server->shutDown()) return false;
    // A post waiting for its server is cut off as well, and the ones
    // queued behind it are dropped.
    run.webhook.stop();
    {
        std::unique_lock lock(run.taskMutex);
        if (!run.tasksDone.wait_for(lock, run.setup.mailStopWait,
                                    [&run] { return run.runningTasks == 0; }))
            return false;
    }
    // The workers have ended: nothing else holds these any more.
    run.server.reset();
    run.mqtt.reset();
    run.processor.reset();
    run.mailer.reset();
    run.chart.reset();
    run.live.reset();
    run.dataLog.reset();
    run.readingLock.reset();
    run.mimeTable.reset();
    run.IniFile.reset();
    ended_ = true;
    return true;
}

}  // namespace corvalis
