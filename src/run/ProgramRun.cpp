#include "run/ProgramRun.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <iterator>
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
#include "chart/LogCsv.h"
#include "chart/ReadingsJson.h"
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
#include "run/Device.h"
#include "settings/ExtraDevices.h"
#include "settings/PasswordProtection.h"
#include "settings/SettingsStore.h"
#include "store/DataLog.h"

namespace corvalis {

// Everything the server's workers may still use while the run ends. It is
// also where the alerts' mails go out (AlertMail), through the mailer and
// the webhook.
struct ProgramRun::Shared : AlertMail {
    explicit Shared(RunSetup s)
        : setup(std::move(s)),
          webhook([this](const std::string& failure) { setup.display->showNotice(failure); }) {}

    RunSetup setup;
    std::string programFolder;
    std::string settingsFile;
    std::string DataFileName;
    std::string ChartFileName;
    SettingsCopy settings;
    // The first transmitter, the one of [ESP8266] ID.
    std::unique_ptr<Device> transmitter;
    struct ExtraTransmitter;
    // The transmitters of [Extras] Devices, in their order; none without it.
    std::vector<std::unique_ptr<ExtraTransmitter>> extras;
    bool extrasMade = false;
    std::shared_ptr<RequestHandler> handler;
    std::unique_ptr<MimeTable> mimeTable;
    std::unique_ptr<SettingsStore> IniFile;
    std::unique_ptr<Mailer> mailer;
    std::unique_ptr<ServerControl> server;
    WebhookSender webhook;
    std::unique_ptr<MqttPublisher> mqtt;

    // What start-up took for the program's own steps.
    SettingValues loaded;
    std::vector<std::string> ownAddresses;
    TimeOfDay trimTime{};

    // Mails being sent on background tasks.
    std::mutex taskMutex;
    std::condition_variable tasksDone;
    int runningTasks = 0;

    // The window's actions that need transmitters' locks, each as steps in
    // their order: a step holds one transmitter's lock, or none.
    struct LockedStep {
        ReadingLock* lock = nullptr;
        std::function<void(ReadingLockHeld)> locked;
        std::function<void()> unlocked;
    };
    using Steps = std::vector<LockedStep>;
    // A reading holds its lock through its alert's mail, so the window never
    // waits for one: an action's steps are done at once while each lock is
    // free, and from the first that is not, they wait their turn on the
    // run's one worker, behind the actions that wait already. What a step
    // has to say goes through the display, as from any worker.
    void doOrQueue(Steps steps);
    // After the steps done at once: the rest, if any, waits first, and the
    // worker starts when anything waits.
    void handOn(Steps rest);
    // The run's worker: the waiting actions in turn, until none is left.
    void workOff();
    // Each step with its lock, waited for; on the caller's thread.
    static void doWaiting(Steps& steps, const std::atomic<bool>& ending);
    // True while an action is done or waits for its turn.
    [[nodiscard]] bool windowWorkWaiting();
    // The end of the run: the actions not yet begun are dropped, and the
    // one begun does no further step.
    void endWindowWork();
    // The daily trim's steps: each log in turn, then report with the first
    // transmitter's failure, if any.
    [[nodiscard]] Steps trimSteps(int trimDays, std::function<void(MaybeFailure)> report);

    std::mutex workMutex;
    std::deque<Steps> waitingWork;
    bool working = false;
    std::atomic<bool> ending{false};

    // The server is started and stopped under serverMutex, by the window or
    // the run's worker; what the window asks of it is the copy noteServer
    // takes after each change, so it never waits for a stop in progress.
    std::mutex serverMutex;
    std::atomic<bool> listening{false};
    std::atomic<std::uint16_t> listeningPort{0};
    std::atomic<bool> failedForGood{false};
    void noteServer();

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
    // An alert with these mail settings, on the caller's thread.
    void sendAlert(const MailSettings& mail, const std::string& text);
    // An alert, mailed on the reading's own thread with the mail settings of
    // the moment.
    void SendEmail(const std::string& text) override;

