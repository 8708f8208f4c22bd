#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace corvalis
