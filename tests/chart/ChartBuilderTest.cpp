#include "chart/ChartBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/NumberText.h"
#include "support/ChartSettings.h"
#include "support/TempFolder.h"

namespace corvalis::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// 2024-03-05 07:09:00 on the log's wall-clock base.
constexpr std::int64_t t0 = 1709622540;
constexpr std::int64_t hour = 3600;
constexpr std::int64_t day = 86400;

std::string logLine(std::int64_t stamp, std::string_view rest = ";21.50;3.70;-67") {
    return std::to_string(stamp) + std::string(rest) + "\r\n";
}

// count readings, one every step seconds from t0.
std::string readingsEvery(std::int64_t step, int count) {
    std::string log;
    for (int k = 0; k < count; ++k) log += logLine(t0 + k * step);
    return log;
}

std::size_t occurrences(std::string_view text, std::string_view what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// The rest of the line after the nth "data: " of the built-in page: the
// right series first, then the left one.
std::string dataOf(const std::string& page, int nth) {
    std::size_t at = std::string::npos;
    for (int k = 0; k <= nth; ++k) at = page.find("data: ", at + 1);
    if (at == std::string::npos) return "(no data option)";
    at += 6;
    return page.substr(at, page.find("\r\n", at) - at);
}

// The quoted text of the first "text: '...'" or "html: '...'" after anchor.
std::string quotedAfter(const std::string& page, std::string_view anchor, std::string_view key) {
    std::size_t at = page.find(anchor);
    if (at == std::string::npos) return "(no " + std::string(anchor) + ")";
    at = page.find(std::string(key) + ": '", at);
    if (at == std::string::npos) return "(no " + std::string(key) + ")";
    at += key.size() + 3;
    return page.substr(at, page.find('\'', at) - at);
}

std::string subtitleOf(const std::string& page) {
    return quotedAfter(page, "subtitle:", "text");
}

class ChartBuilderTest : public ::testing::Test {
protected:
    void SetUp() override {
        setDefaultChartSettings(settings);
        reading.RssiText = "-67";
    }

    void writeLog(std::string_view bytes) const { folder.write("Data/HCDataFile.txt", bytes); }
    void writeTemplate(std::string_view bytes) const {
        folder.write("HighChart-template.htm", bytes);
    }

    // Builds and returns the page written.
    std::string build() {
        builder.CreateHighChart(reading);
        return readFile(builder.chartFileName());
    }

    TempFolder folder;
    SettingsCopy settings;
    LastReading reading;
    std::int64_t now = t0;
    std::vector<std::string> shown;
    ChartBuilder builder{folder.path(), settings, [this] { return now; },
                         [this](const std::string& page) { shown.push_back(page); }};
};

TEST_F(ChartBuilderTest, NamesItsFilesInTheProgramFolder) {
    EXPECT_EQ(builder.dataFileName(), folder.path() + "/Data/HCDataFile.txt");
    EXPECT_EQ(builder.chartFileName(), folder.path() + "/HighChart.htm");
}

TEST_F(ChartBuilderTest, WindowOfWholeDaysEndsAtTheNewestLine) {
    const struct {
        const char* name;
        std::string log;
        const char* days;
        const char* subtitle;
        std::size_t points;
        const char* firstPoint;  // of both series, when there are points
    } cases[] = {
        {"one line", logLine(t0), "1", "Chart for <1 day", 0, ""},
        {"two lines ten minutes apart", readingsEvery(600, 2), "1", "Chart for <1 day", 1,
         "[Date.UTC(2024,2,05,07,19),"},
        {"lone CR and lone LF end lines too",
         "1709622540;1;1;1\r1709623140;21.50;3.70;-67\n1709623740;21.50;3.70;-67", "1",
         "Chart for <1 day", 2, "[Date.UTC(2024,2,05,07,19),"},
        // The window starts at line 168; that line is not a point, the 72
        // after it are.
        {"ten days hourly, three shown", readingsEvery(hour, 241), "3", "Chart for 3 days", 72,
         "[Date.UTC(2024,2,12,08,09),"},
        {"36 hours, seven days asked", readingsEvery(hour, 37), "7", "Chart for 1 day", 24,
         "[Date.UTC(2024,2,05,20,09),"},
        {"days not a number counts as one", readingsEvery(hour, 241), "many", "Chart for 1 day", 24,
         "[Date.UTC(2024,2,14,08,09),"},
        {"days in hexadecimal", readingsEvery(hour, 241), "0x3", "Chart for 3 days", 72,
         "[Date.UTC(2024,2,12,08,09),"},
        {"only the last line in the window",
         logLine(t0) + logLine(t0 + 10) + logLine(t0 + 5 * day + 1800), "1", "Chart for 1 day", 1,
         "[Date.UTC(2024,2,10,07,39),"},
        {"last line two days before the first: the count stays negative",
         logLine(t0) + logLine(t0 + hour) + logLine(t0 - 2 * day), "7", "Chart for -2 days", 2,
         "[Date.UTC(2024,2,05,08,09),"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings.set(Setting::Days, c.days);
        writeLog(c.log);
        std::string page = build();
        EXPECT_EQ(subtitleOf(page), c.subtitle);
        std::string right = dataOf(page, 0);
        std::string left = dataOf(page, 1);
        EXPECT_EQ(occurrences(left, "[Date.UTC("), c.points);
        EXPECT_EQ(occurrences(right, "[Date.UTC("), c.points);
        if (c.points == 0) {
            EXPECT_EQ(left, "[],");
            EXPECT_EQ(right, "[],");
        } else {
            EXPECT_EQ(left.substr(1, std::string_view(c.firstPoint).size()), c.firstPoint);
            EXPECT_EQ(right.substr(1, std::string_view(c.firstPoint).size()), c.firstPoint);
        }
    }
}

TEST_F(ChartBuilderTest, ExampleLineGivesOnePointPerSeries) {
    reading.IntervalText = "";
    writeLog(logLine(t0 - 60, ";20.00;3.60;-60") + "1709622540;21.50;3.70;-67\r\n");
    std::string page = build();
    EXPECT_EQ(dataOf(page, 1), "[[Date.UTC(2024,2,05,07,09),21.50],],");
    EXPECT_EQ(dataOf(page, 0), "[[Date.UTC(2024,2,05,07,09),3.70],],");
    EXPECT_EQ(subtitleOf(page), "Chart for <1 day");
    EXPECT_EQ(shown, std::vector<std::string>{builder.chartFileName()});
}

TEST_F(ChartBuilderTest, OnlyDecimalNumbersBecomePoints) {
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

TEST_F(ChartBuilderTest, TimeStampReadAsUtcWithSecondsDropped) {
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

TEST_F(ChartBuilderTest, FieldsSplitAtSemicolonsOutsideQuotes) {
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

TEST_F(ChartBuilderTest, LastLineWithoutANumberCountsItsFields) {
    // The last time is 4, the field count of the last line: two whole days
    // after the first line. Had it been read as 0 it would be one day.
    settings.set(Setting::Days, "7");
    writeLog(logLine(4 - 2 * day) + "x;21.50;'3;70';-67\r\n");
    std::string page = build();
    EXPECT_EQ(subtitleOf(page), "Chart for 2 days");
    EXPECT_EQ(dataOf(page, 1), "[[Date.UTC(1970,0,01,00,00),21.50],],");
}

TEST_F(ChartBuilderTest, SubtitleTellsTheNextReading) {
    const struct {
        const char* interval;
        std::int64_t now;
        const char* subtitle;
    } cases[] = {
        {"", t0, "Chart for <1 day"},
        {"5", 10 * day + 14 * hour + 9, "Chart for <1 day  ~ Next reading: 14:05:09 "},
        {"0", t0 + 59, "Chart for <1 day  ~ Next reading: 07:09:59 "},
        {"30", 23 * hour + 50 * 60, "Chart for <1 day  ~ Next reading: 00:20:00 "},
        {"1440", t0, "Chart for <1 day  ~ Next reading: 07:09:00 "},
        {"-20", 10 * 60, "Chart for <1 day  ~ Next reading: 23:50:00 "},
        {" +5", -day + 60, "Chart for <1 day  ~ Next reading: 00:06:00 "},
    };
    writeLog(logLine(t0));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval);
        reading.IntervalText = c.interval;
        now = c.now;
        EXPECT_EQ(subtitleOf(build()), c.subtitle);
    }
}

TEST_F(ChartBuilderTest, SignalStrengthShownOnlyWhenAWholeNumber) {
    const struct {
        const char* rssi;
        const char* shown;
    } cases[] = {
        {"-67", "-67"}, {"5", "5"}, {"", ""}, {"abc", ""}, {"+5", ""}, {"-", ""}, {"-6.7", ""},
    };
    writeLog(logLine(t0));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rssi);
        reading.RssiText = c.rssi;
        std::string page = build();
        EXPECT_EQ(quotedAfter(page, "items:", "html"), "RSSI: "s + c.shown + "dB");
        // The second label's commented-out line is filled all the same.
        EXPECT_EQ(occurrences(page, "RSSI: "s + c.shown + "dB"), 2u);
    }
}

TEST_F(ChartBuilderTest, FillsEveryPlaceholderOfAUserTemplate) {
    settings.set(Setting::ChartTitle, "Garden");
    settings.set(Setting::Interval, "5");
    settings.set(Setting::MaxTemp, "35");
    settings.set(Setting::MinTemp, "-20");
    reading.IntervalText = "";
    writeLog(logLine(t0 - 60) + logLine(t0));
    // Lone LF and lone CR end template lines as well; the page has CR LF.
    writeTemplate(
        "<%%TITLE%% %%TYPE%% %%VGRID%% %%HGRID%% %%GRIDCOLOUR%%>\n"
        "<%%LEFTTICKINTERVAL%% %%RIGHTTICKINTERVAL%% %%DAYS%% %%FORMAT%% %%HTML%%>\r"
        "<%%LEFTAXIS%% %%RIGHTAXIS%% [%%HOVER%%] %%LEFTSCALE%% %%LEFTMAX%% %%LEFTMIN%%>\r\n"
        "<%%RIGHTSCALE%% %%RIGHTMIN%%>\r\n"
        "<%%LEFTDATA%%%%RIGHTDATA%%%%LEFTDATA%%>\r\n"
        "<%%title%% %%Days%% %%HOVER %% 100%>\r\n"
        "\r\n"
        "no placeholder");
    EXPECT_EQ(build(),
              "<Garden line 0 1 #cccccc>\r\n"
              "<5 0.1 Chart for <1 day 2 -67>\r\n"
              "<Temperature Volts [] linear 35 -20>\r\n"
              "<linear 2.80>\r\n"
              "<[[Date.UTC(2024,2,05,07,09),21.50],],[[Date.UTC(2024,2,05,07,09),3.70],],"
              "[[Date.UTC(2024,2,05,07,09),21.50],],>\r\n"
              "<%%title%% %%Days%% %%HOVER %% 100%>\r\n"
              "\r\n"
              "no placeholder\r\n");
}

TEST_F(ChartBuilderTest, EachValueIsOpenToTheReplacementsAfterIt) {
    const struct {
        Setting key;
        const char* value;
        const char* line;
    } cases[] = {
        {Setting::ChartTitle, "%%DAYS%%", "Chart for <1 day"},
        {Setting::ChartTitle, "%%TITLE%%", "%%TITLE%%"},
        {Setting::ChartTitle, "%%LEFTDATA%%|%%RIGHTDATA%%",
         "[[Date.UTC(2024,2,05,07,09),21.50],],|[[Date.UTC(2024,2,05,07,09),3.70],],"},
        {Setting::ChartTitle, "K\303\274che \302\260C",
         "K\374che \260C"},  // UTF-8 in, Windows-1252 out
        {Setting::MaxTemp, "%%TITLE%%|%%RIGHTMIN%%", "%%TITLE%%|2.80"},
    };
    reading.IntervalText = "";
    writeLog(logLine(t0 - 60) + logLine(t0));
    writeTemplate("%%TITLE%%%%LEFTMAX%%\r\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        settings.set(Setting::ChartTitle, "");
        settings.set(Setting::MaxTemp, "");
        settings.set(c.key, c.value);
        EXPECT_EQ(build(), c.line + "\r\n"s);
    }
}

TEST_F(ChartBuilderTest, UserTemplateReplacesTheBuiltInOneWhileItExists) {
    writeLog(readingsEvery(600, 3));
    std::string builtIn = build();
    writeTemplate(builtInTemplate());
    EXPECT_EQ(build(), builtIn);
    writeTemplate("mine\r\n");
    EXPECT_EQ(build(), "mine\r\n");
    fs::remove(folder.path() + "/HighChart-template.htm");
    EXPECT_EQ(build(), builtIn);
}

TEST_F(ChartBuilderTest, BuiltInPageIsCompleteAndEndsEveryLineWithCrLf) {
    writeLog(readingsEvery(600, 3));
    std::string page = build();
    EXPECT_EQ(page.find("%%"), std::string::npos);
    EXPECT_EQ(occurrences(page, "\r\n"), 152u);
    EXPECT_EQ(occurrences(page, "\n"), 152u);
    EXPECT_EQ(occurrences(page, "\r"), 152u);
    EXPECT_TRUE(page.ends_with("</html>\r\n \r\n"));
    EXPECT_NE(page.find("<title>Chart Title</title>"), std::string::npos);
    EXPECT_NE(page.find("type: 'line'"), std::string::npos);
}

TEST(BuiltInTemplate, HoldsEachPlaceholderAsOftenAsThePageNeeds) {
    const struct {
        const char* placeholder;
        std::size_t count;
    } cases[] = {
        {"%%TITLE%%", 2},
        {"%%TYPE%%", 1},
        {"%%HTML%%", 2},
        {"%%VGRID%%", 1},
        {"%%GRIDCOLOUR%%", 2},
        {"%%LEFTSCALE%%", 1},
        {"%%LEFTMIN%%", 1},
        {"%%LEFTMAX%%", 1},
        {"%%HGRID%%", 1},
        {"%%LEFTTICKINTERVAL%%", 1},
        {"%%FORMAT%%", 4},
        {"%%LEFTAXIS%%", 2},
        {"%%RIGHTMIN%%", 1},
        {"%%RIGHTSCALE%%", 1},
        {"%%RIGHTTICKINTERVAL%%", 1},
        {"%%RIGHTAXIS%%", 2},
        {"%%DAYS%%", 1},
        {"%%RIGHTDATA%%", 1},
        {"%%LEFTDATA%%", 1},
        {"%%HOVER%%", 0},
    };
    std::string_view text = builtInTemplate();
    std::size_t total = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(occurrences(text, c.placeholder), c.count) << c.placeholder;
        total += c.count;
    }
    EXPECT_EQ(occurrences(text, "%%"), 2 * total) << "a placeholder the builder does not fill";
    // The data values bring their own comma.
    EXPECT_NE(text.find("data: %%RIGHTDATA%%\r\n"), std::string_view::npos);
    EXPECT_NE(text.find("data: %%LEFTDATA%%\r\n"), std::string_view::npos);
}

