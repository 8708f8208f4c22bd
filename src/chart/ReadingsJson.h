#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/DisplayPort.h"

namespace corvalis {

// The data log's lines as the live page draws them:
// [[stamp_ms, temperature, volts, rssi], ...] in the log's order, the stamp
// in milliseconds, a value that is no number null. Only lines within days
// of the last line's stamp, and after since (a stamp in milliseconds) when
// given; a line whose stamp is no whole number is left out.
[[nodiscard]] std::string readingsJson(std::string_view log, std::optional<std::int64_t> since,
                                       std::int64_t days);

// The same from the log file, up to its last line end, so that it can be
// read while a line is appended; "[]" when there is no log. A log that
// cannot be read is thrown with its message.
[[nodiscard]] std::string readingsJsonOfFile(const std::string& logFile,
                                             std::optional<std::int64_t> since, std::int64_t days);

// One line of the log as a row, "[stamp_ms,temperature,volts,rssi]",
// appended to out: its stamp in seconds, or nothing (and nothing appended)
// when the line's stamp is no whole number.
std::optional<std::int64_t> appendReadingRow(std::string& out, std::string_view line);

// What the live page lists of one transmitter: the values of its last
// reading as /metrics tells them (each the latest received as a number) and
// its lockouts.
struct DeviceSummary {
    std::string key;    // empty for the first transmitter
    std::string id;     // as set, UTF-8 or Windows-1252
    std::string title;  // the same
    // True Unix time of the last reading; none before the first of this run.
    std::optional<std::int64_t> lastReadingUnixSeconds;
    std::optional<float> temperature;
    std::optional<float> volts;
    std::optional<std::int64_t> signalDbm;
    AlertFlags lockouts;
};

// The transmitters as the live page lists them, in the order given:
// [{"key":"","id":"T1","title":"Garage","last":{"time":MS,"temperature":T,
// "volts":V,"rssi":R},"lockouts":{"battery":false,"highTemp":false,
// "lowTemp":false,"noReading":false}},...], a value not received null, and
// "last" null before a transmitter's first reading.
[[nodiscard]] std::string devicesJson(std::span<const DeviceSummary> devices);

}  // namespace corvalis