    // The steps of start-up that the run does itself.
    void makeFolders();
    void createReadingLock();
    // What a transmitter's record is made with: these of its own, the rest
    // the run's. Every transmitter publishes through the one MQTT connection.
    [[nodiscard]] DeviceServices deviceServices(const SettingsSource& source, DisplayPort& display,
                                                AlertMail& mail) const {
        return DeviceServices{.settings = source,
                              .display = display,
                              .mail = mail,
                              .locale = setup.locale,
                              .clock = setup.clock,
                              .shownClock = setup.shownClock,
                              .steadyClock = setup.steadyClock,
                              .unixClock = setup.unixClock,
                              .publish = [this](const MqttDevice& device, MqttReading reading) {
                                  if (mqtt) mqtt->publish(mqttBroker(), device, std::move(reading));
                              }};
    }
    // The broker settings of the moment.
    [[nodiscard]] MqttBrokerSettings mqttBroker() const;
    // A transmitter online on the broker from the start, not from its first
    // reading.
    void announce(const Device& device);
    void createMimeTable();
    void createReadingPath();
    void loadSettings();
    void createDevices();
    void chooseAddress();
    void ensureScriptFiles();
    // The transmitter's record, or a failure that names the step that did
    // not run before the one that needs it.
    [[nodiscard]] Device& madeTransmitter(const char* step) const;
    // The folder of a transmitter's log: Data, or Data/<key> for an extra one.
    [[nodiscard]] std::string dataFolder(std::string_view key = {}) const;
    // The transmitter of a key of [Extras] Devices, matched byte for byte, the
    // first transmitter for an empty one; null for any other. The extra
    // transmitters are made before the server starts and stay as they are
    // while it runs, so the server's workers look them up without a lock.
    [[nodiscard]] Device* deviceOfKey(std::string_view key) const;
    // Every transmitter as the live page lists it, the first one first.
    [[nodiscard]] std::string devicesJson() const;
    // The no-reading watch of one transmitter; its mail goes out with mail.
    void noReadingTick(Device& device, DisplayPort& display, const MailSettings& mail);
};

// A transmitter of [Extras] Devices: its values over the shared ones, a
// display that leaves the window alone, its alerts mailed with its title,
// and its record, made from those and released first.
struct ProgramRun::Shared::ExtraTransmitter : AlertMail {
    ExtraTransmitter(Shared& shared, const ExtraDevice& declared)
        : run(shared),
          key(declared.key),
          title(declared.title),
          settings(shared.settings, declared),
          display(*shared.setup.display, declared.title,
                  shared.setup.deviceDisplay ? shared.setup.deviceDisplay(declared.key) : nullptr),
          device(std::make_unique<Device>(deviceChartFiles(shared.programFolder, declared.key),
                                          shared.deviceServices(settings, display, *this))) {
        device->noReading.expectFromStart();
    }

    // The shared mail account, with this transmitter's title for the subject.
    [[nodiscard]] MailSettings mail() const {
        MailSettings mail = mailSettings(run.settings);
        mail.title = title;
        return mail;
    }
    void SendEmail(const std::string& text) override { run.sendAlert(mail(), text); }

