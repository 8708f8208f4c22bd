#include "chart/detail/KeptLog.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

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

// Where the lines of log[from, to) start and their stamps, added to the
// arrays; to is a line start or the log's end. A line without a field gets
// stamp 0; the first one is noted, by its place in the arrays.
template <typename Starts, typename Stamps>
void indexLines(std::string_view log, std::size_t from, std::size_t to, Starts& starts,
                Stamps& stamps, std::int64_t& firstWithoutField) {
    const char* const logEnd = log.data() + log.size();
    const char* const end = log.data() + to;
    const char* p = log.data() + from;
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
        stamps.push_back(stamp.value_or(0));
    }
}

// A log read from the start of this size or more is indexed in parts side
// by side, one for each thread the build may use.
constexpr std::size_t kIndexPartBytes = std::size_t{1} << 20;

// Indexes the whole log into the empty arrays of the kept log: cut at line
// starts into parts indexed side by side, which are then copied side by
// side into the kept arrays.
void indexWholeLog(KeptLog& kept, std::string_view log, unsigned mostThreads) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t count = std::max<std::size_t>(
        1, std::min<std::size_t>({log.size() / kIndexPartBytes, mostThreads, cores}));
    if (count == 1) {
        const std::size_t expected = log.size() / kUsualLineBytes + 1;
        kept.starts.reserve(expected);
        kept.stamps.reserve(expected);
        indexLines(log, 0, log.size(), kept.starts, kept.stamps, kept.firstWithoutField);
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
        std::vector<std::size_t> starts;
        std::vector<std::int64_t> stamps;
        std::int64_t firstWithoutField = -1;
        std::size_t offset = 0;  // of its first line in the kept arrays
    };
    std::vector<Part> parts(cuts.size() - 1);
    sideBySide(parts.size(), parts.size(), [&](std::size_t k) {
        // Filled here and moved to the part at the end: the parts lie side
        // by side, and the arrays' ends, changed for every line, would share
        // their cache lines with the other threads'.
        Part part;
        const std::size_t expected = (cuts[k + 1] - cuts[k]) / kUsualLineBytes + 1;
        part.starts.reserve(expected);
        part.stamps.reserve(expected);
        indexLines(log, cuts[k], cuts[k + 1], part.starts, part.stamps, part.firstWithoutField);
        parts[k] = std::move(part);
    });
    std::size_t total = 0;
    for (Part& part : parts) {
        part.offset = total;
        if (kept.firstWithoutField < 0 && part.firstWithoutField >= 0)
            kept.firstWithoutField = static_cast<std::int64_t>(total) + part.firstWithoutField;
        total += part.starts.size();
    }
    kept.starts.resize(total);
    kept.stamps.resize(total);
    sideBySide(parts.size(), parts.size(), [&](std::size_t k) {
        Part& part = parts[k];
        std::copy(part.starts.begin(), part.starts.end(), kept.starts.data() + part.offset);
        std::copy(part.stamps.begin(), part.stamps.end(), kept.stamps.data() + part.offset);
        // Gone here, so that the thread that made it frees it.
        part = Part{};
    });
}

// The lines of the log that the kept log has not read yet, its last line
// again: where they start and their stamps.
void readLines(KeptLog& kept, std::string_view log, unsigned mostThreads) {
    std::size_t from = 0;
    if (!kept.starts.empty()) {
        from = kept.starts.back();
        kept.starts.pop_back();
        kept.stamps.pop_back();
        const auto last = static_cast<std::int64_t>(kept.starts.size());
        for (PointPart& part : kept.parts) part.cutTo(last);
        while (!kept.parts.empty() && kept.parts.back().leftBegins.empty()) kept.parts.pop_back();
    }
    if (kept.firstWithoutField >= static_cast<std::int64_t>(kept.starts.size()))
        kept.firstWithoutField = -1;
    if (!kept.starts.empty()) {
        indexLines(log, from, log.size(), kept.starts, kept.stamps, kept.firstWithoutField);
        return;
    }
    indexWholeLog(kept, log, mostThreads);
}

