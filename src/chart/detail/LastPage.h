#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chart/detail/PointFormatter.h"
#include "core/ChartPageChange.h"

// What the last page held, to tell how the next one differs from it.
namespace corvalis::chart {

// size bytes of the page just written, at offset.
using ReadPage = std::function<std::string(std::int64_t offset, std::size_t size)>;

class LastPage {
public:
    // The most lines a change drops or adds; a page further off is loaded.
    static constexpr std::int64_t kMostLines = 4096;

    // Before a build, while the kept parts are still those of the last page:
    // notes which of its first lines and of its last line have points.
    void buildStarts(const std::vector<PointPart>& parts);

    // After a build that wrote its page, of the lines [startLine, the parts'
    // end). keptLines: the lines before the last page's last line are still
    // those it was made of. frame: the page without its points, subtitle and
    // signal strength, which a change cannot bring. hook: the page can be
    // brought up to date in place at all; the parts are on the page, which
    // readPage reads.
    [[nodiscard]] ChartPageChange pageWritten(const std::vector<PointPart>& parts,
                                              std::int64_t startLine, bool keptLines,
                                              std::string frame, bool hook,
                                              const ReadPage& readPage);

private:
    struct LinePoints {
        bool left = false;
        bool right = false;
    };

    std::uint64_t builds_ = 0;
    // Whether the fields below are those of the last page: not while a build
    // runs, nor after one that stopped.
    bool known_ = false;
    // Whether the build under way may be told as a change of the last page.
    bool comparable_ = false;
    std::int64_t start_ = 0;
    std::int64_t end_ = 0;
    std::string frame_;
    std::vector<LinePoints> first_;  // of the lines from start_ on
    LinePoints last_;                // of line end_ - 1
};

}  // namespace corvalis::chart
