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
    cpu_set_t* set = CPU_ALLOC(kMostCores);
    if (set != nullptr) {
        const std::size_t size = CPU_ALLOC_SIZE(kMostCores);
        CPU_ZERO_S(size, set);
        const int count = ::sched_getaffinity(0, size, set) == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

void sideBySide(std::size_t count, std::size_t threads,
                const std::function<void(std::size_t)>& work) {
    std::vector<std::exception_ptr> failures(count);
    auto run = [&](std::size_t k) {
        try {
            work(k);
        } catch (...) {
            failures[k] = std::current_exception();
        }
    };
    {
        // A thread that cannot be started leaves its work to this thread.
        std::vector<std::thread> started;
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
    left->cutTo(leftBegins[keep]);
    right->cutTo(rightBegins[keep]);
    leftBegins.resize(keep);
    rightBegins.resize(keep);
}

Formatted formatLines(PointPart& part, std::string_view lines, std::int64_t line, LogBytes* done) {
    Formatted result;
    try {
        const char* p = lines.data();
        const char* const end = p + lines.size();
        const char* given = p;  // the log's bytes before it are given back
        PointHead head;
        std::string_view fields[3];
        for (; p != end; ++line) {
            if (done != nullptr && static_cast<std::size_t>(p - given) >= kGiveBackBytes) {
                done->giveBack({given, static_cast<std::size_t>(p - given)});
                given = p;
            }
            PointLine point;
            bool plain = readPlainPointLine(p, end, point);
            if (!plain) {
                LineCursor cursor(std::string_view(p, static_cast<std::size_t>(end - p)));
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
            p = point.next;
            part.leftBegins.push_back(static_cast<std::uint32_t>(part.left->size()));
            part.rightBegins.push_back(static_cast<std::uint32_t>(part.right->size()));
            head.set(stampValue(point, plain));
            if (point.temperatureSeparator != kNoPoint)
                part.left->addPoint(head, point.temperature, point.temperatureSeparator);
            if (point.voltsSeparator != kNoPoint)
                part.right->addPoint(head, point.volts, point.voltsSeparator);
        }
        part.left->releaseRoom();
        part.right->releaseRoom();
    } catch (...) {
        result.failure = std::current_exception();
    }
    return result;
}

void throwFirst(const std::vector<Formatted>& outcomes) {
    for (const Formatted& outcome : outcomes) {
        if (outcome.failure) std::rethrow_exception(outcome.failure);
        if (outcome.refusedLine >= 0)
            throw std::runtime_error(lineNumberText(outcome.refusedLine) +
                                     " of the data log has fewer than three fields");
    }
}

std::string_view lineBytes(const LineStarts& starts, std::string_view log, std::int64_t first,
                           std::int64_t last) {
    const std::size_t from = starts[static_cast<std::size_t>(first)];
    const std::size_t to = static_cast<std::size_t>(last) < starts.size()
                               ? starts[static_cast<std::size_t>(last)]
                               : log.size();
    return log.substr(from, to - from);
}

std::vector<PointPart> formatNewParts(const LineStarts& starts, std::string_view log,
                                      std::int64_t first, std::int64_t last, unsigned mostThreads,
                                      LogBytes* done) {
    const std::string_view all = lineBytes(starts, log, first, last);
    const auto threadCount = std::max<std::size_t>(
        1, std::min<std::size_t>({all.size() / kPartBytes, mostThreads, usableCores()}));
    const std::size_t count = std::max(threadCount, all.size() / kMostPartBytes + 1);
    std::vector<std::int64_t> cuts{first};
    for (std::size_t k = 1; k < count; ++k) {
        const std::size_t at = starts[static_cast<std::size_t>(first)] + all.size() / count * k;
        auto line = static_cast<std::int64_t>(std::lower_bound(starts.begin(), starts.end(), at) -
                                              starts.begin());
        if (line > cuts.back() && line < last) cuts.push_back(line);
    }
    cuts.push_back(last);

    std::vector<PointPart> parts(cuts.size() - 1);
    std::vector<std::string_view> bytes(parts.size());
    for (std::size_t k = 0; k < parts.size(); ++k) {
        bytes[k] = lineBytes(starts, log, cuts[k], cuts[k + 1]);
        const auto lines = static_cast<std::size_t>(cuts[k + 1] - cuts[k]);
        parts[k].firstLine = cuts[k];
        parts[k].left.emplace(pointBound(bytes[k].size(), lines));
        parts[k].right.emplace(pointBound(bytes[k].size(), lines));
        parts[k].leftBegins.reserve(lines);
        parts[k].rightBegins.reserve(lines);
    }
    std::vector<Formatted> outcomes(parts.size());
    sideBySide(parts.size(), threadCount, [&](std::size_t k) {
        // Formatted here and moved back at the end: the parts lie side by
        // side, and the series' ends, changed for every line, would share
        // their cache lines with the other threads'.
        PointPart part = std::move(parts[k]);
        outcomes[k] = formatLines(part, bytes[k], part.firstLine, done);
        parts[k] = std::move(part);
    });
    throwFirst(outcomes);
    return parts;
}

}  // namespace corvalis::chart
