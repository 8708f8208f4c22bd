#pragma once

#include "core/SettingsCopy.h"

namespace corvalis::test {

// The chart's settings as a first start gives them.
inline void setDefaultChartSettings(SettingsCopy& settings) {
    settings.set("ChartTitle", "Chart Title");
    settings.set("Days", "1");
    settings.set("MaxTemp", "40");
    settings.set("MinTemp", "-10");
    settings.set("Interval", "2");
}

}  // namespace corvalis::test
