#include "chart/LogCsv.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "chart/detail/FastLogLine.h"
#include "chart/detail/LogLine.h"
#include "chart/detail/PointText.h"
#include "core/NumberText.h"

namespace corvalis {

namespace {

using chart::kSecondsPerDay;
constexpr std::int64_t kSecondsPerHour = 3600;
// 0000-01-01T00:00:00 and 9999-12-31T23:59:59, as the log counts.
constexpr std::int64_t kFirstStamp = -62'167'219'200;
constexpr std::int64_t kLastStamp = 253'402'300'799;

void appendDigits(std::string& out, std::int64_t value, int width) {
    std::array<char, 8> digits{};
    for (int i = width - 1; i >= 0; --i) {
        digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(digits.data(), static_cast<std::size_t>(width));
}

std::string offsetText(std::int64_t offset) {
    std::string out(1, offset < 0 ? '-' : '+');
    const std::int64_t minutes = (offset < 0 ? -offset : offset) / 60;
    appendDigits(out, minutes / 60, 2);
    out += ':';
    appendDigits(out, minutes % 60, 2);
    return out;
}

// A value as a number with a point, or nothing for one that is no number.
void appendValue(std::string& out, std::string_view text) {
    const auto separator = chart::chartValueSeparator(text);
    if (!separator) return;
    const std::size_t at = out.size();
    out += text;
    if (*separator < text.size()) out[at + *separator] = '.';
}

}  // namespace

CsvRows::CsvRows(DayRange days, UtcOffset utcOffset)
    : days_(days), utcOffset_(std::move(utcOffset)) {}

void CsvRows::appendTime(std::string& out, std::int64_t stamp, std::int64_t day) {
    if (day != day_) {
        const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(day))};
        date_.clear();
        appendDigits(date_, static_cast<int>(date.year()), 4);
        date_ += '-';
        appendDigits(date_, static_cast<unsigned>(date.month()), 2);
        date_ += '-';
        appendDigits(date_, static_cast<unsigned>(date.day()), 2);
        date_ += 'T';
        day_ = day;
    }
    out += date_;
    chart::appendClock(out, stamp - day * kSecondsPerDay);

    // The offset changes only where summer time begins or ends: an hour with
    // one offset at its first and last second has it throughout.
    const std::int64_t hour = chart::floorDiv(stamp, kSecondsPerHour);
    if (hour != hour_) {
        const LocalOffsets first = utcOffset_(hour * kSecondsPerHour);
        const LocalOffsets last = utcOffset_(hour * kSecondsPerHour + kSecondsPerHour - 1);
        const bool steady = first == last && first.first == first.last;
        hourOffset_ = steady ? std::optional(offsetText(first.first)) : std::nullopt;
        hour_ = hour;
    }
    const bool back = lastStamp_ && stamp < *lastStamp_;
    lastStamp_ = stamp;
    if (hourOffset_) {
        wentBack_ = false;
        out += *hourOffset_;
        return;
    }
    const LocalOffsets offsets = utcOffset_(stamp);
    if (offsets.first == offsets.last) {
        wentBack_ = false;
    } else if (back) {
        // The clock was put back: from here on the hour's second time round.
        wentBack_ = true;
    }
    out += offsetText(wentBack_ ? offsets.last : offsets.first);
}

bool CsvRows::append(std::string& out, std::string_view line) {
    std::array<std::string_view, 4> fields{};
    const std::size_t count = chart::splitFields(line, fields.data(), fields.size(), false);
    if (count == 0) return false;
    const auto stamp = parseWholeNumber(fields[0]);
    if (!stamp || *stamp < kFirstStamp || *stamp > kLastStamp) return false;
    const std::int64_t day = chart::floorDiv(*stamp, kSecondsPerDay);
    if ((days_.from && day < *days_.from) || (days_.to && day > *days_.to)) return false;
    appendTime(out, *stamp, day);
    for (std::size_t i = 1; i < fields.size(); ++i) {
        out += ',';
        if (i < count) appendValue(out, fields[i]);
    }
    out += "\r\n";
    return true;
}

LogCsv::LogCsv(const std::string& logFile, DayRange days, CsvRows::UtcOffset utcOffset,
               std::size_t block)
    : log_(RegularFile::open(logFile, O_RDONLY)),
      blockSize_(block),
      part_(block / 2),
      rows_(days, std::move(utcOffset)) {
    block_.reserve(block);
    if (!log_.isOpen()) {
        if (log_.error() != ENOENT) throw std::runtime_error(log_.failure("The data log"));
        done_ = true;
        return;
    }
    size_ = static_cast<std::uint64_t>(log_.info().st_size);
}

bool LogCsv::fill() {
    if (offset_ >= size_) return false;
    block_.erase(0, from_);
    from_ = 0;
    if (block_.size() == blockSize_) {
        // No line end in a whole block: the rest of that line is left out.
        block_.clear();
        skipping_ = true;
    }
    const std::size_t kept = block_.size();
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(blockSize_ - kept, size_ - offset_));
    block_.resize(kept + want);
    const auto got =
        readAt(log_.fd(), block_.data() + kept, want, static_cast<std::int64_t>(offset_));
    if (!got)
        throw std::runtime_error("Cannot read the data log: " + std::string(std::strerror(errno)));
    block_.resize(kept + *got);
    offset_ += *got;
    // Cut short meanwhile: what is there is read.
    if (*got < want) size_ = offset_;
    return *got > 0;
}

bool LogCsv::next(std::string& out) {
    out.clear();
    if (!headerGiven_) {
        out += header;
        headerGiven_ = true;
    }
    // One read a part: the server makes the parts on the thread that serves
    // every connection, and days that leave out most of a long log must not
    // keep it from them for the whole log.
    bool read = false;
    while (!done_ && out.size() < part_) {
        const std::string_view rest = std::string_view(block_).substr(from_);
        // Only whole lines: the last one may go on in the next block. A CR
        // LF that the edge of a block splits leaves an empty line behind its
        // CR, and an empty line gives no row.
        const auto lastEnd = rest.find_last_of("\r\n");
        if (lastEnd == std::string_view::npos) {
            if (read) break;
            read = true;
            if (!fill()) done_ = true;
            continue;
        }
        const char* line = rest.data();
        const char* const end = line + lastEnd + 1;
        if (skipping_) {
            line = chart::pastLineEnd(chart::lineEndFrom(line, end), end);
            skipping_ = false;
        }
        while (line != end && out.size() < part_) {
            const char* const lineEnd = chart::lineEndFrom(line, end);
            rows_.append(out, {line, static_cast<std::size_t>(lineEnd - line)});
            line = chart::pastLineEnd(lineEnd, end);
        }
        from_ = static_cast<std::size_t>(line - block_.data());
    }
    return !done_ || !out.empty();
}

}  // namespace corvalis
