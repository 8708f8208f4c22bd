/*
 * Works out clock times and the date in a point's head. PointHead's constructor lays down the
 * fixed prefix once, and setDay rewrites what follows it whenever set() meets a new day.
 */
#include "chart/detail/PointText.h"

#include <charconv>

namespace corvalis::chart {

namespace {

void appendTwoDigits(std::string& out, std::int64_t value) {
    out.push_back(static_cast<char>('0' + value / 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

}  // namespace

std::string clockText(std::int64_t now, std::int64_t minutes) {
    // Both are reduced to within a day before they are added, so extreme values cannot overflow.
    // 86390 (23:59:50) plus 1 minute is 86450, which wraps to 50, 00:00:50.
    std::int64_t second =
        floorMod(floorMod(now, kSecondsPerDay) + floorMod(minutes, kSecondsPerDay / 60) * 60,
                 kSecondsPerDay);
    std::string text;
    appendClock(text, second);
    return text;
}

void appendClock(std::string& out, std::int64_t secondOfDay) {
    appendTwoDigits(out, secondOfDay / 3600);
    out.push_back(':');
    appendTwoDigits(out, secondOfDay % 3600 / 60);
    out.push_back(':');
    appendTwoDigits(out, secondOfDay % 60);
}

PointHead::PointHead() {
    std::memcpy(date_, "[Date.UTC(", 10);
}

// "year,month-1,DD," after the fixed start. The calendar is worked out here
// (days to civil date, proleptic Gregorian) so that every 64-bit stamp gives
// a date, where the C library would give up.
void PointHead::setDay(std::int64_t days) {
    known_ = true;
    day_ = days;
    // Years are counted from 1 March, which puts the leap day last. Day 0 comes to era 4, year
    // 369, day 306 and shifted month 10: 1 January 1970.
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t dayOfEra = z - era * 146097;
    std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;  // March is 0
    std::int64_t day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    std::int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

    char* out = date_ + 10;
    out = std::to_chars(out, date_ + sizeof date_, year).ptr;
    *out++ = ',';
    // Date.UTC counts months from 0: January is written 0 and December 11, without padding.
    if (month - 1 >= 10) *out++ = '1';
    *out++ = static_cast<char>('0' + (month - 1) % 10);
    *out++ = ',';
    *out++ = static_cast<char>('0' + day / 10);
    *out++ = static_cast<char>('0' + day % 10);
    *out++ = ',';
    dateSize_ = static_cast<std::size_t>(out - date_);
}

}  // namespace corvalis::chart
