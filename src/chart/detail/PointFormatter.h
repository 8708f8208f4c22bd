#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "chart/detail/MappedFile.h"
#include "chart/detail/PointText.h"
#include "chart/detail/Rising.h"

// The log's lines made into the chart's points, in parts of the log side by
// side on threads when there is much to do.
namespace corvalis::chart {

// The processors this process may run on now (its affinity, as taskset or a
// container's limit sets it), at least 1.
[[nodiscard]] unsigned usableCores();

// Runs work(0) to work(count - 1) side by side: those below threads each on
// a thread of its own but the first, which runs here with all the others.
// Returns when all have ended, with the failure of the first that failed.
void sideBySide(std::size_t count, std::size_t threads,
                const std::function<void(std::size_t)>& work);

// Where each line of the log starts, and the latest stamp up to it.
using LineStarts = Rising<std::size_t, std::uint8_t>;
using LineStamps = Rising<std::int64_t, std::uint16_t>;
// Where each line's points begin in a series.
using PointBegins = Rising<std::size_t, std::uint8_t>;

// Point lines of less than twice this size are formatted on the calling
// thread; more are cut at line ends into parts of at least this size, one
// for each thread the build may use, which are formatted side by side, each
// into series of its own that the page then takes one after the other.
constexpr std::size_t kPartBytes = std::size_t{1} << 20;

// The most log bytes of one part formatted from nothing. Parts beyond the
// threads are formatted on the calling thread.
constexpr std::size_t kMostPartBytes = std::size_t{256} << 20;

// The points of a series are written to the page through a buffer of this
// size: threads writing smaller chunks into one file wait for each other on
// its lock. Measured, they go through one that stays in the processor's
// cache.
constexpr std::size_t kChunkBytes = std::size_t{256} << 10;
constexpr std::size_t kMeasureBytes = std::size_t{16} << 10;

// How many of the log's bytes formatting goes through between two gives
// back of their memory.
constexpr std::size_t kGiveBackBytes = std::size_t{1} << 20;

// The most the points of some lines can take in a series: each takes at
// most its line's bytes and the fixed text around it.
inline std::size_t pointBound(std::size_t bytes, std::size_t lines) {
    return bytes + (lines + 1) * kPointOverhead;
}

// The points of a run of whole lines: where each line's points begin in the
// part's two series, and how long these are. Their text is not kept between
// builds: once a page is written, the part's series are stretches of that
// file, which the next page copies. Until then lines holds the log's bytes
// they are formatted from.
struct PointPart {
    std::int64_t firstLine = 0;
    PointBegins leftBegins;  // one for each line
    PointBegins rightBegins;
    std::size_t leftSize = 0;
    std::size_t rightSize = 0;
    // In the page written last, where the part's series would begin: their
    // points from that page's first line on are there.
    bool onPage = false;
    std::int64_t leftAt = 0;
    std::int64_t rightAt = 0;
    std::string_view lines;

    [[nodiscard]] std::int64_t endLine() const {
        return firstLine + static_cast<std::int64_t>(leftBegins.size());
    }
    // Drops the points of the lines from line on.
    void cutTo(std::int64_t line);
    // Drops the points of the lines before line, which must be one of its own.
    void dropBefore(std::int64_t line);
    // Takes the points of the part that follows it on the same page on.
    [[nodiscard]] bool takeOn(PointPart& next);
};

// Where a part's formatted points go, a chunk at a time, with where in the
// part's series each chunk begins.
struct PointSinks {
    std::function<void(std::string_view chunk, std::size_t at)> left;
    std::function<void(std::string_view chunk, std::size_t at)> right;
};

// What formatting some lines into a part came to: a line with fewer than
// three fields stops it, and so does a failure (no memory, say).
struct Formatted {
    std::int64_t refusedLine = -1;
    std::exception_ptr failure;
};

// Measures the points of the lines, which start at line `line` of the log
// and end where the text ends: the part gains the lines' begins, and its
// series' sizes.
Formatted formatLines(PointPart& part, std::string_view lines, std::int64_t line);
// Formats the points of a part measured from its lines, a chunk at a time
// into the sinks. With done, the log's memory of the lines formatted is
// given back as they go.
Formatted formatLines(const PointPart& part, const PointSinks& sinks, LogBytes* done);

// The first refused line in line order, or the first failure, as the build's
// own.
void throwFirst(const std::vector<Formatted>& outcomes);

// The bytes of the lines [first, last) of the log whose lines start at starts.
[[nodiscard]] std::string_view lineBytes(const LineStarts& starts, std::string_view log,
                                         std::int64_t first, std::int64_t last);

// Measures the points of the lines [first, last) into new parts, not yet on a
// page: cut at line starts into as many as there are threads to spare and
// the size allows, measured side by side. All threads have ended when it
// returns.
[[nodiscard]] std::vector<PointPart> formatNewParts(const LineStarts& starts, std::string_view log,
                                                    std::int64_t first, std::int64_t last,
                                                    unsigned mostThreads);

// How many threads work on bytes of the log side by side: no more than
// asked for, nor than the processors, and a part of partBytes at least
// each (formatting's by default).
[[nodiscard]] std::size_t threadsFor(std::size_t bytes, unsigned mostThreads,
                                     std::size_t partBytes = kPartBytes);

}  // namespace corvalis::chart