// Brings the kept points to the lines [start, last) of the log: parts wholly
// before the window go, lines before the kept ones are formatted into parts
// of their own, and the lines the log gained since go into the room the last
// part has left, or into a part of their own.
void keepPoints(KeptLog& kept, std::string_view log, std::int64_t start, std::int64_t last,
                unsigned mostThreads) {
    std::vector<PointPart>& parts = kept.parts;
    while (!parts.empty() && parts.front().endLine() <= start) parts.erase(parts.begin());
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
    const std::string_view added = lineBytes(kept.starts, log, from, last);
    const std::size_t bound = pointBound(added.size(), static_cast<std::size_t>(last - from));
    PointPart& tail = parts.back();
    if (tail.left->room() >= bound && tail.right->room() >= bound) {
        const std::size_t leftSize = tail.left->size();
        const std::size_t rightSize = tail.right->size();
        const std::size_t lines = tail.leftBegins.size();
        Formatted outcome = formatLines(tail, added, from);
        if (outcome.failure || outcome.refusedLine >= 0) {
            // The part stays as it was before, with no lines half added.
            tail.left->cutTo(leftSize);
            tail.right->cutTo(rightSize);
            tail.leftBegins.resize(lines);
            tail.rightBegins.resize(lines);
        }
        throwFirst({outcome});
        return;
    }
    PointPart part;
    part.firstLine = from;
    part.left.emplace(std::max(bound, kAddedPartRoom));
    part.right.emplace(std::max(bound, kAddedPartRoom));
    throwFirst({formatLines(part, added, from)});
    parts.push_back(std::move(part));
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

LogChart chartFromLog(KeptLog& kept, std::string_view log, const struct stat& info,
                      std::int64_t days, unsigned mostThreads) {
    const auto device = static_cast<std::uint64_t>(info.st_dev);
    const auto inode = static_cast<std::uint64_t>(info.st_ino);
    const bool sameFile = kept.device == device && kept.inode == inode && !kept.starts.empty();
    Digest digest;
    bool same = false;
    if (sameFile && log.size() > kept.size &&
        log.substr(kept.size - kept.endBytes.size(), kept.endBytes.size()) == kept.endBytes) {
        digest = kept.digest;
        same = true;
    } else if (sameFile && kept.digested <= log.size()) {
        digest.add(log.substr(0, kept.digested));
        same = digest.value() == kept.digest.value();
    }
    if (!same) {
        kept = KeptLog{};
        kept.device = device;
        kept.inode = inode;
        digest = Digest{};
    }
    readLines(kept, log, mostThreads);
    // From here on the kept log is of these bytes; the digest is taken on to
    // the first byte of the new last line.
    const std::size_t lastStart = kept.starts.back();
    digest.add(log.substr(kept.digested, lastStart + 1 - kept.digested));
    kept.digested = lastStart + 1;
    kept.digest = digest;
    kept.size = log.size();
    kept.endBytes = log.substr(log.size() - std::min(log.size(), kEndBytes));
    const auto lineCount = static_cast<std::int64_t>(kept.starts.size());

    LogChart chart;
    chart.keptLines = same;
    // Last time: the last line's first field, or its number of fields.
    std::string_view lastField;
    std::size_t lastCount = splitFields(lastLine(log), &lastField, 1, true);
    if (lastCount == 0) throw std::runtime_error("The last line of the data log has no field");
    std::int64_t lastTime =
        parseWholeNumber(lastField).value_or(static_cast<std::int64_t>(lastCount));

    if (kept.firstWithoutField == 0)
        throw std::runtime_error(lineNumberText(0) + " of the data log has no field");
    std::int64_t firstTime = kept.stamps[0];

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

    // The start line: one past the first line at or after the window start,
    // but at least line 1 and at most the last line. The first round looks
    // at line 0 again, which changes nothing; a line without a field that
    // the walk comes to stops the build.
    std::int64_t index = 0;
    std::int64_t examined = firstTime;
    while (examined < windowStart) {
        if (index == lineCount - 1) break;  // line index is the last line
        if (index == kept.firstWithoutField)
            throw std::runtime_error(lineNumberText(index) + " of the data log has no field");
        examined = kept.stamps[static_cast<std::size_t>(index)];
        ++index;
    }
    chart.startLine = std::max<std::int64_t>(index, 1);

    if (chart.startLine >= lineCount)
        kept.parts.clear();
    else
        keepPoints(kept, log, chart.startLine, lineCount, mostThreads);
    return chart;
}

}  // namespace corvalis::chart
