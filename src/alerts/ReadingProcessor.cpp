/*
 * Takes an accepted reading through the log and chart, then the top bar, then the alerts. Each
 * alert has a lock-out flag that is set once its mail was handed over and cleared when the value
 * passes the reset level, so a value that hovers around its level does not mail at every reading.
 * Clearing is tested before mailing, and the levels come from the settings at that moment.
 */
#include "alerts/ReadingProcessor.h"

#include <algorithm>
#include <vector>

#include "alerts/AlertLevels.h"
#include "core/NumberText.h"

namespace corvalis {

namespace {

constexpr int weakestSignal = -100;
constexpr int strongestSignal = -30;
constexpr int weakSignalBelow = -85;

}  // namespace

void ReadingProcessor::SaveHCData() {
    if (!dataLog_.append(reading_)) return;
    try {
        chart_.CreateHighChart(reading_);
    } catch (const std::exception&) {
        // The reading is safely in the log; the chart catches up at the next build.
    }
}

void ReadingProcessor::PlotAndSave() {
    SaveHCData();

    // A text that is no whole number counts as -100, which also marks the signal as weak.
    auto rssi = parseWholeNumber(reading_.RssiText).value_or(weakestSignal);
    // Only the needle is clamped: -20 is drawn at -30, while the weak mark is judged on the value
    // as received.
    display_.setGauge(
        static_cast<int>(std::clamp<std::int64_t>(rssi, weakestSignal, strongestSignal)),
        rssi < weakSignalBelow);
    display_.setLabelText(ReadingLabel::Label1, reading_.RssiText + " dBm");
    if (!reading_.IntervalText.empty())
        display_.setLabelText(ReadingLabel::Label26,
                              "Interval: " + reading_.IntervalText + " minutes");
    weighAlerts();
}

// Levels are read afresh at every reading, in double precision, and the
// 32-bit reading values are widened to meet them: a level is never rounded.
void ReadingProcessor::weighAlerts() {
    // The indexes below follow the order of this list, so a setting added in the middle shifts
    // those after it.
    const std::vector<std::string> s =
        settings_.get({Setting::ChartTitle, Setting::Notify, Setting::Volts, Setting::ResetVolts,
                       Setting::cbHighTemp, Setting::HighTemp, Setting::ResetHighTemp,
                       Setting::cbLowTemp, Setting::LowTemp, Setting::ResetLowTemp});
    const std::string& title = s[0];
    const bool notify = s[1] == "1", highOn = s[4] == "1", lowOn = s[7] == "1";
    const double volts = static_cast<double>(reading_.BatteryVolts);
    const double temperature = static_cast<double>(reading_.Temperature);

    const double resetVolts = strictLevel(s[3], locale_);
    // With a low level of 11.5 and a reset level of 12, a battery back at 11.8 stays locked out.
    if (volts > resetVolts) {
        BatteryLockout_ = false;
        display_.showLockout(Alert::Battery, false);
    }
    const double lowVolts = strictLevel(s[2], locale_);
    // The low battery sign follows the voltage alone, whatever the notify setting and the lock-out
    // say.
    display_.showLowBattery(lowVolts > volts);
    if (notify && volts < lowVolts && !BatteryLockout_) {
        // The flag is set after the call, so an exception from it leaves the alert armed and skips
        // the temperature checks.
        SendEmail_(title + " Low battery voltage (" + formatVolts(volts, locale_.decimalSeparator) +
                   "v)");
        display_.showLockout(Alert::Battery, true);
        BatteryLockout_ = true;
    }

    const double highMargin = lenientLevel(s[6], locale_);
    const double high = strictLevel(s[5], locale_);
    // The reset value is a distance from the level: with 30 and 2, the lock-out ends below 28.
    if (high - highMargin > temperature) {
        HighTempLockout_ = false;
        display_.showLockout(Alert::HighTemp, false);
    }
    if (highOn && temperature > high && !HighTempLockout_) {
        SendEmail_(title + " High temperature (" + reading_.LeftAxisText + ")");
        display_.showLockout(Alert::HighTemp, true);
        HighTempLockout_ = true;
    }

    const double lowMargin = lenientLevel(s[9], locale_);
    const double low = strictLevel(s[8], locale_);
    // The mirror image of the high alert: with a level of 5 and a margin of 2, the lock-out ends
    // above 7.
    if (temperature > low + lowMargin) {
        LowTempLockout_ = false;
        display_.showLockout(Alert::LowTemp, false);
    }
    if (lowOn && temperature < low && !LowTempLockout_) {
        SendEmail_(title + " Low temperature (" + reading_.LeftAxisText + ")");
        display_.showLockout(Alert::LowTemp, true);
        LowTempLockout_ = true;
    }
}

}  // namespace corvalis
