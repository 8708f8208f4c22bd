#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/MailLimits.h"
#include "chart/ReadingsJson.h"
#include "core/Clock.h"
#include "core/DisplayPort.h"
#include "core/Failure.h"
#include "core/LastReading.h"
#include "core/LocaleFormat.h"
#include "core/Setting.h"
#include "core/SettingsCopy.h"
#include "intake/HeardIds.h"
#include "intake/ServerLimits.h"
#include "intake/ServerStartFields.h"
#include "settings/ExtraDevices.h"
#include "settings/TimeFormat.h"

namespace corvalis {

// What one run of the program is made from, handed in by whoever starts it.
struct RunSetup {
    // The program file: its folder holds the program's files, and the
    // settings file is its path with ".ini" added.
    std::string programPath;
    // Called from any thread; kept for as long as the server's workers may
    // still use it.
    std::shared_ptr<DisplayPort> display;
    LocaleFormat locale;
    // The locale's long time format, in which the trim time is stored.
    TimeFormat timeFormat;
    LocalClock clock = localWallClockNow;
    // The local clock as people read it, truncated to the second, for the
    // chart's "Next reading" time.
    LocalClock shownClock = localClockShownNow;
    // What durations are measured on (the no-reading watch), which the
    // change to and from summer time does not move.
    std::function<std::chrono::steady_clock::time_point()> steadyClock =
        std::chrono::steady_clock::now;
    // True Unix time, for what /metrics tells.
    std::function<std::int64_t()> unixClock;
    // The time of day for the daily trim and the trim time's default; taken
    // from clock when empty.
    std::function<TimeOfDay()> timeOfDay;
    std::string keyFile;  // the mail password's key
    std::string contentTypesFile = "/etc/mime.types";
    ServerLimits serverLimits = {};
    MailLimits mailLimits = {};
    // How long the end of the run waits for a mail being sent before it is
    // cut off.
    std::chrono::milliseconds mailStopWait{5000};
    // How long start-up waits before it tries a step again that failed for
    // a passing cause.
    std::chrono::milliseconds startUpRetry{60000};
    // Hands a retry of start-up to the thread that ran start-up (the UI
    // thread), without waiting for it. Empty: the retry runs on the run's
    // own timer thread.
    std::function<void(std::function<void()>)> onStartUpThread = nullptr;
    // Writes the chart's script files (and the live page when asked) into
    // the program folder when they are missing; throws. Empty: none.
    std::function<void(const std::string& programFolder, bool livePage)> EnsureScriptFiles =
        nullptr;
    // Where the readings and the page of a transmitter of [Extras] Devices
    // are shown, by its key; called once for each when it is made. Empty:
    // nowhere, only their errors and messages are shown.
    std::function<std::shared_ptr<DisplayPort>(const std::string& key)> deviceDisplay = nullptr;
};

// One transmitter of the run as the window lists it, with what /metrics
// tells of it.
struct TransmitterShown : DeviceSummary {
    std::string page;  // the path of its chart page
};

// One run of the program: the objects the window and the server's workers
// share, made in the order of start-up and released in the order of the end
// of the run. Nothing here touches the GUI; every change of the window goes
// through the display port.
class ProgramRun {
public:
    explicit ProgramRun(RunSetup setup);
    // Ends the run when shutDown has not.
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    [[nodiscard]] const std::string& programFolder() const;
    [[nodiscard]] const std::string& settingsFile() const;
    [[nodiscard]] const std::string& DataFileName() const;
    [[nodiscard]] const std::string& ChartFileName() const;
    [[nodiscard]] SettingsCopy& settings();
    [[nodiscard]] TimeOfDay timeOfDay() const;

    // One step of start-up, by name; it throws a failure with its message.
    struct StartUpStep {
        std::string name;
        std::function<void()> action;
    };
    // The steps of start-up that every program runs, in this order:
    // makeFolders (which also removes the temporary files a crash left in
    // the program folder, Data and js), createReadingLock (the first
    // transmitter's record, whose lock is ReadingLock), createMimeTable,
    // createReadingPath (the mailer, the request handler, the server),
    // loadSettings (the settings file into the settings copy), takeTrimTime,
    // chooseAddress (the host's first own address when none was saved),
    // createDevices (the transmitters of [Extras] Devices, made once),
    // EnsureScriptFiles, checkDataFolder, buildChart and, last, startServer
    // when "Start server automatically" is set. A program adds its own steps
    // around them by name (addStepBefore, addStepAfter). A step whose earlier
    // step did not run throws std::logic_error.
    [[nodiscard]] std::vector<StartUpStep> startUpSteps();
    static void addStepBefore(std::vector<StartUpStep>& steps, std::string_view name,
                              StartUpStep step);
    static void addStepAfter(std::vector<StartUpStep>& steps, std::string_view name,
                             StartUpStep step);

    // Runs the steps of start-up in order and returns the failure of the
    // first that fails, for the error box; the steps after it are skipped.
    // When it failed for a passing cause (a full disk or quota, an I/O error,
    // a file missing for a moment) while "Start server automatically" is
    // set, that step and the ones after it (the server's start last) are
    // tried again every startUpRetry until they all succeed. A retry that
    // fails for a passing cause again says nothing more; one that fails for
    // a lasting cause shows its error box and ends the retries, as does
    // unticking "Start server automatically".
    [[nodiscard]] MaybeFailure runStartUp(std::vector<StartUpStep> steps);
    // True while start-up waits to try a step again.
    [[nodiscard]] bool startUpRetryPending() const;

