#pragma once

#include "core/SettingsCopy.h"

namespace corvalis::test {

// The chart's settings as a first start gives them.
inline void setDefaultChartSettings(SettingsCopy& settings) {
    settings.set(Setting::ChartTitle, "Chart Title");
    settings.set(Setting::Days, "1");
    settings.set(Setting::MaxTemp, "40");
    settings.set(Setting::MinTemp, "-10");
    settings.set(Setting::Interval, "2");
}

// The alert settings as a first start gives them: every alert off.
inline void setDefaultAlertSettings(SettingsCopy& settings) {
    settings.set(Setting::Notify, "0");
    settings.set(Setting::Volts, "3.1");
    settings.set(Setting::ResetVolts, "4.0");
    settings.set(Setting::cbHighTemp, "0");
    settings.set(Setting::HighTemp, "100");
    settings.set(Setting::ResetHighTemp, "0");
    settings.set(Setting::cbLowTemp, "0");
    settings.set(Setting::LowTemp, "-20");
    settings.set(Setting::ResetLowTemp, "100");
}

}  // namespace corvalis::test