    Shared& run;
    std::string key;
    std::string title;
    DeviceSettings settings;
    QuietDisplay display;
    std::unique_ptr<Device> device;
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

namespace {

using LockedStep = ProgramRun::Shared::LockedStep;

LockedStep underLock(Device& device, std::function<void(ReadingLockHeld)> work) {
    return {&device.readingLock, std::move(work), {}};
}

LockedStep withoutLock(std::function<void()> work) {
    return {nullptr, {}, std::move(work)};
}

}  // namespace

void ProgramRun::Shared::doOrQueue(Steps steps) {
    {
        std::lock_guard lock(workMutex);
        if (ending) return;
        if (working) {
            waitingWork.push_back(std::move(steps));
            return;
        }
        working = true;
    }
    std::size_t done = 0;
    try {
        for (; done < steps.size(); ++done) {
            LockedStep& step = steps[done];
            if (!step.lock) {
                step.unlocked();
                continue;
            }
            const ReadingHold hold(*step.lock, std::try_to_lock);
            if (!hold.owns()) break;
            step.locked(hold.held());
        }
    } catch (...) {
        handOn({});
        throw;
    }
    steps.erase(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(done));
    handOn(std::move(steps));
}

void ProgramRun::Shared::handOn(Steps rest) {
    std::lock_guard lock(workMutex);
    // What is left goes before the actions asked for meanwhile.
    if (!rest.empty() && !ending) waitingWork.push_front(std::move(rest));
    if (waitingWork.empty() || ending) {
        waitingWork.clear();
        working = false;
        return;
    }
    startTask([this] { workOff(); });
}

void ProgramRun::Shared::workOff() {
    for (;;) {
        Steps next;
        {
            std::lock_guard lock(workMutex);
            if (waitingWork.empty() || ending) {
                waitingWork.clear();
                working = false;
                return;
            }
            next = std::move(waitingWork.front());
            waitingWork.pop_front();
        }
        // A failure ends its own action, as it would have ended the window's
        // call.
        try {
            doWaiting(next, ending);
        } catch (const std::exception& e) {
            setup.display->showError(e.what());
        }
    }
}

void ProgramRun::Shared::doWaiting(Steps& steps, const std::atomic<bool>& ending) {
    for (LockedStep& step : steps) {
        if (ending) return;
        if (!step.lock) {
            step.unlocked();
            continue;
        }
        const ReadingHold hold(*step.lock);
        if (ending) return;
        step.locked(hold.held());
    }
}

bool ProgramRun::Shared::windowWorkWaiting() {
    std::lock_guard lock(workMutex);
    return working;
}

void ProgramRun::Shared::endWindowWork() {
    std::lock_guard lock(workMutex);
    ending = true;
    waitingWork.clear();
}

void ProgramRun::Shared::noteServer() {
    listening = server->listening();
    listeningPort = server->port();
    const MaybeFailure& failure = server->startFailure();
    // A port that needs privilege or is no port, an address that is no
    // address: waiting does not mend those.
    failedForGood = failure && (failure->error() == EACCES || failure->error() == EPERM ||
                                failure->error() == EINVAL);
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

void ProgramRun::Shared::SendEmail(const std::string& text) {
    sendAlert(mailSettings(settings), text);
}

void ProgramRun::Shared::sendAlert(const MailSettings& mail, const std::string& text) {
    // A recipients text that cannot be read fails the send as a server that
    // cannot be reached does: said once, and the alert is locked out all
    // the same. The reading is logged already; answering it 500 would only
    // have every next reading try again and fail again.
    try {
        (void)sendMail(mail, text, PushPriority::high);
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

void ProgramRun::Shared::makeFolders() {
    // Files are found from the program folder, which becomes the current one.
    if (::chdir(programFolder.c_str()) == 0) {
        ::mkdir(std::string(fileNames::dataFolder).c_str(), 0755);
        ::mkdir(std::string(fileNames::scriptFolder).c_str(), 0755);
    }
    // A crash in the middle of replacing a file leaves its temporary file
    // behind; nothing of this run can be writing one yet.
    for (const std::string& folder : {programFolder, inFolder(programFolder, fileNames::dataFolder),
                                      inFolder(programFolder, fileNames::scriptFolder)})
        removeStaleTemporaryFiles(folder);
}

void ProgramRun::Shared::createReadingLock() {
    DisplayPort& display = *setup.display;
    transmitter = std::make_unique<Device>(programFolderChartFiles(programFolder),
                                           deviceServices(settings, display, *this));
}

void ProgramRun::Shared::createMimeTable() {
    mimeTable = std::make_unique<MimeTable>(setup.contentTypesFile);
}

namespace {

// The live page's readings, from the rows its transmitter's record keeps
// between requests. Read without ReadingLock, which a reading holds through
// its mail; a line being appended is left for the next poll.
void answerReadings(Device& device, const RequestHandler::ReadingsAsked& asked,
                    HttpResponse& response) {
    device.live.refresh();
    auto [days, title] = device.settings().snapshot([](const SettingValues& v) {
        return std::pair{spinValue(settingKey(Setting::Days), v[Setting::Days]),
                         v[Setting::ChartTitle]};
    });
    ReadingsReply reply = asked.after ? device.live.after(*asked.after, days, title)
                                      : device.live.since(asked.since, days);
    response.body = std::move(reply.begin);
    response.sharedPieces = std::move(reply.pieces);
    response.keep = std::move(reply.keep);
    response.bodyEnd = std::move(reply.end);
}

// A transmitter's log as CSV, made a part at a time as the server sends it.
class CsvBody : public BodyStream {
public:
    CsvBody(const std::string& logFile, DayRange days) : csv_(logFile, days) {}
    bool next(std::string& out) override { return csv_.next(out); }
    [[nodiscard]] std::size_t mostHeld() const override { return csv_.mostHeld(); }

private:
    LogCsv csv_;
};

// What the live page lists of a transmitter: what /metrics tells of it, read
// without ReadingLock as /metrics reads it.
DeviceSummary summaryOf(std::string key, const Device& device) {
    const MqttDevice named = device.identity();
    const MetricsSnapshot shown = device.shownMetrics();
    return DeviceSummary{.key = std::move(key),
                         .id = named.id,
                         .title = named.title,
                         .lastReadingUnixSeconds = shown.lastReadingUnixSeconds,
                         .temperature = shown.temperatureCelsius,
                         .volts = shown.batteryVolts,
                         .signalDbm = shown.signalDbm,
                         .lockouts = shown.lockouts};
}

}  // namespace

Device& ProgramRun::Shared::madeTransmitter(const char* step) const {
    if (!transmitter)
        throw std::logic_error(std::string(step) + " needs createReadingLock, which has not run");
    return *transmitter;
}

void ProgramRun::Shared::createReadingPath() {
    Device& device = madeTransmitter("createReadingPath");
    if (!mimeTable)
        throw std::logic_error("createReadingPath needs createMimeTable, which has not run");
    DisplayPort& display = *setup.display;
    mailer = std::make_unique<Mailer>(display, setup.locale, zonedTimeNow, setup.mailLimits);
    // The road of a reading: the handler takes it from the request and hands
    // it to its transmitter's record (Device::readingAccepted), which counts
    // it and hands it to the processor: the log, the chart page, the alerts,
    // whose mails come back to the run (Shared::SendEmail) and go out
    // through the mailer; then on to MQTT.
    handler = std::make_shared<RequestHandler>(
        IntakeContext{device.readingLock, device.lastReading, device.intervalReset, settings,
                      display, *mimeTable, setup.locale, programFolder, settingsFile, device});
    handler->setMetricsSource([this, &device]() -> std::optional<std::string> {
        if (!isOn(settings.get(Setting::Metrics))) return std::nullopt;
        // The extra transmitters are made before the server starts and stay
        // as they are while it runs.
        std::vector<MetricsSnapshot> snapshots;
        auto add = [&snapshots](const Device& each) {
            const MqttDevice named = each.identity();
            MetricsSnapshot& snapshot = snapshots.emplace_back(each.shownMetrics());
            snapshot.device = named.id;
            snapshot.title = named.title;
            snapshot.version = CORVALIS_VERSION;
        };
        add(device);
        for (const auto& extra : extras) add(*extra->device);
        return prometheusTextOfAll(snapshots);
    });
    handler->setLivePageSource({
        .on = [this] { return isOn(settings.get(Setting::LivePage)); },
        .readings =
            [this](const RequestHandler::ReadingsAsked& asked, HttpResponse& response) {
                Device* const found = deviceOfKey(asked.device);
                if (found == nullptr) return false;
                answerReadings(*found, asked, response);
                return true;
            },
        .devices = [this](HttpResponse& response) { response.body = devicesJson(); },
        .exportCsv =
            [this](const RequestHandler::ExportAsked& asked, HttpResponse& response) {
                Device* const found = deviceOfKey(asked.device);
                if (found == nullptr) return false;
                // Read on the server's own thread as the client takes it.
                response.stream = std::make_shared<CsvBody>(found->dataLog.fileName(),
                                                            DayRange{asked.fromDay, asked.toDay});
                return true;
            },
    });
    mqtt = std::make_unique<MqttPublisher>(display);
    server = std::make_unique<ServerControl>(
        [handler = handler](const HttpRequest& request, HttpResponse& response) {
            handler->HTTPServerCommandGet(request, response);
        },
        display, setup.serverLimits);
}

void ProgramRun::Shared::loadSettings() {
    IniFile = std::make_unique<SettingsStore>(settingsFile, PasswordProtection(setup.keyFile),
                                              setup.timeFormat);
    wipeSecrets(loaded);
    loaded = IniFile->load(setup.timeOfDay(), setup.locale.decimalSeparator);
    // Loading goes on with the defaults; the user is told why.
    if (const MaybeFailure& failure = IniFile->loadFailure())
        setup.display->showError(failure->message());
    // The window mirrors its controls into the copy as well; until it does,
    // the workers see the values as loaded.
    for (const auto& key : settingKeys()) settings.set(key.id, loaded[key.id]);
    if (transmitter) announce(*transmitter);
}

MqttBrokerSettings ProgramRun::Shared::mqttBroker() const {
    return settings.readWithSecret(
        Setting::MqttPassword, [](const SettingValues& v, const Secret& password) {
            return MqttBrokerSettings{.server = v[Setting::MqttServer],
                                      .user = v[Setting::MqttUser],
                                      .password = password,
                                      .topic = v[Setting::MqttTopic],
                                      .discovery = isOn(v[Setting::MqttDiscovery]),
                                      .version = CORVALIS_VERSION};
        });
}

void ProgramRun::Shared::announce(const Device& device) {
    if (mqtt) mqtt->configure(mqttBroker(), device.identity());
}

Device* ProgramRun::Shared::deviceOfKey(std::string_view key) const {
    if (key.empty()) return transmitter.get();
    for (const auto& extra : extras)
        if (extra->key == key) return extra->device.get();
    return nullptr;
}

std::string ProgramRun::Shared::devicesJson() const {
    std::vector<DeviceSummary> devices;
    devices.push_back(summaryOf({}, madeTransmitter("devicesJson")));
    for (const auto& extra : extras) devices.push_back(summaryOf(extra->key, *extra->device));
    return corvalis::devicesJson(devices);
}

std::string ProgramRun::Shared::dataFolder(std::string_view key) const {
    std::string folder = inFolder(programFolder, fileNames::dataFolder);
    return key.empty() ? folder : inFolder(folder, key);
}

void ProgramRun::Shared::createDevices() {
    if (!IniFile) throw std::logic_error("createDevices needs loadSettings, which has not run");
    // Made once: a retry of start-up finds them made.
    if (extrasMade) return;
    extrasMade = true;
    const ExtraDeviceList& declared = IniFile->extraDevices();
    for (const ExtraDeviceProblem& problem : declared.problems)
        setup.display->showError(problem.message);
    if (declared.devices.empty()) return;
    if (!handler)
        throw std::logic_error("createDevices needs createReadingPath, which has not run");
    // The workers read the map without a lock, so it is never changed under
    // a server that already listens (started by hand while start-up waited
    // to try again), nor while the run's worker may be starting one.
    if ((server && listening) || windowWorkWaiting()) {
        setup.display->showNotice(
            "the transmitters of [Extras] Devices are used from the next start");
        return;
    }
    IntakeDevices intake;
    for (const ExtraDevice& device : declared.devices) {
        const std::string folder = dataFolder(device.key);
        ::mkdir(folder.c_str(), 0755);
        removeStaleTemporaryFiles(folder);
        auto& extra = extras.emplace_back(std::make_unique<ExtraTransmitter>(*this, device));
        intake.emplace(device.id,
                       IntakeDevice{extra->device->readingLock, extra->device->lastReading,
                                    extra->display, *extra->device});
        announce(*extra->device);
    }
    handler->setExtraDevices(std::move(intake));
}

void ProgramRun::Shared::chooseAddress() {
    ownAddresses = hostIPv4Addresses();
    // The address the window's list shows first.
    if (settings.get(Setting::IP).empty())
        settings.set(Setting::IP, ownAddresses.empty() ? "127.0.0.1" : ownAddresses.front());
}

void ProgramRun::Shared::ensureScriptFiles() {
    if (setup.EnsureScriptFiles)
        setup.EnsureScriptFiles(programFolder, isOn(settings.get(Setting::LivePage)));
}

std::vector<ProgramRun::StartUpStep> ProgramRun::startUpSteps() {
    Shared& run = *shared_;
    return {
        {"makeFolders", [&run] { run.makeFolders(); }},
        {"createReadingLock", [&run] { run.createReadingLock(); }},
        {"createMimeTable", [&run] { run.createMimeTable(); }},
        {"createReadingPath", [&run] { run.createReadingPath(); }},
        {"loadSettings", [&run] { run.loadSettings(); }},
        {"takeTrimTime",
         [&run] {
             if (!run.IniFile)
                 throw std::logic_error("takeTrimTime needs loadSettings, which has not run");
             run.trimTime =
                 parseTimeText(run.settings.get(Setting::TrimTime)).value_or(TimeOfDay{});
         }},
        {"chooseAddress", [&run] { run.chooseAddress(); }},
        {"createDevices", [&run] { run.createDevices(); }},
        {"EnsureScriptFiles", [&run] { run.ensureScriptFiles(); }},
        {"checkDataFolder", [this] { checkDataFolder(); }},
        {"buildChart",
         [this, &run] {
             (void)run.madeTransmitter("buildChart");
             buildChart();
         }},
        {"startServer",
         [this, &run] {
             if (!run.server)
                 throw std::logic_error("startServer needs createReadingPath, which has not run");
             if (!startsServerAutomatically(run.settings) || serverListening()) return;
             toggleServer(run.settings.read([](const SettingValues& v) {
                 return ServerStartFields{v[Setting::Port], isOn(v[Setting::UseThisIP]),
                                          v[Setting::IP]};
             }));
         }},
    };
}

namespace {

std::vector<ProgramRun::StartUpStep>::iterator namedStep(
    std::vector<ProgramRun::StartUpStep>& steps, std::string_view name) {
    auto at = std::find_if(steps.begin(), steps.end(), [name](const ProgramRun::StartUpStep& step) {
        return step.name == name;
    });
    if (at == steps.end()) throw std::logic_error("no start-up step " + std::string(name));
    return at;
}

}  // namespace

void ProgramRun::addStepBefore(std::vector<StartUpStep>& steps, std::string_view name,
                               StartUpStep step) {
    steps.insert(namedStep(steps, name), std::move(step));
}

void ProgramRun::addStepAfter(std::vector<StartUpStep>& steps, std::string_view name,
                              StartUpStep step) {
    steps.insert(std::next(namedStep(steps, name)), std::move(step));
}

SettingValues ProgramRun::takeLoadedSettings() {
    // A copy, so that the run's own can be overwritten where it lies.
    SettingValues values = shared_->loaded;
    wipeSecrets(shared_->loaded);
    return values;
}

const std::vector<std::string>& ProgramRun::ownAddresses() const {
    return shared_->ownAddresses;
}

TimeOfDay ProgramRun::trimTime() const {
    return shared_->trimTime;
}

std::vector<ProgramRun::Timer> ProgramRun::timers() {
    using std::chrono::milliseconds;
    return {
        {"tmrDailyTimer", milliseconds(60000), [this] { dailyTimerTick(); }},
        // The mail itself goes out on a task of its own.
        {"tmrNoReading", milliseconds(15000), [this] { noReadingTick(); }},
    };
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
            retry.steps[retry.next].action();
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
    std::vector<std::string> folders{shared_->dataFolder()};
    for (const auto& extra : shared_->extras) folders.push_back(shared_->dataFolder(extra->key));
    for (const std::string& folder : folders) {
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
}

void ProgramRun::buildChart() {
    Shared& run = *shared_;
    if (!run.transmitter) return;
    Device& first = *run.transmitter;
    Shared::Steps steps{underLock(first, [&first](ReadingLockHeld held) {
        first.intervalReset.apply(first.lastReading, held);
        first.chart.CreateHighChart(first.lastReading, held);
    })};
    // One page that cannot be built leaves the others to be built.
    for (const auto& extra : run.extras) {
        Shared::ExtraTransmitter& each = *extra;
        steps.push_back(underLock(*each.device, [&each](ReadingLockHeld held) {
            try {
                each.device->chart.CreateHighChart(each.device->lastReading, held);
            } catch (const std::exception& e) {
                each.display.showError(e.what());
            }
        }));
    }
    run.doOrQueue(std::move(steps));
}

void ProgramRun::toggleServer(const ServerStartFields& fields) {
    Shared& run = *shared_;
    if (!run.server) return;
    // Whether the click starts or stops the server is seen when its turn
    // comes, after the clicks before it.
    struct Toggle {
        bool stopping = false;
        std::optional<std::chrono::steady_clock::time_point> started;
    };
    auto toggle = std::make_shared<Toggle>();
    Shared::Steps steps{withoutLock([&run, fields, toggle] {
        const std::lock_guard lock(run.serverMutex);
        if (run.ending) return;
        // A stop takes no new request, then lets the readings in hand end
        // (the transmitters' locks below) before it waits for the workers.
        if (run.server->listening()) {
            toggle->stopping = true;
            run.server->stopAccepting();
            return;
        }
        run.server->toggle(fields);
        run.noteServer();
        if (run.server->listening()) toggle->started = run.setup.steadyClock();
    })};
    // Silence counts from the start of listening, not from before it.
    std::vector<Device*> devices{run.transmitter.get()};
    for (const auto& extra : run.extras) devices.push_back(extra->device.get());
    for (Device* device : devices) {
        steps.push_back(underLock(*device, [device, toggle](ReadingLockHeld /*held*/) {
            if (toggle->started) device->noReading.listeningSince(*toggle->started);
        }));
    }
    steps.push_back(withoutLock([&run, fields, toggle] {
        if (!toggle->stopping) return;
        const std::lock_guard lock(run.serverMutex);
        if (run.ending || !run.server->listening()) return;
        run.server->toggle(fields);
        run.noteServer();
    }));
    run.doOrQueue(std::move(steps));
}

bool ProgramRun::serverListening() const {
    return shared_->listening;
}

bool ProgramRun::serverFailedForGood() const {
    return shared_->failedForGood;
}

void ProgramRun::sendTestMail() {
    Shared& run = *shared_;
    if (!run.mailer) return;
    Device& first = *run.transmitter;
    run.doOrQueue({underLock(first, [&run, &first](ReadingLockHeld /*held*/) {
        const float volts = first.lastReading.BatteryVolts;
        MailSettings settings = mailSettings(run.settings);
        std::string text =
            settings.title + " TEST (" +
            formatVolts(static_cast<double>(volts), run.setup.locale.decimalSeparator) + "v)";
        run.sendInBackground(std::move(settings), std::move(text), PushPriority::none,
                             "Test e-mail sent");
    })});
}

void ProgramRun::noReadingTick() {
    Shared& run = *shared_;
    if (!run.mailer || !run.server) return;
    // An action of the window's waiting for a lock comes first: a server
    // just started counts silence only once its start reached every
    // transmitter.
    if (run.windowWorkWaiting()) return;
    run.noReadingTick(*run.transmitter, *run.setup.display, mailSettings(run.settings));
    for (const auto& extra : run.extras)
        run.noReadingTick(*extra->device, extra->display, extra->mail());
}

void ProgramRun::Shared::noReadingTick(Device& device, DisplayPort& display,
                                       const MailSettings& mail) {
    Shared& run = *this;
    std::optional<std::string> text;
    {
        // A reading being processed is no silence; and the window never
        // waits for it, which may be waiting on its alert's mail.
        const ReadingHold hold(device.readingLock, std::try_to_lock);
        if (!hold.owns()) return;
        text = device.noReading.tick(run.setup.steadyClock(), run.listening,
                                     device.identity().title, device.noReadingSettings());
        // Locked out at once, so that the next tick does not mail again while
        // this one is on its way; like the other alerts, a failed mail leaves
        // the lockout set.
        if (!text) return;
        device.noReading.lockOut();
        device.showMetrics(hold.held());
    }
    display.showLockout(Alert::NoReading, true);
    run.sendInBackground(mail, std::move(*text), PushPriority::urgent);
}

std::uint16_t ProgramRun::serverPort() const {
    return shared_->listeningPort;
}

namespace {

// The days to trim the log to when the daily trim is due now, else nothing.
std::optional<int> trimDue(const SettingsCopy& settings, TimeOfDay now, TimeOfDay trimTime) {
    const TrimSettings trim = trimSettings(settings);
    if (!trim.on) return std::nullopt;
    if (now.hour != trimTime.hour || now.minute != trimTime.minute) return std::nullopt;
    return trim.days;
}

}  // namespace

ProgramRun::Shared::Steps ProgramRun::Shared::trimSteps(int trimDays,
                                                        std::function<void(MaybeFailure)> report) {
    Shared& run = *this;
    if (!run.transmitter) return {};
    auto failure = std::make_shared<MaybeFailure>();
    Device& first = *run.transmitter;
    Shared::Steps steps{underLock(first, [&first, trimDays, failure](ReadingLockHeld held) {
        *failure = first.dataLog.trim(trimDays, held);
    })};
    // Each log in turn; one that fails is said with its title and leaves
    // the others to be trimmed.
    for (const auto& extra : run.extras) {
        Shared::ExtraTransmitter& each = *extra;
        steps.push_back(underLock(*each.device, [&each, trimDays](ReadingLockHeld held) {
            if (MaybeFailure failed = each.device->dataLog.trim(trimDays, held))
                each.display.showMessage(failed->message(), {});
        }));
    }
    steps.push_back(
        withoutLock([failure, report = std::move(report)] { report(std::move(*failure)); }));
    return steps;
}

MaybeFailure ProgramRun::dailyTrim(TimeOfDay trimTime) {
    const std::optional<int> days = trimDue(shared_->settings, timeOfDay(), trimTime);
    if (!days) return std::nullopt;
    return TrimDataFile(*days);
}

void ProgramRun::dailyTimerTick() {
    const std::optional<int> days = trimDue(shared_->settings, timeOfDay(), shared_->trimTime);
    if (!days) return;
    shared_->doOrQueue(
        shared_->trimSteps(*days, [display = shared_->setup.display](MaybeFailure failure) {
            if (failure) display->showMessage(failure->message());
        }));
}

MaybeFailure ProgramRun::TrimDataFile(int trimDays) {
    MaybeFailure failure;
    Shared::Steps steps = shared_->trimSteps(
        trimDays, [&failure](MaybeFailure failed) { failure = std::move(failed); });
    Shared::doWaiting(steps, shared_->ending);
    return failure;
}

std::string ProgramRun::userTemplateFile() const {
    return inFolder(shared_->programFolder, fileNames::userTemplate);
}

MaybeFailure ProgramRun::writeUserTemplate() const {
    return replaceFile(userTemplateFile(), builtInTemplate(), true);
}

namespace {

// The page is the one its builder writes.
TransmitterShown shownOf(const Device& device, std::string key) {
    return TransmitterShown{summaryOf(std::move(key), device), device.chart.chartFileName()};
}

}  // namespace

std::vector<TransmitterShown> ProgramRun::transmitters() const {
    const Shared& run = *shared_;
    std::vector<TransmitterShown> shown;
    if (!run.transmitter) return shown;
    shown.push_back(shownOf(*run.transmitter, {}));
    for (const auto& extra : run.extras) shown.push_back(shownOf(*extra->device, extra->key));
    return shown;
}

std::vector<HeardId> ProgramRun::heardIds() const {
    if (!shared_->handler) return {};
    return shared_->handler->heardIds().latest();
}

std::vector<DeviceEntry> ProgramRun::deviceEntries() const {
    if (!shared_->IniFile) return {};
    return shared_->IniFile->deviceEntries(shared_->settings.get(Setting::ID));
}

MaybeFailure ProgramRun::saveDeviceEntries(const std::vector<DeviceEntry>& entries) {
    if (!shared_->IniFile) return Failure("The settings file has not been read yet");
    return shared_->IniFile->saveDeviceEntries(entries);
}

MaybeFailure ProgramRun::saveSettings(const SettingValues& values) {
    if (!shared_->IniFile) return std::nullopt;
    return shared_->IniFile->save(values);
}

bool ProgramRun::shutDown() {
    Shared& run = *shared_;
    if (ended_) return true;
    stopStartUpRetry();
    // The window's actions not yet begun are dropped; one the run's worker
    // has begun does no further step, and the lock it may wait for is freed
    // by the mail's cut-off below.
    run.endWindowWork();
    // The server takes no new request first: a reading that came while a
    // mail holds up the end would be logged and then lose its reply. The
    // ones being handled go on and are answered when the server stops.
    if (run.server) {
        const std::lock_guard lock(run.serverMutex);
        run.server->stopAccepting();
    }
    // A mail in progress gets a while to finish and is then cut off, so that
    // neither a reading's worker nor a test task keeps the run waiting.
    if (run.mailer && !run.mailer->waitIdle(run.setup.mailStopWait)) return false;
    if (run.server) {
        const std::lock_guard lock(run.serverMutex);
        const bool stopped = run.server->shutDown();
        run.noteServer();
        if (!stopped) return false;
    }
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
    run.handler.reset();
    run.mqtt.reset();
    run.mailer.reset();
    // The record goes with its processor, chart builder (which removes the
    // pages still waiting and joins its task), live readings, log and lock.
    run.extras.clear();
    run.transmitter.reset();
    run.mimeTable.reset();
    run.IniFile.reset();
    ended_ = true;
    return true;
}

}  // namespace corvalis
