#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvalis {

// What one accepted request carried, made once by the intake and handed on
// to everything that follows, so that nothing downstream reads the texts
// again.
struct Reading {
    // As received: the log, the labels, the mails and the reply use these.
    std::string temperatureText;  // query key leftaxis
    std::string voltsText;        // rightaxis, in millivolts
    std::string rssiText;
    std::string intervalText;
    // Read once by the intake's rule; empty for a text that is no number
    // there (and for a value a 32-bit float cannot hold).
    std::optional<float> temperature;
    std::optional<float> volts;  // in volts
    std::optional<std::int64_t> rssi;
    std::optional<std::int64_t> intervalMinutes;
};

}  // namespace corvalis
