// How the lines of the log are read: fields, values and time stamps, as
// the page shows them.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "chart/ChartBuilder.h"
#include "chart/ChartPage.h"
#include "support/ChartFixture.h"
#include "support/RandomLog.h"
#include "support/ReferenceChart.h"
#include "support/TempFolder.h"

namespace corvalis::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The tests mostly write a log of two lines, build the page and read its series: dataOf(page, 1)
// holds the temperatures, a line's second field, and dataOf(page, 0) the volts, its third. The
// expected text has the second line's point alone, as the log's first line gives none, even where
// both lines have the stamp 0.
class LogLineTest : public ChartFixture {};

// A value needs digits on both sides of its separator, which is a point or a single comma, and the
// only sign it may have is a minus. 21,50 reaches the page as 21.50, its digits as written. The
// two values are judged apart, so a line with nan for its temperature still gives its volts point.
TEST_F(LogLineTest, OnlyDecimalNumbersBecomePoints) {
    const struct {
        const char* temperature;
        const char* volts;
        const char* left;
        const char* right;
    } cases[] = {
        {"nan", "3.70", "[],", "[[Date.UTC(2024,2,05,07,09),3.70],],"},
        {"21,50", "3,70", "[[Date.UTC(2024,2,05,07,09),21.50],],",
         "[[Date.UTC(2024,2,05,07,09),3.70],],"},
        {"-5", "4", "[[Date.UTC(2024,2,05,07,09),-5],],", "[[Date.UTC(2024,2,05,07,09),4],],"},
        {"21.", ".5", "[],", "[],"},
        {"1e3", "-", "[],", "[],"},
        {" 21.5", "3.7 ", "[],", "[],"},
        {"1,2,3", "+3.7", "[],", "[],"},
        {"'21.5'", "3..7", "[],", "[],"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.temperature) + " " + c.volts);
        writeLog(logLine(t0 - 60) + logLine(t0, ";"s + c.temperature + ";" + c.volts + ";-67"));
        std::string page = build();
        EXPECT_EQ(dataOf(page, 1), c.left);
        EXPECT_EQ(dataOf(page, 0), c.right);
    }
}

