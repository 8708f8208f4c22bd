/*
 * Builds the expected chart page from a log text and the settings, and compares another build's
 * result with it. page() splits the log into lines and fields, picks the time window from the
 * first and last stamps, writes the points as two JavaScript array texts and puts them with the
 * settings into the built-in template. A log it cannot chart ends in a std::runtime_error, whose
 * message is compared too. expectPageOfReference() runs both builds and reports differences
 * through GoogleTest.
 */
#include "support/ReferenceChart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "chart/ChartPage.h"
#include "core/NumberText.h"
#include "core/TextCodec.h"
#include "support/RandomLog.h"

namespace corvalis::test {

namespace reference {

namespace {

// Takes \r\n, a lone \r or a lone \n as one break. Empty lines within the text are kept, but a
// break at the very end adds none: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// Splits at semicolons outside quotes and drops empty fields, so later fields move up: 5;;7 gives
// two fields, not three. Quote marks stay in the field, and an unclosed one takes in the rest of
// the line.
std::vector<std::string> fieldsOf(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    char quote = 0;
    for (char c : line) {
        if (quote != 0) {
            field += c;
            if (c == quote) quote = 0;
        } else if (c == ';') {
            if (!field.empty()) fields.push_back(field);
            field.clear();
        } else {
            field += c;
            if (c == '\'' || c == '"') quote = c;
        }
    }
    if (!field.empty()) fields.push_back(field);
    return fields;
}

// The search goes on after the inserted text, so a value that holds its own placeholder is not
// replaced again and the loop ends.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string twoDigits(long value) {
    return (value < 10 ? "0" : "") + std::to_string(value);
}

std::string dateText(std::int64_t stamp) {
    using namespace std::chrono;
    // The standard library's years end at 32767. The calendar repeats every
    // 400 years (146097 days), so a far stamp is brought into its range and
    // the cycles are added back to the year.
    constexpr std::int64_t cycleDays = 146097;
    // Keeps the remainder from going negative for stamps before 1970. With a day of 86400, stamp
    // -1 gives second 86399 and day number -1.
    const std::int64_t secondOfDay = (stamp % day + day) % day;
    const std::int64_t dayNumber = (stamp - secondOfDay) / day;
    // Rounds down, where plain division rounds towards zero. Day -1 gives cycle -1 and is looked
    // up as day 146096, which is 31 December 2369; adding 400 * -1 gives back 1969.
    const std::int64_t cycles = dayNumber / cycleDays - (dayNumber % cycleDays < 0 ? 1 : 0);
    const year_month_day date{sys_days{days{dayNumber - cycles * cycleDays}}};
    const hh_mm_ss clock{seconds{secondOfDay}};
    // These are the arguments of JavaScript's Date.UTC, which counts months from 0. Seconds are
    // left out.
    return std::to_string(std::int64_t{int(date.year())} + 400 * cycles) + "," +
           std::to_string(unsigned(date.month()) - 1) + "," +
           twoDigits(long(unsigned(date.day()))) + "," + twoDigits(clock.hours().count()) + "," +
           twoDigits(clock.minutes().count());
}

// An optional minus sign, digits, and optionally a point and more digits.
bool isDecimalNumber(const std::string& value) {
    std::size_t i = value.starts_with('-') ? 1 : 0;
    auto digits = [&] {
        std::size_t from = i;
        while (i < value.size() && value[i] >= '0' && value[i] <= '9') ++i;
        return i > from;
    };
    if (!digits()) return false;
    if (i == value.size()) return true;
    if (value[i++] != '.') return false;
    // A point needs digits on both sides: 5. and .5 are refused, as is 1.2.3.
    return digits() && i == value.size();
}

// A number the browser reads as a number, not as Infinity.
bool isFiniteNumber(const std::string& value) {
    return std::isfinite(std::strtod(value.c_str(), nullptr));
}

// The title as the page holds it: Windows-1252, with a character beyond it
// as the escape of where it stands (HTML text or a script's string). The
// title is taken to be valid UTF-8.
std::string titleText(const std::string& title, bool inScriptString) {
    std::map<std::string, char> codePage;
    for (int byte = 1; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        codePage[windows1252ToUtf8(std::string(1, c))] = c;
    }
    auto hex = [](unsigned value) {
        char text[16];
        std::snprintf(text, sizeof text, "\\u%04X", value);
        return std::string(text);
    };
    std::string out;
    for (std::size_t i = 0; i < title.size();) {
        const auto lead = static_cast<unsigned char>(title[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        const std::string character = title.substr(i, length);
        i += length;
        // These would end the string or start an escape, so they are caught before the code page
        // lookup, which would pass them through.
        if (inScriptString && std::string("\\'\"`").find(character) != std::string::npos) {
            out += "\\" + character;
        } else if (inScriptString && (character == "\n" || character == "\r")) {
            out += character == "\n" ? "\\n" : "\\r";
        } else if (inScriptString && character == "/" && out.ends_with('<')) {
            // A title holding </script> would otherwise end the script element inside the string;
            // JavaScript reads \/ as a plain slash.
            out += "\\/";
        } else if (auto byte = codePage.find(character); byte != codePage.end()) {
            out += byte->second;
        } else {
            char32_t code = lead & (0xFF >> (length + 1));
            for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (character[k] & 0x3F);
            if (!inScriptString)
                out += "&#" + std::to_string(code) + ";";
            else if (code < 0x10000)
                out += hex(code);
            else
                out += hex(0xD800 + ((code - 0x10000) >> 10)) +
                       hex(0xDC00 + ((code - 0x10000) & 0x3FF));
        }
    }
    return out;
}

}  // namespace

std::string page(const std::string& log, int daysSetting, const SettingsCopy& settings) {
    const std::vector<std::string> lines = linesOf(log);
    const auto n = static_cast<std::int64_t>(lines.size());
    // An unreadable stamp counts as 0 here, while in the last line, below, it counts as the number
    // of that line's fields.
    auto stampOf = [&](std::int64_t i) {
        auto fields = fieldsOf(lines[std::size_t(i)]);
        if (fields.empty())
            throw std::runtime_error("Line " + std::to_string(i + 1) +
                                     " of the data log has no field");
        return parseWholeNumber(fields[0]).value_or(0);
    };
    // back() needs at least one line, so the log must not be empty.
    auto lastFields = fieldsOf(lines.back());
    if (lastFields.empty()) throw std::runtime_error("The last line of the data log has no field");
    const std::int64_t last =
        parseWholeNumber(lastFields[0]).value_or(std::int64_t(lastFields.size()));
    const std::int64_t first = stampOf(0);
    // Whole days only: a span of 200000 seconds with a setting of 7 gives 2. A result of 0 becomes
    // 1 and is shown as "<1 day".
    std::int64_t dayCount = std::min<std::int64_t>((last - first) / 86400, daysSetting);
    std::string prefix;
    if (dayCount == 0) {
        dayCount = 1;
        prefix = "<";
    }
    const std::int64_t windowStart = last - dayCount * 86400;
    std::int64_t i = 0;
    std::int64_t examined = stampOf(0);
    // i ends one past the line that stopped the search. With stamps 0, 100000, 250000, 280000,
    // 300000 and one day, the window starts at 213600, 250000 stops the search and the points
    // begin at 280000. The bound n - 1 keeps the last line in when no earlier one lies in the
    // window.
    while (examined < windowStart && i < n - 1) {
        examined = stampOf(i);
        ++i;
    }
    // The first line gives no point even when the window covers it, so a log of one line gives two
    // empty series.
    if (i < 1) i = 1;

    std::string left = "[", right = "[";
    for (std::int64_t j = i; j < n; ++j) {
        auto fields = fieldsOf(lines[std::size_t(j)]);
        if (fields.size() < 3)
            throw std::runtime_error("Line " + std::to_string(j + 1) +
                                     " of the data log has fewer than three fields");
        std::string date = dateText(parseWholeNumber(fields[0]).value_or(0));
        // The two values are judged apart: one that is no finite decimal number loses its point,
        // and the other series still gets its own.
        for (auto [value, series] : {std::pair{fields[1], &left}, std::pair{fields[2], &right}}) {
            std::replace(value.begin(), value.end(), ',', '.');
            if (isDecimalNumber(value) && isFiniteNumber(value))
                *series += "[Date.UTC(" + date + ")," + value + "],";
        }
    }
    left += "],";
    right += "],";

    const std::pair<std::string, std::string> table[] = {
        {"%%TYPE%%", "line"},
        {"%%VGRID%%", "0"},
        {"%%HGRID%%", "1"},
        {"%%GRIDCOLOUR%%", "#cccccc"},
        {"%%LEFTTICKINTERVAL%%", settings.get(Setting::Interval)},
        {"%%RIGHTTICKINTERVAL%%", "0.1"},
        {"%%DAYS%%",
         "Chart for " + prefix + std::to_string(dayCount) + (dayCount == 1 ? " day" : " days")},
        {"%%FORMAT%%", "2"},
        {"%%HTML%%", "-67"},
        {"%%LEFTAXIS%%", "Temperature"},
        {"%%RIGHTAXIS%%", "Volts"},
        {"%%HOVER%%", ""},
        {"%%LEFTSCALE%%", "linear"},
        {"%%LEFTMAX%%", settings.get(Setting::MaxTemp)},
        {"%%LEFTMIN%%", settings.get(Setting::MinTemp)},
        {"%%RIGHTSCALE%%", "linear"},
        {"%%RIGHTMIN%%", "2.80"},
        {"%%LEFTDATA%%", left},
        {"%%RIGHTDATA%%", right},
    };
    std::string out;
    // The built-in template's script is the one that starts on a line of
    // its own; there the title stands in quotes.
    bool inScript = false;
    const std::string title = settings.get(Setting::ChartTitle);
    for (std::string line : linesOf(std::string(builtInTemplate()))) {
        if (line.starts_with("<script type=")) inScript = true;
        if (line.starts_with("</script>")) inScript = false;
        if (inScript && line.find("%%TITLE%%") != std::string::npos) {
            EXPECT_NE(line.find("'%%TITLE%%'"), std::string::npos) << line;
        }
        // The title goes in before the table's values, so a table placeholder inside the title is
        // filled in too.
        line = replaceAll(line, "%%TITLE%%", titleText(title, inScript));
        if (line.find("%%") != std::string::npos)
            for (const auto& [placeholder, value] : table)
                line = replaceAll(line, placeholder, value);
        out += line + "\r\n";
    }
    return out;
}

}  // namespace reference

// The page a build gives must be the one built from nothing, or the same
// failure; the first difference is shown. Gives the failure, empty when the
// page was built.
std::string expectPageOfReference(const std::function<std::string()>& build, const std::string& log,
                                  int days, const SettingsCopy& settings) {
    std::string expected, expectedFailure, page, failure;
    try {
        expected = reference::page(log, days, settings);
    } catch (const std::runtime_error& e) {
        expectedFailure = e.what();
    }
    try {
        page = build();
    } catch (const std::runtime_error& e) {
        failure = e.what();
    }
    EXPECT_EQ(failure, expectedFailure);
    if (expectedFailure.empty() && page != expected) {
        // The four-iterator form stops at the end of the shorter text, so from is a valid start in
        // both even when one is a prefix of the other.
        auto at = std::mismatch(page.begin(), page.end(), expected.begin(), expected.end());
        auto from = static_cast<std::size_t>(at.first - page.begin());
        from = from < 40 ? 0 : from - 40;
        ADD_FAILURE() << "the page differs from the reference at\n  " << page.substr(from, 100)
                      << "\nwhich should be\n  " << expected.substr(from, 100);
    }
    return failure;
}

}  // namespace corvalis::test
