#include "chart/detail/LastPage.h"

#include <algorithm>
#include <utility>

namespace corvalis::chart {

namespace {

const PointPart* partOf(const std::vector<PointPart>& parts, std::int64_t line) {
    for (const PointPart& part : parts)
        if (line >= part.firstLine && line < part.endLine()) return &part;
    return nullptr;
}

// Where a line's points begin in one series of its part, and where the next
// line's do.
std::pair<std::size_t, std::size_t> pointsAt(const std::vector<std::uint32_t>& begins,
                                             std::size_t size, std::size_t index) {
    return {begins[index], index + 1 < begins.size() ? begins[index + 1] : size};
}

// The points of the lines [from, to) of each series, as the page holds them.
void addedText(const std::vector<PointPart>& parts, std::int64_t from, std::int64_t to,
               const ReadPage& readPage, ChartPageChange& change) {
    for (const PointPart& part : parts) {
        if (part.endLine() <= from || part.firstLine >= to) continue;
        const auto index =
            static_cast<std::size_t>(std::max(from, part.firstLine) - part.firstLine);
        const std::size_t left = part.leftBegins[index];
        const std::size_t right = part.rightBegins[index];
        change.left.added.append(
            readPage(part.leftAt + static_cast<std::int64_t>(left), part.leftSize - left));
        change.right.added.append(
            readPage(part.rightAt + static_cast<std::int64_t>(right), part.rightSize - right));
    }
}

}  // namespace

void LastPage::buildStarts(const std::vector<PointPart>& parts) {
    comparable_ = std::exchange(known_, false);
    first_.clear();
    if (!comparable_) return;
    auto pointsOf = [&](std::int64_t line) {
        const PointPart* part = partOf(parts, line);
        if (!part) return LinePoints{};
        const auto index = static_cast<std::size_t>(line - part->firstLine);
        const auto [leftFrom, leftTo] = pointsAt(part->leftBegins, part->leftSize, index);
        const auto [rightFrom, rightTo] = pointsAt(part->rightBegins, part->rightSize, index);
        return LinePoints{leftTo > leftFrom, rightTo > rightFrom};
    };
    for (std::int64_t line = start_; line < std::min(end_, start_ + kMostLines); ++line)
        first_.push_back(pointsOf(line));
    if (end_ > start_) last_ = pointsOf(end_ - 1);
}

ChartPageChange LastPage::pageWritten(const std::vector<PointPart>& parts, std::int64_t startLine,
                                      bool keptLines, std::string frame, bool hook,
                                      const ReadPage& readPage) {
    ChartPageChange change;
    change.build = ++builds_;
    const std::int64_t end =
        parts.empty() ? startLine : std::max(parts.back().endLine(), startLine);
    // The last page's last line is read anew: its points go, and come back
    // with the lines after it.
    const bool wasEmpty = end_ <= start_;
    const std::int64_t from = wasEmpty ? startLine : end_ - 1;
    bool inPlace =
        std::exchange(comparable_, false) && hook && frame == frame_ && end - from <= kMostLines;
    if (!wasEmpty)
        inPlace = inPlace && keptLines && startLine >= start_ && startLine <= from && end >= from &&
                  startLine - start_ <= static_cast<std::int64_t>(first_.size());
    if (inPlace) {
        change.inPlace = true;
        if (!wasEmpty) {
            for (std::int64_t line = start_; line < startLine; ++line) {
                const LinePoints& dropped = first_[static_cast<std::size_t>(line - start_)];
                change.left.dropped += dropped.left ? 1 : 0;
                change.right.dropped += dropped.right ? 1 : 0;
            }
            change.left.cut = last_.left ? 1 : 0;
            change.right.cut = last_.right ? 1 : 0;
        }
        addedText(parts, from, end, readPage, change);
    }
    known_ = true;
    start_ = startLine;
    end_ = end;
    frame_ = std::move(frame);
    first_.clear();
    return change;
}

}  // namespace corvalis::chart