// Date.UTC counts months from 0, so 951782400, 29 February 2000, is written 2000,1,29. Dropping
// the seconds goes to the earlier minute before 1970 too: -1 is 23:59:59 and shows as 23,59.
// Leading spaces and a plus are taken, a trailing space makes the stamp no number.
TEST_F(LogLineTest, TimeStampReadAsUtcWithSecondsDropped) {
    const struct {
        const char* stamp;
        const char* date;
    } cases[] = {
        {"0", "1970,0,01,00,00"},
        {"1709622599", "2024,2,05,07,09"},
        {"951782400", "2000,1,29,00,00"},
        {"1730419170", "2024,9,31,23,59"},
        {"1698796800", "2023,10,01,00,00"},
        {"-1", "1969,11,31,23,59"},
        {"253402300799", "9999,11,31,23,59"},
        {"9223372036854775807", "292277026596,11,04,15,30"},
        {"-9223372036854775808", "-292277022657,0,27,08,29"},
        {"9223372036854775808", "1970,0,01,00,00"},  // past 64 bits: not a number
        {"  1709622540", "2024,2,05,07,09"},
        {"+1709622540", "2024,2,05,07,09"},
        {"1709622540 ", "1970,0,01,00,00"},
        {"0x10", "1970,0,01,00,00"},
        {"stamp", "1970,0,01,00,00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stamp);
        writeLog("0;1;1;1\r\n"s + c.stamp + ";21.50;3.70;-67\r\n");
        EXPECT_EQ(dataOf(build(), 1), "[[Date.UTC("s + c.date + "),21.50],],");
    }
}

// Empty fields are skipped, so extra semicolons don't shift the values. In the case with mixed
// quotes, the single quote after the 2 groups everything up to the next single quote, the double
// quote included: that is one field and no number, and 3.70 is still the volts. A leading space
// spoils a value, though not a stamp.
TEST_F(LogLineTest, FieldsSplitAtSemicolonsOutsideQuotes) {
    const struct {
        const char* line;
        const char* left;
        const char* right;
    } cases[] = {
        {";;1709622540;;21.50;;3.70;", "[[Date.UTC(2024,2,05,07,09),21.50],],",
         "[[Date.UTC(2024,2,05,07,09),3.70],],"},
        {"1709622540;'a;b';3.70;-67", "[],", "[[Date.UTC(2024,2,05,07,09),3.70],],"},
        {"1709622540;\"a;b\";3.70;-67", "[],", "[[Date.UTC(2024,2,05,07,09),3.70],],"},
        // A quote inside a field still groups, and only its own kind closes it.
        {"1709622540;2'1;\";'5;3.70", "[],", "[[Date.UTC(2024,2,05,07,09),3.70],],"},
        {"1709622540;21.50;'3;70'", "[[Date.UTC(2024,2,05,07,09),21.50],],", "[],"},
        {"1709622540; 21.50;3.70", "[],", "[[Date.UTC(2024,2,05,07,09),3.70],],"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        writeLog(logLine(t0 - 60) + c.line + "\r\n");
        std::string page = build();
        EXPECT_EQ(dataOf(page, 1), c.left);
        EXPECT_EQ(dataOf(page, 0), c.right);
    }
}

TEST_F(LogLineTest, LastLineWithoutANumberCountsItsFields) {
    // The last time is 4, the field count of the last line: two whole days
    // after the first line. Had it been read as 0 it would be one day.
    settings.set(Setting::Days, "7");
    // From 4 - 172800 to 4 is exactly two days; to 0 it would be four seconds less. Only the
    // subtitle tells the two apart, as both times fall in the first minute of 1970.
    writeLog(logLine(4 - 2 * day) + "x;21.50;'3;70';-67\r\n");
    std::string page = build();
    EXPECT_EQ(subtitleOf(page), "Chart for 2 days");
    EXPECT_EQ(dataOf(page, 1), "[[Date.UTC(1970,0,01,00,00),21.50],],");
}

TEST_F(LogLineTest, NoPointForAValueTheBrowserReadsAsInfinity) {
    // 2^1024 - 2^970: from here on a number rounds past the largest double.
    const std::string halfway =
        "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901"
        "79775872070963302864166928879109465555478519404026306574886715058206819089020007083836762"
        "73854845817711531764475730270069855571366959622842914819860834936475292719074168444365510"
        "704342711559699508093042880177904174497792";
    // The number above is a tie between the largest double and 2^1024, and rounds up to infinity.
    // One less, its last digit 2 made a 1, rounds down and keeps its point.
    const std::string below = halfway.substr(0, halfway.size() - 1) + "1";
    const struct {
        std::string value;
        bool point;
    } cases[] = {
        {std::string(400, '9'), false},
        {"-" + std::string(400, '9'), false},
        {std::string(400, '9') + ",5", false},
        {halfway, false},
        {halfway + ".0", false},
        {"-" + halfway, false},
        {below, true},
        {below + ".99999", true},
        {std::string(400, '0') + "1", true},
        {"0." + std::string(400, '0') + "1", true},
        {"1" + std::string(308, '0'), true},
        {"1" + std::string(309, '0'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.substr(0, 20) + "... of " + std::to_string(c.value.size()));
        // The same value as the program writes a line and in a line the
        // plain reader takes.
        for (const std::string& line : {"1709622540;" + c.value + ";" + c.value + ";-67",
                                        "1709622540;" + c.value + ";'x';" + c.value}) {
            writeLog(logLine(t0 - 60) + line + "\r\n");
            const std::string page = build();
            // Size decides, not length: 400 zeros and a 1 give a point, a 1 and 309 zeros give
            // none. A value too small for a double still gives one.
            EXPECT_EQ(occurrences(dataOf(page, 1), "[Date.UTC("), c.point ? 1u : 0u) << line;
        }
    }
}

}  // namespace
}  // namespace corvalis::test
