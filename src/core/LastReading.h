#pragma once

#include <mutex>
#include <string>

namespace corvalis {

// The most recent accepted reading. Held for the whole run, never saved, and
// only touched while ReadingLock is held.
struct LastReading {
    std::string LeftAxisText;
    std::string RightAxisText;
    float Temperature = 0.0f;
    float BatteryVolts = 0.0f;
    std::string RssiText;
    std::string IntervalText;
};

// Serialises the reading path, the chart builds and the daily trim. It is
// re-entrant because a chart build runs inside a reading's hold.
using ReadingLock = std::recursive_mutex;

}  // namespace corvalis
