#include "chart/detail/PageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/RegularFile.h"
#include "core/Text.h"

namespace corvalis::chart {

namespace {

using Kind = ChartPage::Kind;

// A write that failed, with its error number, on its way out of writePage.
struct WriteFailed {
    int error = 0;
};

void writeAt(int fd, std::string_view bytes, std::int64_t at) {
    while (!bytes.empty()) {
        const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), at);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw WriteFailed{errno};
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
        at += written;
    }
}

// The page's bytes [at, at + size) read into memory: a read that fails is
// a failed write of the new page, one that ends early a page cut short
// since it was written.
void readPageAt(int fd, char* into, std::size_t size, std::int64_t at) {
    const std::optional<std::size_t> got = readAt(fd, into, size, at);
    if (!got) throw WriteFailed{errno};
    if (*got < size) throw std::runtime_error("The chart page was cut short while it was read");
}

// A stretch of one file to copy to another.
struct Copy {
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::size_t size = 0;
};

// What of a part a page holds: its points from the window's first line on.
std::size_t firstIndex(const PointPart& part, std::int64_t startLine) {
    return static_cast<std::size_t>(std::max<std::int64_t>(startLine - part.firstLine, 0));
}

std::size_t beginOf(const PointBegins& begins, std::size_t size, std::size_t index) {
    return index < begins.size() ? begins[index] : size;
}

}  // namespace

// How much a copy from file to file takes at once.
constexpr std::size_t kCopyBytes = std::size_t{1} << 20;

// Copies stretches from one file to another, or within one, through a pipe
// of its own: the pages of the one file go into the pipe as they are and are
// copied once, into the other. The kernel's own copy (copy_file_range) goes
// through a pipe of 64 KB, and takes half as long again where the bytes do
// not keep their place within a memory page, as the points of a page do
// when the series before them grew. A copy between files that cannot be
// spliced goes through a buffer.
class Copier {
public:
    Copier() = default;
    ~Copier() {
        if (out_ >= 0) ::close(out_);
        if (in_ >= 0) ::close(in_);
    }
    Copier(const Copier&) = delete;
    Copier& operator=(const Copier&) = delete;

    void copy(int from, std::int64_t fromAt, int to, std::int64_t toAt, std::size_t size) {
        if (!tried_) openPipe();
        while (size > 0) {
            const std::size_t done = in_ >= 0 ? splice(from, fromAt, to, toAt, size)
                                              : throughBuffer(from, fromAt, to, toAt, size);
            fromAt += static_cast<std::int64_t>(done);
            toAt += static_cast<std::int64_t>(done);
            size -= done;
        }
    }

private:
    void openPipe() {
        tried_ = true;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        out_ = ends[0];
        in_ = ends[1];
        // As large as the system lets a pipe be, up to kCopyBytes.
        const int size = ::fcntl(in_, F_SETPIPE_SZ, static_cast<int>(kCopyBytes));
        room_ = size > 0 ? static_cast<std::size_t>(size) : std::size_t{64} << 10;
    }

    // How much went across; 0 only when the pipe was given up.
    std::size_t splice(int from, std::int64_t fromAt, int to, std::int64_t toAt, std::size_t size) {
        loff_t in = fromAt;
        const ssize_t got = ::splice(from, &in, in_, nullptr, std::min(size, room_), 0);
        if (got < 0 && errno == EINTR) return 0;
        if (got < 0 && errno == EINVAL) {
            // Not a file the kernel splices: the buffer it is, from here on.
            ::close(out_);
            ::close(in_);
            out_ = in_ = -1;
            return 0;
        }
        if (got < 0) throw WriteFailed{errno};
        if (got == 0) throw std::runtime_error("The chart page was cut short while it was read");
        auto left = static_cast<std::size_t>(got);
        loff_t out = toAt;
        while (left > 0) {
            const ssize_t put = ::splice(out_, nullptr, to, &out, left, 0);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) throw WriteFailed{put < 0 ? errno : EIO};
            left -= static_cast<std::size_t>(put);
        }
        return static_cast<std::size_t>(got);
    }

    std::size_t throughBuffer(int from, std::int64_t fromAt, int to, std::int64_t toAt,
                              std::size_t size) {
        buffer_.resize(kCopyBytes);
        const std::size_t part = std::min(size, buffer_.size());
        readPageAt(from, buffer_.data(), part, fromAt);
        writeAt(to, std::string_view(buffer_.data(), part), toAt);
        return part;
    }

    bool tried_ = false;
    int out_ = -1;
    int in_ = -1;
    std::size_t room_ = 0;
    std::vector<char> buffer_;
};

PageFile::PageFile() = default;

PageFile::~PageFile() {
    forget();
}

int PageFile::written(int fd) {
    const int before = std::exchange(fd_, -1);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return before;
    }
    fd_ = fd;
    mark_ = fileMarkOf(info);
    return before;
}

