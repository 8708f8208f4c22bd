#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chart/ChartPage.h"
#include "chart/detail/MappedFile.h"
#include "chart/detail/PointFormatter.h"
#include "core/FileMark.h"

// The chart page on disk: written a stretch at a time, the points the last
// page already holds copied from it instead of kept in memory.
namespace corvalis::chart {

class Copier;

// The page the last build wrote, held open so that the next build can copy
// the points it keeps from it, as long as nobody wrote to it since.
class PageFile {
public:
    PageFile();
    ~PageFile();
    PageFile(const PageFile&) = delete;
    PageFile& operator=(const PageFile&) = delete;

    // Takes the descriptor of the page just written and notes how it was
    // left; gives back the one of the page before, for the caller to close
    // (-1 for none).
    [[nodiscard]] int written(int fd);
    void forget();
    // The page is held, and has not been written to since (size and change
    // time as they were).
    [[nodiscard]] bool asWritten() const;
    [[nodiscard]] int fd() const { return fd_; }
    // size bytes of the page at offset. Throws FileFailure when they cannot
    // be read.
    [[nodiscard]] std::string read(std::int64_t offset, std::size_t size) const;
    // What copies points from one page to the next, kept from build to
    // build.
    [[nodiscard]] Copier& copier();
    // The memory a short chart's page is put together in, kept from build to
    // build as well: memory that is new to the process costs more to write
    // than the page.
    [[nodiscard]] std::string& memory() { return memory_; }

private:
    int fd_ = -1;
    FileMark mark_;
    std::unique_ptr<Copier> copier_;
    std::string memory_;
};

// Where a page write put the parts' series, for them to take on once the
// page has its name.
struct PlacedParts {
    std::vector<std::pair<std::int64_t, std::int64_t>> at;  // left and right, by part
    bool onPage = false;                                    // the page holds both series
};

// Writes the page into fd, a new file: the segments in order, each series as
// "[" + the points of the parts from startLine on + "],". A part on the old
// page is copied from it (in the kernel, file to file), one that is not is
// formatted from its lines, side by side on up to mostThreads threads, its
// points written where they go as they come; with done, the log's memory is
// given back meanwhile. A series written more than once is copied from its
// first place. A page of up to a MiB is put together the same way in the old
// page's memory() and written at once. Returns 0 or the error number of a
// write that failed; throws the failure of formatting.
[[nodiscard]] int writePage(int fd, const std::vector<ChartPage::Segment>& segments,
                            const std::vector<PointPart>& parts, std::int64_t startLine,
                            PageFile& old, unsigned mostThreads, LogBytes* done,
                            PlacedParts& placed);

// The parts as the new page holds them: from startLine on, at their places
// there, a small one taken on by the one before it.
void placeParts(std::vector<PointPart>& parts, std::int64_t startLine, const PlacedParts& placed);

}  // namespace corvalis::chart
