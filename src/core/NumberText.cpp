#include "core/NumberText.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/Text.h"

namespace corvalis {

bool IsNumber(std::string_view text) {
    for (char c : text)
        if (!isDigit(c) && c != '.') return false;
    return true;
}

std::optional<double> parseDecimal(std::string_view text, std::string_view decimalSeparator) {
    text = trimBlanks(text);

    // Rebuild the number in the one form from_chars takes: '.' as the point,
    // no '+' sign.
    std::string normal;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        if (text[i] == '-') normal += '-';
        ++i;
    }
    std::size_t digits = 0;
    while (i < text.size() && isDigit(text[i])) normal += text[i++], ++digits;
    if (!decimalSeparator.empty() && text.substr(i).starts_with(decimalSeparator)) {
        normal += '.';
        i += decimalSeparator.size();
        while (i < text.size() && isDigit(text[i])) normal += text[i++], ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        normal += 'e';
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) normal += text[i++];
        std::size_t expDigits = 0;
        while (i < text.size() && isDigit(text[i])) normal += text[i++], ++expDigits;
        if (expDigits == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;

    double value = 0;
    auto [end, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // from_chars refuses underflow as well as overflow; a value too small
        // to hold is zero, one too large is no value at all. The program runs
        // under the user's locale, whose decimal comma strtod would take, so
        // the probe reads in the C locale.
        static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", nullptr);
        double probe = ::strtod_l(normal.c_str(), nullptr, cLocale);
        if (std::isinf(probe)) return std::nullopt;
        return probe;
    }
    if (ec != std::errc() || end != normal.data() + normal.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<std::int32_t> parseInteger(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int base = 10;
    if (i < text.size() && text[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' &&
               (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative) value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::optional<std::int64_t> parseWholeNumber(std::string_view text) {
    // Spaces only: a time stamp or a signal strength behind a tab is not a
    // number.
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    // from_chars takes a '-' itself (down to the smallest 64-bit value) but no '+'.
    bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    std::size_t firstDigit = (!plus && !text.empty() && text.front() == '-') ? 1 : 0;
    if (text.size() <= firstDigit || !isDigit(text[firstDigit])) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string invalidIntegerMessage(std::string_view text) {
    return "'" + std::string(text) + "' is not a valid integer value";
}

std::string formatVolts(double value, std::string_view decimalSeparator) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";

    // The exact binary value in fixed notation, so the digits below are the
    // true decimal expansion and the rounding is done once, here, on them.
    // to_chars writes a point whatever the user's locale says.
    char buffer[400];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                       std::chars_format::fixed, 30);
    const auto n = static_cast<int>(written.ptr - buffer);
    std::vector<int> digits;
    std::size_t pointPos = 0;
    for (int k = 0; k < n; ++k) {
        if (buffer[k] == '.')
            pointPos = digits.size();
        else
            digits.push_back(buffer[k] - '0');
    }

    std::size_t firstNonZero = 0;
    while (firstNonZero < digits.size() && digits[firstNonZero] == 0) ++firstNonZero;
    std::size_t keep = std::min(firstNonZero + 4, pointPos + 2);

    if (keep < digits.size() && digits[keep] >= 5) {
        std::size_t k = keep;
        bool carry = true;
        while (carry && k > 0) {
            --k;
            if (++digits[k] == 10)
                digits[k] = 0;
            else
                carry = false;
        }
        if (carry) {
            digits.insert(digits.begin(), 1);
            ++pointPos;
            ++keep;
        }
    }
    for (std::size_t k = keep; k < digits.size(); ++k) digits[k] = 0;

    std::string out;
    bool allZero = true;
    for (std::size_t k = 0; k < pointPos + 2; ++k) {
        if (k == pointPos) out += decimalSeparator;
        int d = k < digits.size() ? digits[k] : 0;
        if (d != 0) allZero = false;
        out += static_cast<char>('0' + d);
    }
    if (value < 0 && !allZero) out.insert(out.begin(), '-');
    return out;
}

std::optional<std::string> shortestText(float value) {
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc()) return std::nullopt;
    return std::string(buffer, end);
}

}  // namespace corvalis
