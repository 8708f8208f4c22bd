#include "chart/detail/PageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

// The most bytes a copy from file to file goes through at once.
constexpr std::size_t kCopyBytes = std::size_t{256} << 10;

// Copies size bytes from one file to another, or within one, through the
// buffer: the kernel's own copy (copy_file_range) takes half as long again
// where the bytes do not keep their place within a memory page, as the
// points of a page do when the series before them grew.
void copyAt(int from, std::int64_t fromAt, int to, std::int64_t toAt, std::size_t size,
            std::vector<char>& buffer) {
    buffer.resize(kCopyBytes);
    while (size > 0) {
        const std::optional<std::size_t> got =
            readAt(from, buffer.data(), std::min(size, buffer.size()), fromAt);
        if (!got) throw WriteFailed{errno};
        if (*got == 0) throw std::runtime_error("The chart page was cut short while it was read");
        writeAt(to, std::string_view(buffer.data(), *got), toAt);
        fromAt += static_cast<std::int64_t>(*got);
        toAt += static_cast<std::int64_t>(*got);
        size -= *got;
    }
}

// A stretch of one file to copy to another.
struct Copy {
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::size_t size = 0;
};

// The threads a large copy goes on: more of them only wait for each other
// on the new file's pages.
constexpr std::size_t kCopyThreads = 2;
constexpr std::size_t kCopyPartBytes = std::size_t{4} << 20;

// Copies the stretches, cut into parts of about the same size that are
// copied side by side.
void copySideBySide(int from, int to, const std::vector<Copy>& copies) {
    std::size_t total = 0;
    for (const Copy& copy : copies) total += copy.size;
    const std::size_t threads = std::clamp<std::size_t>(total / kCopyPartBytes, 1, kCopyThreads);
    const std::size_t each = total / threads + 1;
    std::vector<std::vector<Copy>> parts(threads);
    std::size_t filled = 0;
    for (Copy copy : copies) {
        while (copy.size > 0) {
            const std::size_t k = std::min(filled / each, threads - 1);
            const std::size_t take =
                k == threads - 1 ? copy.size : std::min(copy.size, each * (k + 1) - filled);
            parts[k].push_back({copy.from, copy.to, take});
            copy.from += static_cast<std::int64_t>(take);
            copy.to += static_cast<std::int64_t>(take);
            copy.size -= take;
            filled += take;
        }
    }
    sideBySide(threads, threads, [&](std::size_t k) {
        std::vector<char> buffer;
        for (const Copy& copy : parts[k]) copyAt(from, copy.from, to, copy.to, copy.size, buffer);
    });
}

// What of a part a page holds: its points from the window's first line on.
std::size_t firstIndex(const PointPart& part, std::int64_t startLine) {
    return static_cast<std::size_t>(std::max<std::int64_t>(startLine - part.firstLine, 0));
}

std::size_t beginOf(const PointBegins& begins, std::size_t size, std::size_t index) {
    return index < begins.size() ? begins[index] : size;
}

}  // namespace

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

int writePage(int fd, const std::vector<ChartPage::Segment>& segments,
              const std::vector<PointPart>& parts, std::int64_t startLine, const PageFile& old,
              unsigned mostThreads, LogBytes* done, PlacedParts& placed) {
    placed.at.assign(parts.size(), {0, 0});
    try {
        // Each series' size, "[" and "]," included, and where it first
        // stands.
        std::array<std::size_t, 2> seriesSize{3, 3};
        for (const PointPart& part : parts) {
            const std::size_t index = firstIndex(part, startLine);
            if (index >= part.leftBegins.size()) continue;
            seriesSize[0] += part.leftSize - part.leftBegins[index];
            seriesSize[1] += part.rightSize - part.rightBegins[index];
        }
        std::array<std::optional<std::int64_t>, 2> first;
        struct Again {
            std::int64_t from = 0;
            std::int64_t to = 0;
            std::size_t size = 0;
        };
        std::vector<Again> again;
        std::int64_t at = 0;
        // The text between two series, written at once.
        std::string text;
        auto writeText = [&] {
            writeAt(fd, text, at - static_cast<std::int64_t>(text.size()));
            text.clear();
        };
        for (const ChartPage::Segment& segment : segments) {
            if (segment.kind == Kind::Text) {
                text += segment.text;
                at += static_cast<std::int64_t>(segment.text.size());
                continue;
            }
            const std::size_t k = segment.kind == Kind::Left ? 0 : 1;
            if (first[k]) {
                writeText();
                again.push_back({*first[k], at, seriesSize[k]});
                at += static_cast<std::int64_t>(seriesSize[k]);
                continue;
            }
            first[k] = at;
            text += "[";
            ++at;
            writeText();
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
        writeText();

        // The points: copied from the old page, or formatted.
        std::vector<char> buffer;
        std::vector<Copy> copies;
        std::vector<std::size_t> toFormat;
        std::size_t formatBytes = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const PointPart& part = parts[i];
            const std::size_t index = firstIndex(part, startLine);
            if (index >= part.leftBegins.size()) continue;
            if (!part.onPage) {
                toFormat.push_back(i);
                formatBytes += part.lines.size();
                continue;
            }
            if (first[0]) {
                const std::size_t from = part.leftBegins[index];
                copies.push_back({part.leftAt + static_cast<std::int64_t>(from),
                                  placed.at[i].first + static_cast<std::int64_t>(from),
                                  part.leftSize - from});
            }
            if (first[1]) {
                const std::size_t from = part.rightBegins[index];
                copies.push_back({part.rightAt + static_cast<std::int64_t>(from),
                                  placed.at[i].second + static_cast<std::int64_t>(from),
                                  part.rightSize - from});
            }
        }
        copySideBySide(old.fd(), fd, copies);
        std::vector<Formatted> outcomes(toFormat.size());
        sideBySide(toFormat.size(), threadsFor(formatBytes, mostThreads), [&](std::size_t k) {
            const std::size_t i = toFormat[k];
            const PointPart& part = parts[i];
            const std::size_t index = firstIndex(part, startLine);
            // A chunk goes where it stands on the page, less what lies
            // before the window.
            auto sinkOf = [&](bool occurs, std::int64_t base, std::size_t from) {
                return [fd, occurs, base, from](std::string_view chunk, std::size_t chunkAt) {
                    if (!occurs || chunkAt + chunk.size() <= from) return;
                    const std::size_t skip = from > chunkAt ? from - chunkAt : 0;
                    writeAt(fd, chunk.substr(skip),
                            base + static_cast<std::int64_t>(chunkAt + skip));
                };
            };
            const PointSinks sinks{sinkOf(first[0].has_value(), placed.at[i].first,
                                          beginOf(part.leftBegins, part.leftSize, index)),
                                   sinkOf(first[1].has_value(), placed.at[i].second,
                                          beginOf(part.rightBegins, part.rightSize, index))};
            outcomes[k] = formatLines(part, sinks, done);
        });
        throwFirst(outcomes);

        for (const Again& copy : again) copyAt(fd, copy.from, fd, copy.to, copy.size, buffer);
        placed.onPage = first[0] && first[1];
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
