#include "chart/LiveReadings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

#include "chart/ReadingsJson.h"
#include "chart/detail/LogLine.h"
#include "chart/detail/PointText.h"
#include "core/RegularFile.h"
#include "core/TextCodec.h"

namespace corvalis {

namespace {

using chart::kSecondsPerDay;
// Rows are written into blocks of this size that never move, so a reply
// can point into them while later rows are added behind; a row is far
// smaller than a block and never spans two.
constexpr std::size_t kBlock = 64 << 10;
// The log's last bytes read, to tell a log that only grew from one that
// was written over in place.
constexpr std::size_t kTailBytes = 32;

std::string readAt(int fd, std::uint64_t from, std::uint64_t size) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    const auto got =
        corvalis::readAt(fd, bytes.data(), bytes.size(), static_cast<std::int64_t>(from));
    if (!got)
        throw std::runtime_error("Cannot read the data log: " + std::string(std::strerror(errno)));
    bytes.resize(*got);  // cut short meanwhile: what is there is read
    return bytes;
}

}  // namespace

// One reading of the log: its rows' text in blocks, and where each row is.
// Rows are only ever added; a block's bytes once written never change.
struct LiveReadings::Rows {
    struct Row {
        std::int64_t stamp;  // seconds
        std::uint32_t block;
        std::uint32_t offset;  // of the comma before the row
    };

    std::uint32_t generation = 0;
    // Which file was read, how far (always to a line end), and its last
    // bytes.
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::string tail;
    std::optional<std::int64_t> lastLineStamp;

    std::vector<std::unique_ptr<char[]>> blocks;
    std::vector<std::uint32_t> used;
    std::vector<Row> index;

    void add(std::int64_t stamp, std::string_view row) {
        if (blocks.empty() || used.back() + row.size() > kBlock) {
            blocks.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
            used.push_back(0);
        }
        std::memcpy(blocks.back().get() + used.back(), row.data(), row.size());
        index.push_back({stamp, static_cast<std::uint32_t>(blocks.size() - 1), used.back()});
        used.back() += static_cast<std::uint32_t>(row.size());
    }
};

std::string ReadingsReply::text() const {
    std::string out = begin;
    for (auto piece : pieces) out += piece;
    return out + end;
}

LiveReadings::LiveReadings(std::string logFile)
    : logFile_(std::move(logFile)),
      rows_(std::make_shared<Rows>()),
      // Positions of an earlier run are not taken for this one's.
      nextGeneration_(std::random_device{}()) {
    rows_->generation = nextGeneration_++;
}

LiveReadings::~LiveReadings() = default;

void LiveReadings::refresh() {
    // Opened under the lock too, so that two requests never bring the rows
    // to two files, one older than the other, across a rename.
    std::lock_guard lock(mutex_);
    RegularFile file = RegularFile::open(logFile_, O_RDONLY);
    if (!file.isOpen()) {
        if (file.error() != ENOENT) throw std::runtime_error(file.failure("The data log"));
        if (rows_->device != 0 || rows_->inode != 0 || !rows_->index.empty()) {
            auto rows = std::make_shared<Rows>();
            rows->generation = nextGeneration(*rows_);
            rows_ = std::move(rows);
        }
        return;
    }
    const struct stat& info = file.info();
    const auto size = static_cast<std::uint64_t>(info.st_size);
    Rows& rows = *rows_;
    bool grown = rows.device == info.st_dev && rows.inode == info.st_ino && size >= rows.size;
    if (grown && !rows.tail.empty())
        grown = readAt(file.fd(), rows.size - rows.tail.size(), rows.tail.size()) == rows.tail;
    if (!grown) return readAnew(file.fd(), info);
    if (size == rows.size) return;
    std::string bytes = readAt(file.fd(), rows.size, size - rows.size);
    bytes.resize(chart::wholeLinesSize(bytes));  // none: nothing
    if (bytes.empty()) return;
    take(bytes);
    rows.size += bytes.size();
    rows.tail = rows.tail.substr(std::min(rows.tail.size(), bytes.size())) + bytes;
    if (rows.tail.size() > kTailBytes) rows.tail.erase(0, rows.tail.size() - kTailBytes);
}

