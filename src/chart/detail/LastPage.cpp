/*
 * Works out how a newly written page differs from the one before it: points dropped at the front,
 * a last point cut, and text added at the end. buildStarts has to run before a build, while the
 * parts still describe the last page, and pageWritten after it. In between, known_ is handed over
 * to comparable_, so a build that stops halfway leaves nothing to compare with, and the next
 * change is not in place.
 */
#include "chart/detail/LastPage.h"

#include <algorithm>
#include <utility>

namespace corvalis::chart {

namespace {

// For each of the part's lines [from, to), whether it has a point in the
// series: one begins where the next line's points do not.
void eachHasPoint(const PointBegins& begins, std::size_t size, std::size_t from, std::size_t to,
                  const std::function<void(std::size_t index, bool point)>& visit) {
    if (from >= to) return;
    std::size_t before = 0;
    begins.each(from, std::min(to + 1, begins.size()), [&](std::size_t index, std::size_t begin) {
        if (index > from) visit(index - 1, begin > before);
        before = begin;
    });
    // The part's last line has no next begin, so the size of the points closes it: begins 0, 20,
    // 20 with size 35 give a point, none, and a point.
    if (to == begins.size()) visit(to - 1, size > before);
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
        // Each part is read through to its end; to only rules out whole parts, so it must not fall
        // inside one.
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
    // The lines without a part have no points.
    const std::int64_t firstEnd = std::min(end_, start_ + kMostLines);
    if (firstEnd > start_) first_.resize(static_cast<std::size_t>(firstEnd - start_));
    last_ = {};
    auto note = [&](std::int64_t from, std::int64_t to, bool left, auto into) {
        for (const PointPart& part : parts) {
            const std::int64_t a = std::max(from, part.firstLine);
            const std::int64_t b = std::min(to, part.endLine());
            if (a >= b) continue;
            eachHasPoint(
                left ? part.leftBegins : part.rightBegins, left ? part.leftSize : part.rightSize,
                static_cast<std::size_t>(a - part.firstLine),
                static_cast<std::size_t>(b - part.firstLine), [&](std::size_t index, bool point) {
                    into(part.firstLine + static_cast<std::int64_t>(index)) = point;
                });
        }
    };
    for (bool left : {true, false}) {
        note(start_, firstEnd, left, [&](std::int64_t line) -> bool& {
            LinePoints& points = first_[static_cast<std::size_t>(line - start_)];
            return left ? points.left : points.right;
        });
        // Noted apart from first_, which stops after kMostLines lines and may not reach the last
        // one.
        if (end_ > start_)
            note(end_ - 1, end_, left,
                 [&](std::int64_t) -> bool& { return left ? last_.left : last_.right; });
    }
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
    // The exchange stands first so that it runs even when hook or the frame rules the change out.
    bool inPlace =
        std::exchange(comparable_, false) && hook && frame == frame_ && end - from <= kMostLines;
    // A startLine past from would count the last line both as dropped and as cut, and first_ must
    // cover the dropped lines, as they index it below.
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
    // Done for a page that is loaded whole too, since the next change is measured against it. The
    // points are noted by the next buildStarts.
    known_ = true;
    start_ = startLine;
    end_ = end;
    frame_ = std::move(frame);
    first_.clear();
    return change;
}

}  // namespace corvalis::chart
