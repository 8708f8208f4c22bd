#pragma once

#include <string>

#include "chart/ChartBuilder.h"
#include "core/DisplayPort.h"
#include "core/LastReading.h"
#include "core/LocaleFormat.h"
#include "core/ReadingSink.h"
#include "core/SettingsCopy.h"
#include "store/DataLog.h"

namespace corvalis {

// Where the alerts go: the run mails them with the mail settings of the
// moment.
class AlertMail {
public:
    virtual ~AlertMail() = default;
    // Sends one alert text by mail. It returns once the send has ended, also
    // when the mail did not get through (it reports that itself). A throw
    // fails the reading at this step and leaves the alert unlocked; the
    // run's mail never throws, a recipients text that cannot be read
    // included, so that the alert is locked out as after any failed mail.
    virtual void SendEmail(const std::string& text) = 0;
};

// The settings the alerts are weighed by, read in one hold of the copy at
// every reading. The levels stay texts: a level that is no number fails each
// reading with its own message, at its own step.
struct AlertSettings {
    std::string title;
    bool notify = false;  // the battery alert
    std::string volts;
    std::string resetVolts;
    bool highOn = false;
    std::string high;
    std::string resetHigh;
    bool lowOn = false;
    std::string low;
    std::string resetLow;
};
[[nodiscard]] AlertSettings alertSettings(const SettingsCopy& settings);

// What follows every accepted reading: it is recorded and drawn, the top bar
// shows its signal strength and reporting interval, and the three alerts are
// weighed, each mailing once when its condition arises and then locked out
// until its value has come back past its reset level.
class ReadingProcessor : public ReadingSink {
public:
    ReadingProcessor(const LastReading& reading, DataLog& dataLog, ChartBuilder& chart,
                     DisplayPort& display, const SettingsCopy& settings, LocaleFormat locale,
                     AlertMail& mail)
        : reading_(reading),
          dataLog_(dataLog),
          chart_(chart),
          display_(display),
          settings_(settings),
          locale_(std::move(locale)),
          mail_(mail) {}

    // Appends the reading to the data log and, when a line was added,
    // rebuilds the chart; a failed append is thrown. A failed build does not
    // fail the reading, which is logged: it is shown as a notice, once until
    // the build succeeds again or fails for another reason.
    void SaveHCData(ReadingLockHeld held);

    // Runs for each accepted reading. A failure ends it at its step, leaves
    // what the earlier steps did, and is thrown: the reading is then
    // answered with status 500.
    void PlotAndSave(ReadingLockHeld held);
    void readingAccepted(ReadingLockHeld held) override { PlotAndSave(held); }

    // The lockouts live in memory only: every run starts with all clear.
    [[nodiscard]] bool BatteryLockout() const { return BatteryLockout_; }
    [[nodiscard]] bool HighTempLockout() const { return HighTempLockout_; }
    [[nodiscard]] bool LowTempLockout() const { return LowTempLockout_; }

private:
    void weighAlerts();

    const LastReading& reading_;
    DataLog& dataLog_;
    ChartBuilder& chart_;
    DisplayPort& display_;
    const SettingsCopy& settings_;
    LocaleFormat locale_;
    AlertMail& mail_;
    bool BatteryLockout_ = false;
    bool HighTempLockout_ = false;
    bool LowTempLockout_ = false;
    // The failure of the last build after a reading, empty after one that
    // succeeded. Under ReadingLock.
    std::string chartFailure_;
};

}  // namespace corvalis
