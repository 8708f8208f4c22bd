#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/Clock.h"
#include "core/RegularFile.h"

namespace corvalis {

// Whole local days counted from 1970-01-01, both included; none: no bound.
struct DayRange {
    std::optional<std::int64_t> from;
    std::optional<std::int64_t> to;
};

// Turns log lines into CSV rows, "time,temperature_c,battery_v,rssi_dbm":
// the stamp as an ISO 8601 local time with its offset
// (2026-12-25T10:00:00+01:00), the values as logged with a point for the
// decimal separator, a value that is no number empty. A line whose stamp is
// no whole number within the years 0 to 9999 gives no row; so does one
// outside the days. In the hour that comes twice when summer time ends, the
// rows are taken for the first time round until the stamps go back.
class CsvRows {
public:
    using UtcOffset = std::function<LocalOffsets(std::int64_t localSeconds)>;
    explicit CsvRows(DayRange days, UtcOffset utcOffset = utcOffsetsAtLocal);

    // Appends the line's row, line end included; false when it gives none.
    bool append(std::string& out, std::string_view line);

private:
    // The stamp's time and offset; day is the day it falls on.
    void appendTime(std::string& out, std::int64_t stamp, std::int64_t day);

    DayRange days_;
    UtcOffset utcOffset_;
    // What the last row's day and hour gave, which the next rows mostly
    // share: the date, and the offset when it holds for the whole hour.
    std::optional<std::int64_t> day_;
    std::string date_;
    std::optional<std::int64_t> hour_;
    std::optional<std::string> hourOffset_;
    // The last stamp, and whether the stamps went back within the hour that
    // comes twice.
    std::optional<std::int64_t> lastStamp_;
    bool wentBack_ = false;
};

// The data log as CSV, the header row first, made a part at a time from the
// log as it was opened: never more of it in memory than one block, and a log
// that the trim replaces meanwhile is still read whole, as it was. It ends
// at the log's last line end, since a line after it may still be being
// appended. Reads no lock that a reading holds.
class LogCsv {
public:
    static constexpr std::string_view header = "time,temperature_c,battery_v,rssi_dbm\r\n";

    // A part is given once it holds half a block; a line longer than a
    // block is no line of the log and is left out.
    static constexpr std::size_t defaultBlock = 32 << 10;

    // No log: the header alone. A log that cannot be opened is thrown with
    // its message.
    LogCsv(const std::string& logFile, DayRange days,
           CsvRows::UtcOffset utcOffset = utcOffsetsAtLocal, std::size_t block = defaultBlock);

    // Replaces out with the next rows, about a part's size, read with no
    // more than one block read: out may be left empty where the days asked
    // for leave out all of that block. False (and out empty): every row has
    // been given. A failed read is thrown with its message.
    bool next(std::string& out);

    // The most a LogCsv and the part it fills hold: the block, and a part
    // with the one row that went past its size (a row is a line's bytes and
    // a few more).
    [[nodiscard]] std::size_t mostHeld() const { return 2 * blockSize_ + part_ + 64; }

private:
    // Reads the next block behind what is left of the last; false at the end.
    bool fill();

    RegularFile log_;
    std::uint64_t size_ = 0;  // as opened: what came later is not read
    std::uint64_t offset_ = 0;
    std::size_t blockSize_;
    std::size_t part_;
    std::string block_;
    std::size_t from_ = 0;  // the first byte not yet turned into a row
    bool headerGiven_ = false;
    bool skipping_ = false;  // within a line longer than a block
    bool done_ = false;
    CsvRows rows_;
};

}  // namespace corvalis
