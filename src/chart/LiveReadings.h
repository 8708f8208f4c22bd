#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvalis {

// A reply of the live page's readings: begin, the pieces, then end. The
// pieces point into rows that keep holds, so a reply copies none of them
// and any number of replies share one copy of the rows.
struct ReadingsReply {
    std::string begin;
    std::vector<std::string_view> pieces;
    std::string end;
    std::shared_ptr<const void> keep;

    [[nodiscard]] std::string text() const;
};

// The rows of the data log as the live page asks for them (see
// readingsJson), kept between requests: after a reading only the lines the
// log gained are read and formatted, so an answer costs no more than the
// rows it gives, whoever asks how often.
//
// A position counts the rows taken from the log, in the log's order, so it
// never depends on the stamps, which are local wall-clock times and go back
// an hour when summer time ends. Positions are of one reading of the log:
// when the log is rewritten (the daily trim, an edit) the rows are read
// anew and earlier positions no longer count.
class LiveReadings {
public:
    explicit LiveReadings(std::string logFile);
    ~LiveReadings();
    LiveReadings(const LiveReadings&) = delete;
    LiveReadings& operator=(const LiveReadings&) = delete;

    // Brings the rows to the log as it is now, up to its last line end: a
    // line without one may still be being appended, so it needs no lock
    // that a reading holds. A log that cannot be read is thrown with its
    // message; no log is no rows.
    void refresh();

    // The rows within days of the last line's stamp, from the first of them
    // on: [[stamp_ms, temperature, volts, rssi], ...]. With since (a stamp
    // in milliseconds), only the rows after the last one stamped at or
    // before it, which for a log in time order are the rows stamped later.
    [[nodiscard]] ReadingsReply since(std::optional<std::int64_t> sinceMs, std::int64_t days) const;

    // The rows after position as an object:
    //   {"title": title, "next": POSITION, "restart": false, "rows": [...]}
    // where next is the position to ask from next time. When position is
    // not one of this reading of the log, or the rows after it have left
    // the days, restart is true and rows are all those within the days.
    [[nodiscard]] ReadingsReply after(std::string_view position, std::int64_t days,
                                      std::string_view title) const;

    struct Rows;

private:
    // The first row within days of the last line's stamp. mutex_ held.
    [[nodiscard]] std::size_t windowStart(std::int64_t days) const;
    // The rows from index first on, between begin and end. mutex_ held.
    [[nodiscard]] ReadingsReply rowsFrom(std::size_t first, std::string begin,
                                         std::string end) const;
    [[nodiscard]] std::uint32_t nextGeneration(const Rows& before);
    void readAnew(int fd, const struct stat& info);
    void take(std::string_view bytes);

    std::string logFile_;
    mutable std::mutex mutex_;
    std::shared_ptr<Rows> rows_;
    std::uint32_t nextGeneration_;
    // The window's first row, found once per reading of the log and days.
    struct WindowCache {
        std::uint32_t generation;
        std::size_t count;
        std::int64_t days;
        std::size_t first;
    };
    mutable std::optional<WindowCache> windowCache_;
};

}  // namespace corvalis
