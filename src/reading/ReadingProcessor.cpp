/*
 * Carries an accepted reading through its steps in a fixed order: log, chart, signal and interval
 * display, then alerts. The caller holds the reading lock throughout, which guards reading_, the
 * lockouts and chartFailure_. Each alert is first released, if its value has come back far enough,
 * and then weighed, so the release and the mail test see the same reading. The lockout flags carry
 * an alert's state from one reading to the next.
 */
#include "reading/ReadingProcessor.h"

#include <algorithm>

#include "core/NumberText.h"
#include "settings/AlertLevels.h"

namespace corvalis {

namespace {

constexpr int weakestSignal = -100;
constexpr int strongestSignal = -30;
constexpr int weakSignalBelow = -85;

}  // namespace

AlertSettings alertSettings(const SettingsCopy& settings) {
    return settings.read([](const SettingValues& v) {
        return AlertSettings{.title = v[Setting::ChartTitle],
                             .notify = isOn(v[Setting::Notify]),
                             .volts = v[Setting::Volts],
                             .resetVolts = v[Setting::ResetVolts],
                             .highOn = isOn(v[Setting::cbHighTemp]),
                             .high = v[Setting::HighTemp],
                             .resetHigh = v[Setting::ResetHighTemp],
                             .lowOn = isOn(v[Setting::cbLowTemp]),
                             .low = v[Setting::LowTemp],
                             .resetLow = v[Setting::ResetLowTemp]};
    });
}

void ReadingProcessor::SaveHCData(ReadingLockHeld held) {
    if (!dataLog_.append(reading_)) return;
    try {
        chart_.CreateHighChart(reading_, held);
        chartFailure_.clear();
    } catch (const std::exception& e) {
        // The reading is safely in the log, and the chart catches up at the
        // next build; but a page that is never rebuilt (a template that
        // cannot be read) must not go unnoticed.
        if (chartFailure_ != e.what()) {
            // Remembered before it is shown, so the same text at the next reading stays quiet; the
            // clear after a good build lets it be shown again.
            chartFailure_ = e.what();
            display_.showNotice(chartFailure_);
        }
    }
}

void ReadingProcessor::PlotAndSave(ReadingLockHeld held) {
    SaveHCData(held);

    // A signal text that is no whole number counts as -100, so it shows an empty gauge and is
    // marked weak.
    auto rssi = parseWholeNumber(reading_.RssiText).value_or(weakestSignal);
    // Only the gauge is clamped: -20 is drawn as -30, while the weak mark uses the value as read,
    // so -86 is weak and -85 is not.
    display_.showSignal(
        reading_.RssiText + " dBm",
        static_cast<int>(std::clamp<std::int64_t>(rssi, weakestSignal, strongestSignal)),
        rssi < weakSignalBelow);
    if (!reading_.IntervalText.empty())
        display_.showInterval("Interval: " + reading_.IntervalText + " minutes");
    weighAlerts();
}

// Levels are read afresh at every reading, in double precision, and the
// 32-bit reading values are widened to meet them: a level is never rounded.
void ReadingProcessor::weighAlerts() {
    const AlertSettings s = alertSettings(settings_);
    const std::string& title = s.title;
    const double volts = static_cast<double>(reading_.BatteryVolts);
    const double temperature = static_cast<double>(reading_.Temperature);

    const double resetVolts = strictLevel(s.resetVolts, locale_);
    // resetVolts is a level of its own, not a margin. With volts 3.3 and resetVolts 3.5, a mail at
    // 3.2 is not repeated until a reading above 3.5 has cleared the lockout.
    if (volts > resetVolts) {
        BatteryLockout_ = false;
        display_.showLockout(Alert::Battery, false);
    }
    const double lowVolts = strictLevel(s.volts, locale_);
    // The low battery sign follows each reading, whatever notify and the lockout say.
    display_.showLowBattery(lowVolts > volts);
    if (s.notify && volts < lowVolts && !BatteryLockout_) {
        mail_.SendEmail(title + " Low battery voltage (" +
                        formatVolts(volts, locale_.decimalSeparator) + "v)");
        display_.showLockout(Alert::Battery, true);
        // Set after the mail, here and in the two alerts below: a throw from SendEmail leaves the
        // flag clear, and the next low reading tries again.
        BatteryLockout_ = true;
    }

    const double highMargin = lenientLevel(s.resetHigh, locale_);
    const double high = strictLevel(s.high, locale_);
    // Here the reset is a margin below the level: with high 30 and margin 2, the lockout clears
    // under 28 and holds from 28 up. highOn is not asked, so it clears with the alert switched off
    // too.
    if (high - highMargin > temperature) {
        HighTempLockout_ = false;
        display_.showLockout(Alert::HighTemp, false);
    }
    if (s.highOn && temperature > high && !HighTempLockout_) {
        mail_.SendEmail(title + " High temperature (" + reading_.LeftAxisText + ")");
        display_.showLockout(Alert::HighTemp, true);
        HighTempLockout_ = true;
    }

    const double lowMargin = lenientLevel(s.resetLow, locale_);
    const double low = strictLevel(s.low, locale_);
    // The mirror of the high alert: with low 5 and margin 2, the lockout clears only above 7.
    if (temperature > low + lowMargin) {
        LowTempLockout_ = false;
        display_.showLockout(Alert::LowTemp, false);
    }
    if (s.lowOn && temperature < low && !LowTempLockout_) {
        mail_.SendEmail(title + " Low temperature (" + reading_.LeftAxisText + ")");
        display_.showLockout(Alert::LowTemp, true);
        LowTempLockout_ = true;
    }
}

}  // namespace corvalis