void PageFile::forget() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Copier& PageFile::copier() {
    if (!copier_) copier_ = std::make_unique<Copier>();
    return *copier_;
}

bool PageFile::asWritten() const {
    struct stat info {};
    return fd_ >= 0 && ::fstat(fd_, &info) == 0 && fileMarkOf(info) == mark_;
}

std::string PageFile::read(std::int64_t offset, std::size_t size) const {
    std::string bytes(size, '\0');
    const std::optional<std::size_t> got = readAt(fd_, bytes.data(), size, offset);
    if (!got || *got < size) {
        const int error = got ? EIO : errno;
        throw FileFailure(describeFailure("Cannot read the chart page", error), error);
    }
    return bytes;
}

namespace {

// A page of up to this size is put together in memory and written at once:
// each write to a file and each copy between files costs more than the
// bytes of a short chart's page.
constexpr std::size_t kPageInMemoryBytes = std::size_t{1} << 20;

// Where a page is written: into its file, stretch by stretch, or into
// memory that goes into the file with one write at the end. Writes to
// stretches that do not overlap may come from several threads at once.
class PageTarget {
public:
    PageTarget(int fd, PageFile& old, std::size_t size) : fd_(fd), old_(old) {
        if (size > kPageInMemoryBytes) {
            // A long chart's page holds none between builds.
            old.memory() = std::string();
            return;
        }
        // Every byte of it is written before it goes to the file.
        memory_ = &old.memory();
        memory_->resize(size);
    }

    void write(std::string_view bytes, std::int64_t at) {
        if (!memory_) return writeAt(fd_, bytes, at);
        std::memcpy(place(at, bytes.size()), bytes.data(), bytes.size());
    }

    // Copies a stretch of the old page.
    void copyFromOld(std::int64_t from, std::int64_t to, std::size_t size) {
        if (!memory_) return old_.copier().copy(old_.fd(), from, fd_, to, size);
        readPageAt(old_.fd(), place(to, size), size, from);
    }

    // Copies a stretch of the page written so far.
    void copyWithin(std::int64_t from, std::int64_t to, std::size_t size) {
        if (!memory_) return old_.copier().copy(fd_, from, fd_, to, size);
        std::memmove(place(to, size), place(from, size), size);
    }

    // The page in memory goes into its file.
    void finish() {
        if (memory_) writeAt(fd_, *memory_, 0);
    }

private:
    char* place(std::int64_t at, std::size_t size) {
        if (at < 0 || static_cast<std::size_t>(at) + size > memory_->size())
            throw std::logic_error("A stretch of the chart page lies outside it");
        return memory_->data() + at;
    }

    int fd_;
    PageFile& old_;
    std::string* memory_ = nullptr;
};

// Where a page's two series first stand ("[" on), and the series written a
// second time, to be copied from there.
struct Layout {
    std::array<std::optional<std::int64_t>, 2> first;
    std::vector<Copy> again;
};

// Each series' size, "[" and "]," included.
std::array<std::size_t, 2> seriesSizes(const std::vector<PointPart>& parts,
                                       std::int64_t startLine) {
    std::array<std::size_t, 2> seriesSize{3, 3};
    for (const PointPart& part : parts) {
        const std::size_t index = firstIndex(part, startLine);
        if (index >= part.leftBegins.size()) continue;
        seriesSize[0] += part.leftSize - part.leftBegins[index];
        seriesSize[1] += part.rightSize - part.rightBegins[index];
    }
    return seriesSize;
}

// The size of the page: its text and each series where it stands.
std::size_t pageSize(const std::vector<ChartPage::Segment>& segments,
                     const std::array<std::size_t, 2>& seriesSize) {
    std::size_t size = 0;
    for (const ChartPage::Segment& segment : segments)
        size += segment.kind == Kind::Text ? segment.text.size()
                                           : seriesSize[segment.kind == Kind::Left ? 0 : 1];
    return size;
}

// Writes the text of the page where it stands and works out where each
// part's series go.
Layout writeText(PageTarget& target, const std::vector<ChartPage::Segment>& segments,
                 const std::vector<PointPart>& parts, std::int64_t startLine,
                 const std::array<std::size_t, 2>& seriesSize, PlacedParts& placed) {
    Layout layout;
    std::int64_t at = 0;
    // The text between two series, written at once.
    std::string text;
    auto write = [&] {
        target.write(text, at - static_cast<std::int64_t>(text.size()));
        text.clear();
    };
    for (const ChartPage::Segment& segment : segments) {
        if (segment.kind == Kind::Text) {
            text += segment.text;
            at += static_cast<std::int64_t>(segment.text.size());
            continue;
        }
        const std::size_t k = segment.kind == Kind::Left ? 0 : 1;
        if (layout.first[k]) {
            write();
            layout.again.push_back({*layout.first[k], at, seriesSize[k]});
            at += static_cast<std::int64_t>(seriesSize[k]);
            continue;
        }
        layout.first[k] = at;
        text += "[";
        ++at;
        write();
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const PointPart& part = parts[i];
            const std::size_t index = firstIndex(part, startLine);
            if (index >= part.leftBegins.size()) continue;
            const std::size_t from = k == 0 ? part.leftBegins[index] : part.rightBegins[index];
            const std::size_t size = k == 0 ? part.leftSize : part.rightSize;
            (k == 0 ? placed.at[i].first : placed.at[i].second) =
                at - static_cast<std::int64_t>(from);
            at += static_cast<std::int64_t>(size - from);
        }
        text = "],";
        at += 2;
    }
    write();
    return layout;
}