TEST(BuiltInTemplate, IsPlainAsciiWithCrLfLineEnds) {
    std::string_view text = builtInTemplate();
    EXPECT_EQ(occurrences(text, "\r\n"), 152u);
    EXPECT_EQ(occurrences(text, "\r"), 152u);
    EXPECT_EQ(occurrences(text, "\n"), 152u);
    EXPECT_TRUE(text.starts_with("<html>\r\n"));
    EXPECT_TRUE(text.ends_with("\r\n \r\n"));
    for (char c : text)
        EXPECT_TRUE((c >= ' ' && c <= '~') || c == '\r' || c == '\n') << static_cast<int>(c);
    EXPECT_NE(text.find("charset=\"Windows-1252\" http-equiv=\"X-UA-Compatible\" "
                        "content=\"IE=edge\""),
              std::string_view::npos);
    EXPECT_LT(text.find("js/jquery.min.js"), text.find("js/highstock.js"));

    // In the script only the labels' colour and position are double-quoted.
    std::string_view script = text.substr(text.find("$(document)"));
    std::vector<std::string_view> doubleQuoted;
    for (auto open = script.find('"'); open != std::string_view::npos;) {
        auto close = script.find('"', open + 1);
        doubleQuoted.push_back(script.substr(open + 1, close - open - 1));
        open = script.find('"', close + 1);
    }
    EXPECT_EQ(doubleQuoted,
              (std::vector<std::string_view>{"#A0A0A0", "absolute", "#A0A0A0", "absolute"}));
}