    // The values loadSettings gave, for a program's own step after it:
    // handed over once, the passwords among them the caller's to wipe
    // (wipeSecrets); the run keeps none of them.
    [[nodiscard]] SettingValues takeLoadedSettings();
    // The host's own IPv4 addresses as chooseAddress listed them.
    [[nodiscard]] const std::vector<std::string>& ownAddresses() const;
    // The trim time taken at start-up: a trim time changed later takes
    // effect at the next start.
    [[nodiscard]] TimeOfDay trimTime() const;

    // The run's timers, which whoever drives the run sets going on the
    // thread that ran start-up: the daily trim's every minute, the
    // no-reading watch's every quarter of a minute.
    struct Timer {
        std::string name;
        std::chrono::milliseconds every;
        std::function<void()> tick;
    };
    [[nodiscard]] std::vector<Timer> timers();

    // Checks that a file can be made in the Data folder, where the log and
    // its backups live; throws a FileFailure with the cause otherwise (a
    // link to a folder that is not there, a read-only folder).
    void checkDataFolder();

    // The window's actions below never wait for a transmitter's lock, which
    // a reading holds through its alert's mail: while each lock they need is
    // free they are done at once, as they always were; from the first that
    // is not, the rest waits its turn on the run's one worker, behind the
    // actions that wait already, and says what it has to say through the
    // display.

    // Builds the chart page holding ReadingLock, as at start-up and on a
    // page change, then every extra transmitter's page under its own lock;
    // throws for the first transmitter's when done at once, says the others'
    // failures.
    void buildChart();

    // Starts the server when it is stopped, stops it when it listens. A stop
    // takes no new request at once and lets the readings in hand end before
    // the server stops; serverListening tells the server's state until then.
    void toggleServer(const ServerStartFields& fields);
    [[nodiscard]] bool serverListening() const;
    // True when the latest start of the server failed for a cause that
    // waiting does not mend: a port that needs privilege or is no port, an
    // address that is no address. Anything else (a port taken, an address
    // that is not yet this machine's, no descriptors left) may pass.
    [[nodiscard]] bool serverFailedForGood() const;
    // Sends the test mail, with the battery volts of the last reading, on a
    // background task and returns at once. A recipients text that cannot be
    // read shows its error box.
    void sendTestMail();
    // The no-reading timer's tick, on the UI thread: when the transmitter has
    // been silent for the set time while the server listens, the mail goes
    // out on a background task. Skipped while a reading is being processed
    // or an action of the window's waits for its turn.
    void noReadingTick();
    [[nodiscard]] std::uint16_t serverPort() const;

    // Trims the log when trimming is on and the clock is in the trim minute,
    // waiting for the locks. Returns the failure, if any.
    [[nodiscard]] MaybeFailure dailyTrim(TimeOfDay trimTime);
    // The daily timer's tick: the same at the trim time of start-up, as a
    // window's action, its failure shown in a box.
    void dailyTimerTick();
    // Trims the log to trimDays holding ReadingLock and then every extra
    // transmitter's under its own lock, waiting for each; the first one's
    // failure, if any (the others' are said with their titles).
    [[nodiscard]] MaybeFailure TrimDataFile(int trimDays);

    // New Template: the user template's path, and writing the built-in
    // template there; the failure, if any.
    [[nodiscard]] std::string userTemplateFile() const;
    [[nodiscard]] MaybeFailure writeUserTemplate() const;

    // Every transmitter of the run, the first one first; the ones of
    // [Extras] Devices once createDevices has made them. Read without their
    // locks, which a reading holds through its mail.
    [[nodiscard]] std::vector<TransmitterShown> transmitters() const;
    // The latest IDs whose readings got the default reply, the newest first.
    [[nodiscard]] std::vector<HeardId> heardIds() const;
    // The transmitters [Extras] Devices lists in the settings file as it is
    // now, and writing them there; used from the next start.
    [[nodiscard]] std::vector<DeviceEntry> deviceEntries() const;
    [[nodiscard]] MaybeFailure saveDeviceEntries(const std::vector<DeviceEntry>& entries);

    // Writes every setting; the failure to show when it cannot. Nothing is
    // written before the settings file was opened.
    [[nodiscard]] MaybeFailure saveSettings(const SettingValues& values);

    // Ends the run: the window's actions still waiting for their turn are
    // dropped, the server stops and its workers end, and only then are the
    // shared objects released. False when a worker outlasts the wait; the
    // objects are then left to the end of the process, so a late worker never
    // touches freed memory, and shutDown may be called again.
    [[nodiscard]] bool shutDown();

    struct Shared;

private:
    struct StartUpRetry;
    // Runs the steps from the first not yet done; the failure, if any.
    [[nodiscard]] MaybeFailure continueStartUp(bool first);
    void startUpTimer();
    void retryStartUp();
    void stopStartUpRetry();

    std::unique_ptr<Shared> shared_;
    std::unique_ptr<StartUpRetry> startUp_;
    bool ended_ = false;
};

}  // namespace corvalis
