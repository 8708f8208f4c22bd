#include "chart/detail/KeptLog.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "chart/detail/FastLogLine.h"
#include "chart/detail/LogLine.h"
#include "core/NumberText.h"

namespace corvalis::chart {

namespace {

constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15;

void mixInto(std::uint64_t* lanes, const char* block) {
    for (std::size_t k = 0; k < 4; ++k) {
        std::uint64_t word = 0;
        std::memcpy(&word, block + 8 * k, 8);
        lanes[k] = std::rotl((lanes[k] ^ word) * kMultiplier, 29);
    }
}

// How many of the log's last bytes are kept to tell that it has only grown.
constexpr std::size_t kEndBytes = 64;

// The length of a line as the program writes it, give or take a byte: read
// from the start, a log gets room for lines of this length, so that it is
// not copied from one array to the next on the way.
constexpr std::size_t kUsualLineBytes = 27;

// Below every stamp: what comes before the first line.
constexpr std::int64_t kNoStamp = std::numeric_limits<std::int64_t>::min();

// Where the lines of log[from, to) start and the latest stamp up to each,
// added to the arrays; to is a line start or the log's end. A line without a
// field counts as stamp 0; the first one is noted, by its place in the
// arrays.
template <typename Starts, typename Stamps>
void indexLines(std::string_view log, std::size_t from, std::size_t to, Starts& starts,
                Stamps& latest, std::int64_t& firstWithoutField) {
    const char* const logEnd = log.data() + log.size();
    const char* const end = log.data() + to;
    const char* p = log.data() + from;
    std::int64_t before = latest.empty() ? kNoStamp : latest.back();
    while (p != end) {
        const std::int64_t index = static_cast<std::int64_t>(starts.size());
        starts.push_back(static_cast<std::size_t>(p - log.data()));
        std::optional<std::int64_t> stamp = plainStamp(p, logEnd);
        if (stamp) {
            p = pastLineEnd(lineEndFrom(p, logEnd), logEnd);
        } else {
            LineCursor cursor(std::string_view(p, static_cast<std::size_t>(logEnd - p)));
            std::string_view field;
            if (splitFields(cursor.next(), &field, 1, false) == 0) {
                if (firstWithoutField < 0) firstWithoutField = index;
            } else {
                stamp = parseWholeNumber(field).value_or(0);
            }
            p = cursor.rest().data();
        }
        before = std::max(before, stamp.value_or(0));
        latest.push_back(before);
    }
}

// A log read from the start of this size or more is indexed in parts side
// by side, one for each thread the build may use.
constexpr std::size_t kIndexPartBytes = std::size_t{1} << 20;

// Indexes the whole log into the empty arrays of the kept log: cut at line
// starts into parts indexed side by side, each into arrays of its own, which
// then follow each other into the kept ones. The latest stamps of a part
// count from its own first line and are raised to the latest of the parts
// before it on the way.
void indexWholeLog(KeptLog& kept, std::string_view log, unsigned mostThreads) {
    const std::size_t count = threadsFor(log.size(), mostThreads, kIndexPartBytes);
    const std::size_t expected = log.size() / kUsualLineBytes + 1;
    kept.starts.reserve(expected);
    kept.latest.reserve(expected);
    if (count == 1) {
        indexLines(log, 0, log.size(), kept.starts, kept.latest, kept.firstWithoutField);
        return;
    }
    const char* const end = log.data() + log.size();
    std::vector<std::size_t> cuts{0};
    for (std::size_t k = 1; k < count; ++k) {
        // The first line start after the byte at the cut: every CR and LF
        // ends a line, so the first one found is a line's end.
        const char* at = log.data() + log.size() / count * k;
        const auto cut =
            static_cast<std::size_t>(pastLineEnd(lineEndFrom(at, end), end) - log.data());
        if (cut > cuts.back() && cut < log.size()) cuts.push_back(cut);
    }
    cuts.push_back(log.size());

    struct Part {
        LineStarts starts;
        LineStamps latest;
        std::int64_t firstWithoutField = -1;
    };
    std::vector<Part> parts(cuts.size() - 1);
    sideBySide(parts.size(), parts.size(), [&](std::size_t k) {
        Part& part = parts[k];
        part.starts.reserve((cuts[k + 1] - cuts[k]) / kUsualLineBytes + 1);
        part.latest.reserve((cuts[k + 1] - cuts[k]) / kUsualLineBytes + 1);
        indexLines(log, cuts[k], cuts[k + 1], part.starts, part.latest, part.firstWithoutField);
    });
    std::size_t lines = 0;
    for (const Part& part : parts) {
        if (kept.firstWithoutField < 0 && part.firstWithoutField >= 0)
            kept.firstWithoutField = static_cast<std::int64_t>(lines) + part.firstWithoutField;
        lines += part.starts.size();
    }
    sideBySide(2, 2, [&](std::size_t which) {
        if (which == 0) {
            for (Part& part : parts) {
                part.starts.each(0, part.starts.size(), [&kept](std::size_t, std::size_t start) {
                    kept.starts.push_back(start);
                });
                part.starts = LineStarts{};
            }
            return;
        }
        std::int64_t before = kNoStamp;
        for (Part& part : parts) {
            part.latest.each(0, part.latest.size(), [&](std::size_t, std::int64_t stamp) {
                before = std::max(before, stamp);
                kept.latest.push_back(before);
            });
            part.latest = LineStamps{};
        }
    });
}

// The lines of the log that the kept log has not read yet, its last line
// again: where they start and their stamps.
void readLines(KeptLog& kept, std::string_view log, unsigned mostThreads) {
    std::size_t from = 0;
    if (!kept.starts.empty()) {
        from = kept.starts.back();
        kept.starts.pop_back();
        kept.latest.pop_back();
        const auto last = static_cast<std::int64_t>(kept.starts.size());
        for (PointPart& part : kept.parts) part.cutTo(last);
        while (!kept.parts.empty() && kept.parts.back().leftBegins.empty()) kept.parts.pop_back();
    }
    if (kept.firstWithoutField >= static_cast<std::int64_t>(kept.starts.size()))
        kept.firstWithoutField = -1;
    if (!kept.starts.empty()) {
        indexLines(log, from, log.size(), kept.starts, kept.latest, kept.firstWithoutField);
        return;
    }
    indexWholeLog(kept, log, mostThreads);
}

// Brings the kept points to the lines [start, last) of the log: parts wholly
// before the window go, and so do all when the page they are on is not as
// written; lines before the kept ones and the lines the log gained since are
// measured into parts of their own, which the page formats as it is
// written.
void keepPoints(KeptLog& kept, LogBytes& bytes, std::int64_t start, std::int64_t last,
                unsigned mostThreads) {
    std::vector<PointPart>& parts = kept.parts;
    if (!parts.empty() && !parts.front().onPage) parts.clear();
    while (!parts.empty() && parts.front().endLine() <= start) parts.erase(parts.begin());
    const std::int64_t firstRead =
        parts.empty() || start < parts.front().firstLine ? start : parts.back().endLine();
    if (firstRead < last) bytes.load(kept.starts[static_cast<std::size_t>(firstRead)], mostThreads);
    const std::string_view log = bytes.view();
    if (parts.empty()) {
        parts = formatNewParts(kept.starts, log, start, last, mostThreads);
        return;
    }
    if (start < parts.front().firstLine) {
        std::vector<PointPart> before =
            formatNewParts(kept.starts, log, start, parts.front().firstLine, mostThreads);
        parts.insert(parts.begin(), std::make_move_iterator(before.begin()),
                     std::make_move_iterator(before.end()));
    }
    const std::int64_t from = parts.back().endLine();
    if (from == last) return;
    std::vector<PointPart> added = formatNewParts(kept.starts, log, from, last, mostThreads);
    parts.insert(parts.end(), std::make_move_iterator(added.begin()),
                 std::make_move_iterator(added.end()));
}

// Brings the kept log to the log as it is now: reads only its end when it is
// the file the kept log was read from, untouched or made longer by the
// program's own appends alone; else reads it whole and keeps what it read
// only while its first bytes are those the digest was taken of. Whether the
// kept lines before the old last one were kept.
bool bringToLog(KeptLog& kept, LogBytes& bytes, const std::optional<OwnAppends>& appended,
                unsigned mostThreads) {
    const FileMark mark = fileMarkOf(bytes.info());
    const bool sameFile =
        kept.mark.device == mark.device && kept.mark.inode == mark.inode && !kept.starts.empty();
    // Only a log that nobody wrote since, or that the program's own appends
    // alone made longer, is read from its old end; a hand edit anywhere, even
    // one that keeps the size, has the whole log read.
    const bool untouched = sameFile && mark == kept.mark;
    const bool onlyAppended = sameFile && appended && appended->from == kept.mark &&
                              appended->to == mark && mark.size > kept.mark.size;
    Digest digest;
    bool same = false;
    if (untouched || onlyAppended) {
        const auto oldSize = static_cast<std::size_t>(kept.mark.size);
        const std::size_t endAt = oldSize - kept.endBytes.size();
        bytes.load(std::min(endAt, kept.starts.back()));
        if (bytes.view().substr(endAt, kept.endBytes.size()) == kept.endBytes) {
            digest = kept.digest;
            same = true;
        }
    }
    if (!same && sameFile && kept.digested <= bytes.size()) {
        bytes.load(0, mostThreads);
        digest.add(bytes.view().substr(0, kept.digested));
        same = digest.value() == kept.digest.value();
    }
    if (!same) {
        kept = KeptLog{};
        digest = Digest{};
        bytes.load(0, mostThreads);
    }
    kept.mark = mark;
    const std::string_view log = bytes.view();
    readLines(kept, log, mostThreads);
    // From here on the kept log is of these bytes; the digest is taken on to
    // the first byte of the new last line.
    const std::size_t lastStart = kept.starts.back();
    digest.add(log.substr(kept.digested, lastStart + 1 - kept.digested));
    kept.digested = lastStart + 1;
    kept.digest = digest;
    kept.endBytes = log.substr(log.size() - std::min(log.size(), kEndBytes));
    return same;
}

// The start line: one past the first line at or after the window start, but
// at least line 1 and at most the last line. A walk from line 0 would stop
// the build at a line without a field on its way; the latest stamps rise, so
// the first line at or after the window start is found by a search, and the
// walk's end from it.
std::int64_t startLineOf(const KeptLog& kept, __int128 windowStart) {
    const auto lineCount = static_cast<std::int64_t>(kept.starts.size());
    constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
    const auto atOrAfter =
        windowStart > kMost
            ? lineCount
            : static_cast<std::int64_t>(kept.latest.lowerBound(
                  static_cast<std::int64_t>(std::max<__int128>(windowStart, kLeast))));
    const std::int64_t index =
        kept.latest.front() >= windowStart ? 0 : std::min(atOrAfter + 1, lineCount - 1);
    if (kept.firstWithoutField >= 0 && kept.firstWithoutField < index)
        throw std::runtime_error(lineNumberText(kept.firstWithoutField) +
                                 " of the data log has no field");
    return std::max<std::int64_t>(index, 1);
}

}  // namespace

void Digest::add(std::string_view bytes) {
    length_ += bytes.size();
    if (heldSize_ > 0) {
        const std::size_t take = std::min(bytes.size(), kBlock - heldSize_);
        std::memcpy(held_ + heldSize_, bytes.data(), take);
        heldSize_ += take;
        bytes.remove_prefix(take);
        if (heldSize_ < kBlock) return;
        mixInto(lanes_, held_);
        heldSize_ = 0;
    }
    while (bytes.size() >= kBlock) {
        mixInto(lanes_, bytes.data());
        bytes.remove_prefix(kBlock);
    }
    std::memcpy(held_, bytes.data(), bytes.size());
    heldSize_ = bytes.size();
}

std::uint64_t Digest::value() const {
    std::uint64_t lanes[4];
    std::memcpy(lanes, lanes_, sizeof lanes);
    char last[kBlock] = {};
    std::memcpy(last, held_, heldSize_);
    mixInto(lanes, last);
    std::uint64_t v = length_;
    for (std::uint64_t lane : lanes) v = std::rotl((v ^ lane) * kMultiplier, 31);
    return v;
}

LogChart chartFromLog(KeptLog& kept, LogBytes& bytes, const std::optional<OwnAppends>& appended,
                      std::int64_t days, unsigned mostThreads) {
    const bool keptLines = bringToLog(kept, bytes, appended, mostThreads);
    const std::string_view log = bytes.view();
    const std::size_t lastStart = kept.starts.back();
    const auto lineCount = static_cast<std::int64_t>(kept.starts.size());

    LogChart chart;
    chart.keptLines = keptLines;
    // Last time: the last line's first field, or its number of fields.
    std::string_view lastField;
    std::size_t lastCount = splitFields(lastLine(log.substr(lastStart)), &lastField, 1, true);
    if (lastCount == 0) throw std::runtime_error("The last line of the data log has no field");
    std::int64_t lastTime =
        parseWholeNumber(lastField).value_or(static_cast<std::int64_t>(lastCount));

    if (kept.firstWithoutField == 0)
        throw std::runtime_error(lineNumberText(0) + " of the data log has no field");
    std::int64_t firstTime = kept.latest.front();

    // In 128 bits: the stamps may be any 64-bit numbers, and neither their
    // difference nor the window start need fit in 64.
    __int128 span = static_cast<__int128>(lastTime) - firstTime;
    auto availableDays = static_cast<std::int64_t>(span / kSecondsPerDay);
    chart.dayCount = std::min(availableDays, days);
    if (chart.dayCount == 0) {
        chart.dayCount = 1;
        chart.lessThanADay = true;
    }
    __int128 windowStart = lastTime - static_cast<__int128>(chart.dayCount) * kSecondsPerDay;

    chart.startLine = startLineOf(kept, windowStart);

    if (chart.startLine >= lineCount)
        kept.parts.clear();
    else
        keepPoints(kept, bytes, chart.startLine, lineCount, mostThreads);
    return chart;
}

}  // namespace corvalis::chart
