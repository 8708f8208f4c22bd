#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chart/detail/MappedFile.h"
#include "chart/detail/PointFormatter.h"
#include "core/FileMark.h"

// What a build keeps of the log for the next one, and how the next one
// brings it to the log as it is then.
namespace corvalis::chart {

// A digest of the first bytes of the log, to tell at the next build that
// they are still the same. Four lanes of 64-bit words, each mixed in with a
// multiplication and a rotation; it takes more bytes on where it stopped.
class Digest {
public:
    void add(std::string_view bytes);
    [[nodiscard]] std::uint64_t value() const;

private:
    static constexpr std::size_t kBlock = 32;

    std::uint64_t lanes_[4] = {1, 2, 3, 4};
    char held_[kBlock] = {};
    std::size_t heldSize_ = 0;
    std::uint64_t length_ = 0;
};

// What the last build of this log read: where every line starts, the latest
// stamp up to each line (which the search for the window's start takes), and
// the points of the lines from the window on. After a reading the log has
// only gained lines, and the next build reads and formats just those. The
// last line is read anew every time: a line added later may change where it
// ends.
struct KeptLog {
    // The log as it was read, and its last bytes: a log that is still that
    // file, or that the program's own appends alone made of it, has only
    // gained lines, and its first bytes are not read again. Any other log is
    // read whole and held against the digest.
    FileMark mark;
    std::string endBytes;
    // The bytes the lines were read from: up to and with the first byte of
    // the last line, which is enough to tell that no line before it ends
    // elsewhere now.
    std::size_t digested = 0;
    Digest digest;
    LineStarts starts;
    // For each line, the latest stamp of the lines up to it, a line without a
    // field taken as 0: the first line at or after a time is the first whose
    // latest stamp is, which a search finds however the stamps run.
    LineStamps latest;
    std::int64_t firstWithoutField = -1;  // a line the walk stops the build at
    std::vector<PointPart> parts;         // in line order, lines one after the other
    // What the last build read the log into.
    LogMemory memory;
};

// The log as the program's own appends found it first and left it last,
// since the last build.
struct OwnAppends {
    FileMark from;
    FileMark to;
};

// What the log gives the page: the day count with its prefix for the
// subtitle, and the line the window starts at.
struct LogChart {
    std::int64_t dayCount = 0;
    bool lessThanADay = false;
    std::int64_t startLine = 0;
    // The kept points of the lines before the last one read before are still
    // of this log: only what follows them was read.
    bool keptLines = false;
};

// Reads what the log gained since the kept log was read, or the whole log
// when the kept one is not of it or the file changed in any other way than
// by the program's own appends, finds the window of the given days, and
// brings the kept points to it. Throws the build's failure (CutShort when the
// log was cut short while it was read); the kept log is then of no use.
LogChart chartFromLog(KeptLog& kept, LogBytes& log, const std::optional<OwnAppends>& appended,
                      std::int64_t days, unsigned mostThreads);

}  // namespace corvalis::chart