std::uint32_t LiveReadings::nextGeneration(const Rows& before) {
    // Without rows before, every position was 0, which still tells rightly
    // that all rows are new.
    return before.index.empty() ? before.generation : nextGeneration_++;
}

void LiveReadings::readAnew(int fd, const struct stat& info) {
    const auto size = static_cast<std::uint64_t>(info.st_size);
    auto rows = std::make_shared<Rows>();
    rows->generation = nextGeneration(*rows_);
    rows->device = info.st_dev;
    rows->inode = info.st_ino;
    rows_ = rows;
    windowCache_.reset();
    std::string bytes = readAt(fd, 0, size);
    bytes.resize(chart::wholeLinesSize(bytes));
    take(bytes);
    rows->size = bytes.size();
    rows->tail = bytes.substr(bytes.size() - std::min(bytes.size(), kTailBytes));
}

void LiveReadings::take(std::string_view bytes) {
    Rows& rows = *rows_;
    chart::LineCursor lines(bytes);
    std::string row;
    while (!lines.atEnd()) {
        row = ",";
        rows.lastLineStamp = appendReadingRow(row, lines.next());
        if (rows.lastLineStamp) rows.add(*rows.lastLineStamp, row);
    }
}

std::size_t LiveReadings::windowStart(std::int64_t days) const {
    const Rows& rows = *rows_;
    if (!rows.lastLineStamp) return rows.index.size();
    if (windowCache_ && windowCache_->generation == rows.generation &&
        windowCache_->count == rows.index.size() && windowCache_->days == days)
        return windowCache_->first;
    const std::int64_t from = *rows.lastLineStamp - days * kSecondsPerDay;
    std::size_t first = 0;
    while (first < rows.index.size() && rows.index[first].stamp <= from) ++first;
    windowCache_ = WindowCache{rows.generation, rows.index.size(), days, first};
    return first;
}

ReadingsReply LiveReadings::rowsFrom(std::size_t first, std::string begin, std::string end) const {
    ReadingsReply reply{std::move(begin), {}, std::move(end), rows_};
    const Rows& rows = *rows_;
    if (first >= rows.index.size()) return reply;
    std::size_t offset = rows.index[first].offset + 1u;  // after the comma
    for (std::size_t block = rows.index[first].block; block < rows.blocks.size(); ++block) {
        reply.pieces.emplace_back(rows.blocks[block].get() + offset, rows.used[block] - offset);
        offset = 0;
    }
    return reply;
}

ReadingsReply LiveReadings::since(std::optional<std::int64_t> sinceMs, std::int64_t days) const {
    std::lock_guard lock(mutex_);
    const std::size_t first = windowStart(days);
    std::size_t from = first;
    if (sinceMs) {
        // From the end back: a poller asks for the last few rows.
        const auto& index = rows_->index;
        from = index.size();
        while (from > first && index[from - 1].stamp * 1000 > *sinceMs) --from;
    }
    return rowsFrom(from, "[", "]");
}

ReadingsReply LiveReadings::after(std::string_view position, std::int64_t days,
                                  std::string_view title) const {
    std::lock_guard lock(mutex_);
    const std::size_t first = windowStart(days);
    const std::size_t count = rows_->index.size();
    std::optional<std::size_t> asked;
    if (const auto dot = position.find('.'); dot != std::string_view::npos) {
        std::uint32_t generation = 0;
        std::size_t rows = 0;
        const char* start = position.data();
        const char* stop = start + position.size();
        auto g = std::from_chars(start, start + dot, generation);
        auto r = std::from_chars(start + dot + 1, stop, rows);
        if (g.ec == std::errc() && g.ptr == start + dot && r.ec == std::errc() && r.ptr == stop &&
            generation == rows_->generation && rows >= first && rows <= count)
            asked = rows;
    }
    std::string begin = "{\"title\":" + jsonString(asUtf8(title)) + ",\"next\":\"" +
                        std::to_string(rows_->generation) + "." + std::to_string(count) +
                        "\",\"restart\":" + (asked ? "false" : "true") + ",\"rows\":[";
    return rowsFrom(asked.value_or(first), std::move(begin), "]}");
}

}  // namespace corvalis