// Formats the parts that are on no page into their places, side by side.
void formatIntoPage(PageTarget& target, const std::vector<PointPart>& parts, std::int64_t startLine,
                    const Layout& layout, const PlacedParts& placed, unsigned mostThreads,
                    LogBytes* done) {
    std::vector<std::size_t> toFormat;
    std::size_t formatBytes = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].onPage || firstIndex(parts[i], startLine) >= parts[i].leftBegins.size())
            continue;
        toFormat.push_back(i);
        formatBytes += parts[i].lines.size();
    }
    std::vector<Formatted> outcomes(toFormat.size());
    sideBySide(toFormat.size(), threadsFor(formatBytes, mostThreads), [&](std::size_t k) {
        const std::size_t i = toFormat[k];
        const PointPart& part = parts[i];
        const std::size_t index = firstIndex(part, startLine);
        // A chunk goes where it stands on the page, less what lies before
        // the window.
        auto sinkOf = [&target](bool occurs, std::int64_t base, std::size_t from) {
            return [&target, occurs, base, from](std::string_view chunk, std::size_t chunkAt) {
                if (!occurs || chunkAt + chunk.size() <= from) return;
                const std::size_t skip = from > chunkAt ? from - chunkAt : 0;
                target.write(chunk.substr(skip), base + static_cast<std::int64_t>(chunkAt + skip));
            };
        };
        const PointSinks sinks{sinkOf(layout.first[0].has_value(), placed.at[i].first,
                                      beginOf(part.leftBegins, part.leftSize, index)),
                               sinkOf(layout.first[1].has_value(), placed.at[i].second,
                                      beginOf(part.rightBegins, part.rightSize, index))};
        outcomes[k] = formatLines(part, sinks, done);
    });
    throwFirst(outcomes);
}

}  // namespace

int writePage(int fd, const std::vector<ChartPage::Segment>& segments,
              const std::vector<PointPart>& parts, std::int64_t startLine, PageFile& old,
              unsigned mostThreads, LogBytes* done, PlacedParts& placed) {
    placed.at.assign(parts.size(), {0, 0});
    try {
        const std::array<std::size_t, 2> seriesSize = seriesSizes(parts, startLine);
        PageTarget target(fd, old, pageSize(segments, seriesSize));
        const Layout layout = writeText(target, segments, parts, startLine, seriesSize, placed);
        // The points on the old page are copied from it.
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const PointPart& part = parts[i];
            const std::size_t index = firstIndex(part, startLine);
            if (!part.onPage || index >= part.leftBegins.size()) continue;
            if (layout.first[0]) {
                const std::size_t from = part.leftBegins[index];
                target.copyFromOld(part.leftAt + static_cast<std::int64_t>(from),
                                   placed.at[i].first + static_cast<std::int64_t>(from),
                                   part.leftSize - from);
            }
            if (layout.first[1]) {
                const std::size_t from = part.rightBegins[index];
                target.copyFromOld(part.rightAt + static_cast<std::int64_t>(from),
                                   placed.at[i].second + static_cast<std::int64_t>(from),
                                   part.rightSize - from);
            }
        }
        formatIntoPage(target, parts, startLine, layout, placed, mostThreads, done);
        for (const Copy& copy : layout.again) target.copyWithin(copy.from, copy.to, copy.size);
        target.finish();
        placed.onPage = layout.first[0] && layout.first[1];
    } catch (const WriteFailed& failed) {
        return failed.error;
    }
    return 0;
}

void placeParts(std::vector<PointPart>& parts, std::int64_t startLine, const PlacedParts& placed) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
        PointPart& part = parts[i];
        part.leftAt = placed.at[i].first;
        part.rightAt = placed.at[i].second;
        part.onPage = placed.onPage;
        part.lines = {};
    }
    if (!parts.empty() && parts.front().firstLine < startLine) parts.front().dropBefore(startLine);
    // A part of a few lines, as after a reading, joins the one before it, so
    // that readings do not pile parts up.
    constexpr std::size_t kJoinedLines = std::size_t{1} << 16;
    for (std::size_t i = 1; i < parts.size();) {
        if (parts[i].leftBegins.size() <= kJoinedLines && parts[i - 1].takeOn(parts[i])) {
            parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

}  // namespace corvalis::chart
