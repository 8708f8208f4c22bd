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

}  // namespace corvalis::test
