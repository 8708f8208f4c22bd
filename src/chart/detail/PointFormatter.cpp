/*
 * Turns log lines into points in two passes over the same bytes. formatNewParts cuts a range of
 * lines into parts and has sideBySide measure them, which notes where each line's points begin and
 * how long both series get. The formatLines that takes sinks later formats those lines again and
 * hands the text on in chunks, whose total must match the measured sizes. Both passes share
 * formatInto, which returns refusals and failures as values, so that throwFirst can raise the
 * earliest in line order once the threads have ended. cutTo, dropBefore and takeOn trim and join
 * measured parts by their numbers alone.
 */
#include "chart/detail/PointFormatter.h"

#include <sched.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "chart/detail/FastLogLine.h"
#include "chart/detail/LogLine.h"

namespace corvalis::chart {

unsigned usableCores() {
    // A set wide enough for any machine the system supports; the call says
    // which of them the process may use.
    constexpr std::size_t kMostCores = 4096;
    // A plain cpu_set_t ends at 1024 processors, and the kernel refuses a mask smaller than its
    // own, so the set is allocated and its size goes into each call.
    cpu_set_t* set = CPU_ALLOC(kMostCores);
    if (set != nullptr) {
        const std::size_t size = CPU_ALLOC_SIZE(kMostCores);
        CPU_ZERO_S(size, set);
        const int count = ::sched_getaffinity(0, size, set) == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    // Reached when the set could not be allocated or the call failed. hardware_concurrency may
    // return 0 when it cannot tell, hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

void sideBySide(std::size_t count, std::size_t threads,
                const std::function<void(std::size_t)>& work) {
    // One slot for each piece of work: threads store failures without a lock, and the lowest index
    // is rethrown, whichever failed first in time.
    std::vector<std::exception_ptr> failures(count);
    auto run = [&](std::size_t k) {
        // An exception leaving a thread's function would end the process, so it is kept until all
        // threads are joined.
        try {
            work(k);
        } catch (...) {
            failures[k] = std::current_exception();
        }
    };
    {
        // A thread that cannot be started leaves its work to this thread.
        std::vector<std::thread> started;
        // 0 is listed even when count is 0; the check against count in the loop below keeps it
        // from running then.
        std::vector<std::size_t> here{0};
        // Room first: once a thread runs, nothing here may throw.
        started.reserve(count);
        here.reserve(count);
        for (std::size_t k = 1; k < count; ++k) {
            if (k >= threads) {
                here.push_back(k);
                continue;
            }
            try {
                started.emplace_back(run, k);
            } catch (const std::system_error&) {
                here.push_back(k);
            }
        }
        // This thread's share comes after the starts, so that it overlaps with theirs. With count
        // 5 and threads 3, threads take 1 and 2 while 0, 3 and 4 run here.
        for (std::size_t k : here)
            if (k < count) run(k);
        for (std::thread& thread : started) thread.join();
    }
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

void PointPart::cutTo(std::int64_t line) {
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(line - firstLine, 0));
    if (keep >= leftBegins.size()) return;
    leftSize = leftBegins[keep];
    rightSize = rightBegins[keep];
    leftBegins.resize(keep);
    rightBegins.resize(keep);
}

void PointPart::dropBefore(std::int64_t line) {
    // A line before firstLine wraps to a huge count and changes nothing, as does one past
    // endLine(). endLine() itself empties the part.
    const auto drop = static_cast<std::size_t>(line - firstLine);
    if (drop == 0 || drop > leftBegins.size()) return;
    // Begins count from the part's own start, so what is dropped comes off them and off the size
    // and is added to the place on the page. Begins 0, 40, 75 with size 110 become 0, 35 with size
    // 70 when one line goes, and leftAt grows by 40.
    const std::size_t left = drop < leftBegins.size() ? leftBegins[drop] : leftSize;
    const std::size_t right = drop < rightBegins.size() ? rightBegins[drop] : rightSize;
    leftBegins.dropFront(drop);
    rightBegins.dropFront(drop);
    leftBegins.lower(left);
    rightBegins.lower(right);
    leftSize -= left;
    rightSize -= right;
    leftAt += static_cast<std::int64_t>(left);
    rightAt += static_cast<std::int64_t>(right);
    firstLine = line;
}

bool PointPart::takeOn(PointPart& next) {
    // The parts must touch in the lines and in both series, since one start and one size can only
    // describe an unbroken stretch. next keeps its own numbers.
    if (!onPage || !next.onPage || next.firstLine != endLine() ||
        next.leftAt != leftAt + static_cast<std::int64_t>(leftSize) ||
        next.rightAt != rightAt + static_cast<std::int64_t>(rightSize))
        return false;
    // The begins are shifted by the size this part had before, so the sizes may grow only after
    // both loops. With leftSize 70, begins 0 and 35 become 70 and 105.
    next.leftBegins.each(0, next.leftBegins.size(), [this](std::size_t, std::size_t begin) {
        leftBegins.push_back(begin + leftSize);
    });
    next.rightBegins.each(0, next.rightBegins.size(), [this](std::size_t, std::size_t begin) {
        rightBegins.push_back(begin + rightSize);
    });
    leftSize += next.leftSize;
    rightSize += next.rightSize;
    return true;
}

namespace {

// Formats the lines into measured, or, without it, to the sinks, where they
// must come to the sizes measured.
Formatted formatInto(PointPart* measured, std::size_t leftSize, std::size_t rightSize,
                     std::string_view lines, std::int64_t line, const PointSinks* sinks,
                     LogBytes* done) {
    Formatted result;
    try {
        // A buffer no larger than the points can take: a reading adds a line.
        const std::size_t room =
            std::min(sinks != nullptr ? kChunkBytes : kMeasureBytes, pointBound(lines.size(), 1));
        // For a single line of 100 bytes the room is 100 + 2 * 40 = 180 bytes rather than a full
        // chunk.
        Series left(room);
        Series right(room);
        // The bytes of each series handed on before what the buffers hold.
        std::size_t leftDone = 0;
        std::size_t rightDone = 0;
        // While measuring, the text is dropped and only its length counts. A sink gets a view into
        // the buffer, which later points overwrite, so it must be done with the view when it
        // returns.
        auto handOn = [&] {
            if (sinks != nullptr) {
                if (left.size() > 0) sinks->left(left.text(), leftDone);
                if (right.size() > 0) sinks->right(right.text(), rightDone);
            }
            leftDone += left.size();
            rightDone += right.size();
            left.clear();
            right.clear();
        };
        const char* p = lines.data();
        const char* const end = p + lines.size();
        const char* given = p;  // the log's bytes before it are given back
        PointHead head;
        std::string_view fields[3];
        for (; p != end; ++line) {
            // The bytes before p are already in the buffers as points, so nothing here reads them
            // again. Those since the last give back are left alone at the end.
            if (done != nullptr && static_cast<std::size_t>(p - given) >= kGiveBackBytes) {
                done->giveBack({given, static_cast<std::size_t>(p - given)});
                given = p;
            }
            PointLine point;
            bool plain = readPlainPointLine(p, end, point);
            if (!plain) {
                LineCursor cursor(std::string_view(p, static_cast<std::size_t>(end - p)));
                // A refused line ends the run with begins for the lines before it but no sizes, so
                // the part cannot be used; formatNewParts throws instead of returning it.
                if (splitFields(cursor.next(), fields, 3, false) < 3) {
                    result.refusedLine = line;
                    return result;
                }
                point = {fields[0],
                         fields[1],
                         fields[2],
                         chartValueSeparator(fields[1]).value_or(kNoPoint),
                         chartValueSeparator(fields[2]).value_or(kNoPoint),
                         cursor.rest().data(),
                         0};
            }
            // The length of the whole line bounds its point in either series: 60 bytes can make at
            // most 60 + 40 = 100.
            const std::size_t bound = pointBound(static_cast<std::size_t>(point.next - p), 0);
            p = point.next;
            // makeRoom replaces a buffer without keeping its text, so both are handed on first. It
            // allocates only for a line that even an empty buffer cannot take.
            if (left.room() < bound || right.room() < bound) {
                handOn();
                left.makeRoom(bound);
                right.makeRoom(bound);
            }
            // Noted before the points are added: with 16000 bytes handed on and 300 in the buffer,
            // the line begins at 16300.
            if (measured != nullptr) {
                measured->leftBegins.push_back(leftDone + left.size());
                measured->rightBegins.push_back(rightDone + right.size());
            }
            head.set(stampValue(point, plain));
            // A value without a point adds no text, but its line still has a begin, the same as
            // where the next line's points start, so begins stay one for each line.
            if (point.temperatureSeparator != kNoPoint)
                left.addPoint(head, point.temperature, point.temperatureSeparator);
            if (point.voltsSeparator != kNoPoint)
                right.addPoint(head, point.volts, point.voltsSeparator);
        }
        // Only after this last chunk do the counts cover the whole series.
        handOn();
        if (measured != nullptr) {
            measured->leftSize = leftDone;
            measured->rightSize = rightDone;
        } else if (leftDone != leftSize || rightDone != rightSize) {
            throw std::logic_error("the points came out of another size than measured");
        }
    } catch (...) {
        // Failures thrown by a sink end up here too, not only those of formatting.
        result.failure = std::current_exception();
    }
    return result;
}

}  // namespace

// Begins are appended while sizes are counted from 0, so part must come without begins.
Formatted formatLines(PointPart& part, std::string_view lines, std::int64_t line) {
    return formatInto(&part, 0, 0, lines, line, nullptr, nullptr);
}

Formatted formatLines(const PointPart& part, const PointSinks& sinks, LogBytes* done) {
    return formatInto(nullptr, part.leftSize, part.rightSize, part.lines, part.firstLine, &sinks,
                      done);
}

void throwFirst(const std::vector<Formatted>& outcomes) {
    for (const Formatted& outcome : outcomes) {
        if (outcome.failure) std::rethrow_exception(outcome.failure);
        if (outcome.refusedLine >= 0)
            throw std::runtime_error(lineNumberText(outcome.refusedLine) +
                                     " of the data log has fewer than three fields");
    }
}

// first must be a line that starts holds; last may be one past the final line. With starts 0, 20,
// 45 and a log of 60 bytes, lines [1, 3) are bytes 20 to 60.
std::string_view lineBytes(const LineStarts& starts, std::string_view log, std::int64_t first,
                           std::int64_t last) {
    const std::size_t from = starts[static_cast<std::size_t>(first)];
    const std::size_t to = static_cast<std::size_t>(last) < starts.size()
                               ? starts[static_cast<std::size_t>(last)]
                               : log.size();
    return log.substr(from, to - from);
}

// 5 MiB in parts of 1 MiB, with 8 threads allowed and 4 processors, gives 4. Less than one part,
// or mostThreads 0, still gives 1.
std::size_t threadsFor(std::size_t bytes, unsigned mostThreads, std::size_t partBytes) {
    return std::max<std::size_t>(
        1, std::min<std::size_t>({bytes / partBytes, mostThreads, usableCores()}));
}

std::vector<PointPart> formatNewParts(const LineStarts& starts, std::string_view log,
                                      std::int64_t first, std::int64_t last, unsigned mostThreads) {
    const std::string_view all = lineBytes(starts, log, first, last);
    const std::size_t threadCount = threadsFor(all.size(), mostThreads);
    // 1 GiB on 4 threads makes 1024 / 256 + 1 = 5 parts, the fifth run on the calling thread.
    const std::size_t count = std::max(threadCount, all.size() / kMostPartBytes + 1);
    std::vector<std::int64_t> cuts{first};
    for (std::size_t k = 1; k < count; ++k) {
        const std::size_t at = starts[static_cast<std::size_t>(first)] + all.size() / count * k;
        const auto line = static_cast<std::int64_t>(starts.lowerBound(at));
        // Each cut moves up to the next line start. A line longer than a share would give the same
        // cut twice, and starts may run on past last, so both are skipped and fewer parts come
        // out.
        if (line > cuts.back() && line < last) cuts.push_back(line);
    }
    cuts.push_back(last);

    std::vector<PointPart> parts(cuts.size() - 1);
    for (std::size_t k = 0; k < parts.size(); ++k) {
        // A view, read again when the part is written to a page, so the log's bytes must stay in
        // place until then.
        parts[k].lines = lineBytes(starts, log, cuts[k], cuts[k + 1]);
        const auto lines = static_cast<std::size_t>(cuts[k + 1] - cuts[k]);
        parts[k].firstLine = cuts[k];
        parts[k].leftBegins.reserve(lines);
        parts[k].rightBegins.reserve(lines);
    }
    std::vector<Formatted> outcomes(parts.size());
    sideBySide(parts.size(), threadCount, [&](std::size_t k) {
        // Measured here and moved back at the end: the parts lie side by
        // side, and their arrays' ends, changed for every line, would share
        // their cache lines with the other threads'.
        PointPart part = std::move(parts[k]);
        outcomes[k] = formatLines(part, part.lines, part.firstLine);
        parts[k] = std::move(part);
    });
    throwFirst(outcomes);
    return parts;
}

}  // namespace corvalis::chart