TEST_F(ChartBuilderTest, NoLogOrAnEmptyOneLeavesThePageAlone) {
    builder.CreateHighChart(reading);
    EXPECT_FALSE(fs::exists(builder.chartFileName()));
    folder.write("HighChart.htm", "page of an earlier run");
    builder.CreateHighChart(reading);
    writeLog("");
    builder.CreateHighChart(reading);
    EXPECT_EQ(readFile(builder.chartFileName()), "page of an earlier run");
    EXPECT_TRUE(shown.empty());
}

TEST_F(ChartBuilderTest, StoppedBuildKeepsThePreviousPage) {
    const struct {
        const char* name;
        std::string log;
        const char* interval;
        std::function<void(const TempFolder&)> prepare;
        const char* message;
    } cases[] = {
        {"interval not a whole number", readingsEvery(600, 2), "abc", nullptr, "'abc'"},
        {"interval with a fraction", readingsEvery(600, 2), "5.5", nullptr, "'5.5'"},
        {"point line with two fields", logLine(t0) + "1709623140;21.50\r\n" + logLine(t0 + 1200),
         "5", nullptr, "Line 2 of the data log has fewer than three fields"},
        {"open quote takes the rest of the line", logLine(t0) + logLine(t0 + 60, ";\"21;3.70;-67"),
         "5", nullptr, "Line 2 of the data log has fewer than three fields"},
        {"blank line after the last reading", readingsEvery(600, 2) + "\r\n", "5", nullptr,
         "The last line of the data log has no field"},
        {"first line without a field", ";;\r\n" + readingsEvery(600, 2), "5", nullptr,
         "Line 1 of the data log has no field"},
        {"line before the window without a field", logLine(t0) + ";\r\n" + logLine(t0 + 5 * day),
         "5", nullptr, "Line 2 of the data log has no field"},
        {"template cannot be read", readingsEvery(600, 2), "5",
         [](const TempFolder& f) { fs::create_directory(f.path() + "/HighChart-template.htm"); },
         "HighChart-template.htm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder program;
        program.write("Data/HCDataFile.txt", c.log);
        std::string pageFile = program.write("HighChart.htm", "earlier page");
        if (c.prepare) c.prepare(program);
        ChartBuilder stopping(
            program.path(), settings, [] { return t0; },
            [this](const std::string& page) { shown.push_back(page); });
        reading.IntervalText = c.interval;
        try {
            stopping.CreateHighChart(reading);
            ADD_FAILURE() << "the build went through";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(readFile(pageFile), "earlier page");
        EXPECT_TRUE(shown.empty());
    }
}

// The build done the plain way, step by step as the chart is described, to
// hold the builder's own against: whole strings, a list of lines, the
// calendar from the standard library. Gives the page, or throws the
// failure's message.
namespace reference {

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
    const std::int64_t secondOfDay = (stamp % day + day) % day;
    const std::int64_t dayNumber = (stamp - secondOfDay) / day;
    const std::int64_t cycles = dayNumber / cycleDays - (dayNumber % cycleDays < 0 ? 1 : 0);
    const year_month_day date{sys_days{days{dayNumber - cycles * cycleDays}}};
    const hh_mm_ss clock{seconds{secondOfDay}};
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
    return digits() && i == value.size();
}

std::string page(const std::string& log, int daysSetting, const SettingsCopy& settings) {
    const std::vector<std::string> lines = linesOf(log);
    const auto n = static_cast<std::int64_t>(lines.size());
    auto stampOf = [&](std::int64_t i) {
        auto fields = fieldsOf(lines[std::size_t(i)]);
        if (fields.empty())
            throw std::runtime_error("Line " + std::to_string(i + 1) +
                                     " of the data log has no field");
        return parseWholeNumber(fields[0]).value_or(0);
    };
    auto lastFields = fieldsOf(lines.back());
    if (lastFields.empty()) throw std::runtime_error("The last line of the data log has no field");
    const std::int64_t last =
        parseWholeNumber(lastFields[0]).value_or(std::int64_t(lastFields.size()));
    const std::int64_t first = stampOf(0);
    std::int64_t dayCount = std::min<std::int64_t>((last - first) / 86400, daysSetting);
    std::string prefix;
    if (dayCount == 0) {
        dayCount = 1;
        prefix = "<";
    }
    const std::int64_t windowStart = last - dayCount * 86400;
    std::int64_t i = 0;
    std::int64_t examined = stampOf(0);
    while (examined < windowStart && i < n - 1) {
        examined = stampOf(i);
        ++i;
    }
    if (i < 1) i = 1;

    std::string left = "[", right = "[";
    for (std::int64_t j = i; j < n; ++j) {
        auto fields = fieldsOf(lines[std::size_t(j)]);
        if (fields.size() < 3)
            throw std::runtime_error("Line " + std::to_string(j + 1) +
                                     " of the data log has fewer than three fields");
        std::string date = dateText(parseWholeNumber(fields[0]).value_or(0));
        for (auto [value, series] : {std::pair{fields[1], &left}, std::pair{fields[2], &right}}) {
            std::replace(value.begin(), value.end(), ',', '.');
            if (isDecimalNumber(value)) *series += "[Date.UTC(" + date + ")," + value + "],";
        }
    }
    left += "],";
    right += "],";

    const std::pair<std::string, std::string> table[] = {
        {"%%TITLE%%", settings.get(Setting::ChartTitle)},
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
    for (std::string line : linesOf(std::string(builtInTemplate()))) {
        if (line.find("%%") != std::string::npos)
            for (const auto& [placeholder, value] : table)
                line = replaceAll(line, placeholder, value);
        out += line + "\r\n";
    }
    return out;
}

}  // namespace reference

// Random logs from a fixed seed: mostly lines as the program writes them,
// with the odd lines the builder takes as well (other line ends, empty and
// quoted fields, stamps with blanks, signs or letters, values it leaves out),
// and now and then a line it refuses.
class RandomLog {
public:
    explicit RandomLog(std::uint64_t seed) : random_(seed) {}

    std::string make(bool withRefusedLines, int count = 0) {
        std::int64_t stamp = pick<std::int64_t>({t0, 0, -3 * day, 250'000'000'000, 86399});
        const std::int64_t step = pick<std::int64_t>({1, 60, 600, 3600, 40'000, 86400});
        if (count == 0) count = int(below(300)) + 1;
        std::string log;
        for (int k = 0; k < count; ++k) {
            const auto forward = static_cast<std::uint64_t>(2 * step + 1);
            stamp += below(10) == 0 ? -std::int64_t(below(2 * day)) : std::int64_t(below(forward));
            std::string line = below(4) == 0 ? oddLine(stamp) : plainLine(stamp);
            if (withRefusedLines && below(150) == 0)
                line = pick<std::string>(
                    {"", ";;", std::to_string(stamp), std::to_string(stamp) + ";1"});
            bool last = k + 1 == count;
            log += line + (last && below(3) == 0
                               ? ""
                               : pick<std::string>({"\r\n", "\r\n", "\r\n", "\n", "\r"}));
        }
        return log;
    }

private:
    std::uint64_t below(std::uint64_t n) { return random_() % n; }
    template <typename T>
    T pick(std::initializer_list<T> choices) {
        return *(choices.begin() + below(choices.size()));
    }

    std::string value() {
        return pick<std::string>({"21.50", "3.70", "-5", "4", "0.00", "123.50", "21,50", "3,7",
                                  "-0,5", "nan", "21.", ".5", "-", "1,2,3", "3..7", "--1", "1-2",
                                  "12,,3", "7.25"});
    }

    std::string plainLine(std::int64_t stamp) {
        return std::to_string(stamp) + ";" + value() + ";" + value() +
               (below(8) == 0 ? "" : ";-" + std::to_string(below(100)));
    }

    std::string oddLine(std::int64_t stamp) {
        std::string s = std::to_string(stamp);
        std::string stampText = pick<std::string>({s, "  " + s, "+" + s, "\t" + s, s + " ", "0x10",
                                                   "stamp", "99999999999999999999", "-99999999999",
                                                   "99999999999", "00000000000000000000" + s});
        switch (below(7)) {
            case 0:
                return ";;" + stampText + ";;" + value() + ";;" + value() + ";";
            case 1:
                return stampText + ";'a;b';" + value() + ";-67";
            case 2:
                return stampText + ";" + value() + ";\"3;70\";-67";
            case 3:
                return stampText + ";" + value() + ";" + value() + ";-67;extra;'q;";
            case 4:
                return stampText + "; " + value() + ";" + value() + " ;-67";
            case 5:
                return stampText + ";2'1;\";'5;" + value();
            default:
                return stampText + ";" + value() + ";" + value() + ";-67";
        }
    }

    std::mt19937_64 random_;
};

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
        auto at = std::mismatch(page.begin(), page.end(), expected.begin(), expected.end());
        auto from = static_cast<std::size_t>(at.first - page.begin());
        from = from < 40 ? 0 : from - 40;
        ADD_FAILURE() << "the page differs from the reference at\n  " << page.substr(from, 100)
                      << "\nwhich should be\n  " << expected.substr(from, 100);
    }
    return failure;
}

TEST_F(ChartBuilderTest, BuildsThePageTheStepsDescribeOnRandomLogs) {
    reading.IntervalText = "";
    RandomLog logs(20261222);
    int built = 0;
    for (int round = 0; round < 150; ++round) {
        const bool refused = round % 5 == 4;
        const std::string log = logs.make(refused);
        const int days = round % 7 + 1;
        settings.set(Setting::Days, std::to_string(days));
        SCOPED_TRACE("round " + std::to_string(round));
        writeLog(log);
        if (expectPageOfReference([this] { return build(); }, log, days, settings).empty()) ++built;
    }
    // Most logs give a page; the refused lines stop some of the others.
    EXPECT_GT(built, 100);
}

// A build keeps what it read and formatted for the next one, which reads
// only what the log gained. Whatever happens to the log between builds, one
// builder gives the page that a build from nothing gives.
TEST_F(ChartBuilderTest, EveryBuildAfterAChangeToTheLogGivesThePageOfABuildFromNothing) {
    reading.IntervalText = "";
    RandomLog logs(20261223);
    std::mt19937_64 random(5);
    auto below = [&](std::uint64_t n) { return static_cast<std::int64_t>(random() % n); };
    const std::string logFile = folder.path() + "/Data/HCDataFile.txt";
    auto append = [&](const std::string& bytes) {
        std::ofstream(logFile, std::ios::app | std::ios::binary) << bytes;
    };
    writeLog(logs.make(false, 300));
    int days = 3;
    settings.set(Setting::Days, "3");
    for (int step = 0; step < 400; ++step) {
        const std::int64_t change = below(16);
        std::string log = readFile(logFile);
        std::string what;
        if (change < 8) {
            what = "lines added";
            append(logs.make(below(10) == 0, int(below(3)) + 1));
        } else if (change == 8) {
            what = "a line end added";
            append(below(2) == 0 ? "\n" : "\r");
        } else if (change == 9 && !log.empty()) {
            what = "a byte changed in place";
            std::fstream file(logFile, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(below(static_cast<std::uint64_t>(log.size())));
            file.put("0123456789;;\r\n"[below(14)]);
        } else if (change == 10 && !log.empty()) {
            what = "the log cut short";
            fs::resize_file(logFile, static_cast<std::uintmax_t>(
                                         below(static_cast<std::uint64_t>(log.size()))));
        } else if (change == 11) {
            what = "the log replaced by another file";
            folder.write("Data/other", logs.make(false, int(below(300)) + 1));
            fs::rename(folder.path() + "/Data/other", logFile);
        } else if (change == 12) {
            days = std::array{1, 2, 3, 7, 1000}[static_cast<std::size_t>(below(5))];
            what = "Days " + std::to_string(days);
            settings.set(Setting::Days, std::to_string(days));
        } else {
            what = "nothing";
        }
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        log = readFile(logFile);
        if (log.empty()) {
            // Nothing to draw: the build leaves the page alone.
            EXPECT_NO_THROW(builder.CreateHighChart(reading));
            writeLog(logs.make(false, 50));
            continue;
        }
        expectPageOfReference([this] { return build(); }, log, days, settings);
    }
}

TEST_F(ChartBuilderTest, LargeLogsAreBuiltInPartsAsOneWould) {
    // Logs of megabytes are formatted in parts side by side: the page is
    // the same, and a refused line is the first one in line order.
    reading.IntervalText = "";
    settings.set(Setting::Days, "1000");
    RandomLog logs(7);
    std::string large = logs.make(false, 200'000);
    while (large.ends_with('\r') || large.ends_with('\n')) large.pop_back();
    large += "\r\n";
    const std::string refusedLine = "1709622540;21.50\r\n";
    const std::string logsToBuild[] = {
        large,
        large + refusedLine + large,
        large + refusedLine + large + refusedLine + large,
    };
    for (const std::string& log : logsToBuild) {
        SCOPED_TRACE(log.size());
        writeLog(log);
        const std::string failure =
            expectPageOfReference([this] { return build(); }, log, 1000, settings);
        EXPECT_EQ(failure.empty(), &log == &logsToBuild[0]);
    }

    // Built in parts, then kept: readings added go on from the last part,
    // and a window that moves takes its points from the part it starts in.
    std::string log = readingsEvery(60, 200'000);
    writeLog(log);
    (void)build();
    const std::string logFile = folder.path() + "/Data/HCDataFile.txt";
    std::int64_t next = t0 + 200'000 * 60;
    for (const char* days : {"1000", "1000", "100", "1000", "3", "3"}) {
        SCOPED_TRACE(days);
        const std::string added = logLine(next) + logLine(next + 60, ";22.00;3.69;-70");
        next += 120;
        std::ofstream(logFile, std::ios::app | std::ios::binary) << added;
        log += added;
        settings.set(Setting::Days, days);
        expectPageOfReference([this] { return build(); }, log, std::stoi(days), settings);
    }
}

TEST_F(ChartBuilderTest, PageIsReplacedWholeWithNothingLeftBeside) {
    writeLog(readingsEvery(600, 3));
    const std::string first = build();
    fs::permissions(builder.chartFileName(), fs::perms(0640));
    // A reader that has the old page open keeps reading the old page.
    std::ifstream reader(builder.chartFileName(), std::ios::binary);
    writeLog(readingsEvery(600, 5));
    const std::string second = build();
    EXPECT_NE(second, first);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), first);
    EXPECT_EQ(fs::status(builder.chartFileName()).permissions(), fs::perms(0640));
    // A page that cannot take the place of the old one leaves no temporary
    // file behind either.
    fs::remove(builder.chartFileName());
    fs::create_directories(builder.chartFileName() + "/in-the-way");
    EXPECT_THROW(builder.CreateHighChart(reading), std::runtime_error);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Data", "HighChart.htm"}));
}

TEST_F(ChartBuilderTest, TemplateWithMoreDataPlaceholdersThanOneWriteTakes) {
    reading.IntervalText = "";
    writeLog(logLine(t0 - 60) + logLine(t0));
    std::string templateText, expected;
    for (int k = 0; k < 1500; ++k) {
        templateText += "%%LEFTDATA%%" + std::to_string(k) + "%%RIGHTDATA%%\r\n";
        expected += "[[Date.UTC(2024,2,05,07,09),21.50],]," + std::to_string(k) +
                    "[[Date.UTC(2024,2,05,07,09),3.70],],\r\n";
    }
    writeTemplate(templateText);
    EXPECT_EQ(build(), expected);
}

TEST_F(ChartBuilderTest, PageThatCannotBeWrittenStopsTheBuild) {
    writeLog(readingsEvery(600, 2));
    fs::create_directories(builder.chartFileName() + "/in-the-way");
    EXPECT_THROW(builder.CreateHighChart(reading), std::runtime_error);
    EXPECT_TRUE(shown.empty());
}

}  // namespace
}  // namespace corvalis::test
