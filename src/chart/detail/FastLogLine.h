#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "chart/detail/LogLine.h"
#include "core/NumberText.h"
#include "core/Text.h"

// The lines of the data log as the program writes them, read a word at a
// time. Whatever these readers take, they read as the plain reader
// (LogLine) does; any other line is left to it. The functions are inline:
// they run once for every line of a log of a million.
namespace corvalis::chart {

// A value that gives no point.
constexpr std::size_t kNoPoint = std::numeric_limits<std::size_t>::max();

// The first three fields of a point line, where the values have their
// separator (as chartValueSeparator gives it, kNoPoint for no point), and
// where the next line starts.
struct PointLine {
    std::string_view stamp;
    std::string_view temperature;
    std::string_view volts;
    std::size_t temperatureSeparator = kNoPoint;
    std::size_t voltsSeparator = kNoPoint;
    const char* next = nullptr;
    std::int64_t stampDigits = 0;  // the stamp's value on a plain line
};

constexpr bool isValueByte(char c) {
    return isDigit(c) || c == '.' || c == ',' || c == '-';
}

// Reads the bytes of a value from p up to the first byte that cannot be in
// one, and checks them as chartValueSeparator does on the way; a value of a
// length that may be too large for a double is checked once more.
[[gnu::always_inline]] inline const char* scanValue(const char* p, const char* end,
                                                    std::size_t& separator) {
    const char* start = p;
    if (p != end && *p == '-') ++p;
    const char* digits = p;
    while (p != end && isDigit(*p)) ++p;
    bool number = p != digits;
    const char* point = nullptr;
    if (number && p != end && (*p == '.' || *p == ',')) {
        point = p++;
        const char* fraction = p;
        while (p != end && isDigit(*p)) ++p;
        number = p != fraction;
    }
    if (p != end && isValueByte(*p)) {
        number = false;
        while (p != end && isValueByte(*p)) ++p;
    }
    separator = !number ? kNoPoint : static_cast<std::size_t>((point ? point : p) - start);
    if (number && static_cast<std::size_t>(p - start) >= kLeastInfiniteBytes &&
        readsAsInfinity({start, static_cast<std::size_t>(p - start)}, separator))
        separator = kNoPoint;
    return p;
}

// When the eight bytes at p are all digits, their number, worked out in one
// 64-bit word instead of digit by digit.
inline bool readEightDigits(const char* p, std::uint64_t& value) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);
    if (std::endian::native != std::endian::little) return false;
    // Every byte's high half is 3 and adding 6 to its low half does not
    // carry into the high half: '0' to '9'.
    if (((word & 0xF0F0F0F0F0F0F0F0) | (((word + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) !=
        0x3333333333333333)
        return false;
    word -= 0x3030303030303030;
    word = word * 10 + (word >> 8);  // pairs of digits in every other byte
    constexpr std::uint64_t pairs = 0x000000FF000000FF;
    word = (((word & pairs) * (100 + (1000000ULL << 32))) +
            (((word >> 16) & pairs) * (1 + (10000ULL << 32)))) >>
           32;
    value = static_cast<std::uint32_t>(word);
    return true;
}

// The first CR or LF from p on, or end. Eight bytes are looked at in one
// word at a time, with the usual test for a zero byte on the word XORed with
// each of the two.
inline const char* lineEndFrom(const char* p, const char* end) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, p, 8);
            const std::uint64_t lf = word ^ (ones * '\n');
            const std::uint64_t cr = word ^ (ones * '\r');
            const std::uint64_t found = ((lf - ones) & ~lf & highs) | ((cr - ones) & ~cr & highs);
            // The lowest flagged byte is always a true one: only bytes above
            // a true one can be flagged falsely.
            if (found != 0) return p + std::countr_zero(found) / 8;
            p += 8;
        }
    }
    while (p != end && *p != '\r' && *p != '\n') ++p;
    return p;
}

// Past the line end at p (CR LF, CR or LF), or end.
inline const char* pastLineEnd(const char* p, const char* end) {
    if (p == end) return end;
    return *p == '\r' && p + 1 != end && p[1] == '\n' ? p + 2 : p + 1;
}

// The line as the program writes it: digits, ";", and two fields of digits,
// points, commas and minus signs, then ";" or the line's end. Nothing in such
// a line groups or hides a field, so these are its first three fields as
// splitFields gives them. Any other line is left to splitFields.
inline bool readPlainPointLine(const char* p, const char* end, PointLine& out) {
    const char* start = p;
    // The digits are read on the way, the first eight at once when they
    // are digits; more than 18 of them may not fit and are read again by
    // stampValue.
    std::uint64_t stamp = 0;
    if (end - p >= 8 && readEightDigits(p, stamp)) p += 8;
    while (p != end && isDigit(*p)) stamp = stamp * 10 + static_cast<unsigned char>(*p++ - '0');
    if (p == start || p == end || *p != ';') return false;
    out.stamp = {start, static_cast<std::size_t>(p - start)};
    out.stampDigits = static_cast<std::int64_t>(stamp);
    start = ++p;
    p = scanValue(p, end, out.temperatureSeparator);
    if (p == start || p == end || *p != ';') return false;
    out.temperature = {start, static_cast<std::size_t>(p - start)};
    start = ++p;
    p = scanValue(p, end, out.voltsSeparator);
    if (p == start) return false;
    out.volts = {start, static_cast<std::size_t>(p - start)};
    if (p != end && *p == ';') p = lineEndFrom(p, end);
    if (p != end && *p != '\r' && *p != '\n') return false;
    out.next = pastLineEnd(p, end);
    return true;
}

// The time stamp of a line that starts with digits and ";", as the program
// writes its lines, and no more digits than surely fit: the number of the
// digits, which is what the first field read as a whole number gives for
// such a line.
inline std::optional<std::int64_t> plainStamp(const char* p, const char* end) {
    const char* start = p;
    std::uint64_t stamp = 0;
    if (end - p >= 8 && readEightDigits(p, stamp)) p += 8;
    while (p != end && isDigit(*p)) stamp = stamp * 10 + static_cast<unsigned char>(*p++ - '0');
    if (p == start || p == end || *p != ';' || p - start > 18) return std::nullopt;
    return static_cast<std::int64_t>(stamp);
}

// A time stamp: that of a plain line as it was read, when its digits fit;
// any other text as a whole number, 0 when it is not one.
inline std::int64_t stampValue(const PointLine& line, bool plain) {
    if (plain && line.stamp.size() <= 18) return line.stampDigits;
    return parseWholeNumber(line.stamp).value_or(0);
}

}  // namespace corvalis::chart
