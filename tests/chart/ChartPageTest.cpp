// The template filled in: placeholders, values, the built-in template.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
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

// Checks how a template and its values become the bytes of a page. The tests on the fixture go
// through a whole build with a log, settings and sometimes a user template in the folder, and
// compare the text that build() returns. The others look at the built-in template directly, or at
// ChartPage, whose pages can be left open for a new subtitle and signal strength. Two rules run
// through them: placeholders are replaced in a fixed order, and a value is written differently in
// HTML, in script code and inside a script string.
class ChartPageTest : public ChartFixture {};

TEST_F(ChartPageTest, SignalStrengthShownOnlyWhenAWholeNumber) {
    // Only digits with an optional minus sign are shown; a plus sign, a lone minus or a fraction
    // leaves the number out while the text around it stays, giving "RSSI: dB". The value comes
    // from the reading and not from the log, so one log line is enough.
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

// Names must match exactly: small letters or a space before the closing signs leave the text as it
// is. %%HOVER%% is known but filled with nothing. A placeholder may occur more than once on a
// line, as %%LEFTDATA%% does, and the last line gets a CR LF even though the template ends without
// one.
TEST_F(ChartPageTest, FillsEveryPlaceholderOfAUserTemplate) {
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

// Placeholders are handled one after the other, each over the whole text so far. A title of
// %%DAYS%% is therefore filled in later, while a title of %%TITLE%% stays because its turn is
// over. In the same way a maximum of %%TITLE%%|%%RIGHTMIN%% keeps the first part and turns the
// second into 2.80. Changing the order of the replacements would change these pages.
TEST_F(ChartPageTest, EachValueIsOpenToTheReplacementsAfterIt) {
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
        // Both are cleared because the template holds both placeholders and the settings outlive a
        // round; a value from the row before would be added to the expected line.
        settings.set(Setting::ChartTitle, "");
        settings.set(Setting::MaxTemp, "");
        settings.set(c.key, c.value);
        EXPECT_EQ(build(), c.line + "\r\n"s);
    }
}

// The template is looked up again at each build, so adding, changing or deleting the file takes
// effect without a new builder. The built-in text used as a user template must give the same page,
// so both go through the same filling.
TEST_F(ChartPageTest, UserTemplateReplacesTheBuiltInOneWhileItExists) {
    writeLog(readingsEvery(600, 3));
    std::string builtIn = build();
    writeTemplate(builtInTemplate());
    EXPECT_EQ(build(), builtIn);
    writeTemplate("mine\r\n");
    EXPECT_EQ(build(), "mine\r\n");
    fs::remove(folder.path() + "/HighChart-template.htm");
    EXPECT_EQ(build(), builtIn);
}

TEST_F(ChartPageTest, BuiltInPageIsCompleteAndEndsEveryLineWithCrLf) {
    writeLog(readingsEvery(600, 3));
    std::string page = build();
    EXPECT_EQ(page.find("%%"), std::string::npos);
    // Equal counts of CR LF, LF and CR mean that no CR or LF stands alone.
    EXPECT_EQ(occurrences(page, "\r\n"), 288u);
    EXPECT_EQ(occurrences(page, "\n"), 288u);
    EXPECT_EQ(occurrences(page, "\r"), 288u);
    EXPECT_TRUE(page.ends_with("</html>\r\n \r\n"));
    EXPECT_NE(page.find("<title>Chart Title</title>"), std::string::npos);
    EXPECT_NE(page.find("type: 'line'"), std::string::npos);
}

TEST(BuiltInTemplate, HoldsEachPlaceholderAsOftenAsThePageNeeds) {
    // %%HOVER%% is listed with 0 because the builder fills it though the built-in template has no
    // use for it. A change to the template that adds or drops a placeholder needs its count
    // changed here.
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
    // Each placeholder has an opening and a closing "%%", so the 27 counted above account for 54.
    // A misspelt or unknown name adds to the left side only and fails here.
    EXPECT_EQ(occurrences(text, "%%"), 2 * total) << "a placeholder the builder does not fill";
    // The data values bring their own comma.
    EXPECT_NE(text.find("data: %%RIGHTDATA%%\r\n"), std::string_view::npos);
    // The line must end right after the placeholder: the filled value ends in "],", so a comma in
    // the template would make two.
    EXPECT_NE(text.find("data: %%LEFTDATA%%\r\n"), std::string_view::npos);
}

TEST(BuiltInTemplate, IsPlainAsciiWithCrLfLineEnds) {
    std::string_view text = builtInTemplate();
    EXPECT_EQ(occurrences(text, "\r\n"), 288u);
    EXPECT_EQ(occurrences(text, "\r"), 288u);
    EXPECT_EQ(occurrences(text, "\n"), 288u);
    EXPECT_TRUE(text.starts_with("<html>\r\n"));
    EXPECT_TRUE(text.ends_with("\r\n \r\n"));
    for (char c : text)
        EXPECT_TRUE((c >= ' ' && c <= '~') || c == '\r' || c == '\n') << static_cast<int>(c);
    EXPECT_NE(text.find("charset=\"Windows-1252\" http-equiv=\"X-UA-Compatible\" "
                        "content=\"IE=edge\""),
              std::string_view::npos);
    // The browser runs these scripts in the order they stand, so jQuery has to come first.
    EXPECT_LT(text.find("js/jquery.min.js"), text.find("js/highstock.js"));

    // In the script only the labels' colour and position are double-quoted.
    const std::string_view opening = "<script type=\"text/javascript\">";
    // An ASSERT, because without the tag the sum in the next line would wrap round to a small
    // offset and the checks after it would read the wrong text.
    ASSERT_NE(text.find(opening), std::string_view::npos);
    // The view reaches to the end of the template and not just to the closing tag, so double
    // quotes after the script would be counted as well.
    std::string_view script = text.substr(text.find(opening) + opening.size());
    std::vector<std::string_view> doubleQuoted;
    for (auto open = script.find('"'); open != std::string_view::npos;) {
        auto close = script.find('"', open + 1);
        doubleQuoted.push_back(script.substr(open + 1, close - open - 1));
        open = script.find('"', close + 1);
    }
    EXPECT_EQ(doubleQuoted,
              (std::vector<std::string_view>{"#A0A0A0", "absolute", "#A0A0A0", "absolute"}));
}

// 1500 lines with two series each make 3000 data values, with text between them. The number in the
// middle makes every line different, so a piece that is lost, repeated or out of order at the
// border between two writes shows up in the comparison.
TEST_F(ChartPageTest, TemplateWithMoreDataPlaceholdersThanOneWriteTakes) {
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

// The line of the page that holds the chart's title in the script.
std::string scriptTitleOf(const std::string& page) {
    // The anchor includes the line break and the indentation, so it has to follow the built-in
    // template if its layout changes. The rest of the line is returned with its quotes. A line
    // break in the title cannot cut it short, as the script holds it in escaped form.
    const std::string anchor = "title: {\r\n      text: ";
    std::size_t at = page.find(anchor);
    if (at == std::string::npos) return "(no title)";
    at += anchor.size();
    return page.substr(at, page.find("\r\n", at) - at);
}

TEST_F(ChartPageTest, TitleIsWrittenSoThatTheBrowserShowsItAsTyped) {
    const struct {
        const char* title;
        const char* html;    // in <title>
        const char* script;  // the script's string literal, with its quotes
    } cases[] = {
        {"Bob's shed", "Bob's shed", "'Bob\\'s shed'"},
        {"C:\\temp\\", "C:\\temp\\", "'C:\\\\temp\\\\'"},
        {"say \"hi\" `now`", "say \"hi\" `now`", "'say \\\"hi\\\" \\`now\\`'"},
        {"\u0422\u0435\u043f\u043b\u0438\u0446\u0430 S\u00fcd",
         "&#1058;&#1077;&#1087;&#1083;&#1080;&#1094;&#1072; S\xfc"
         "d",
         "'\\u0422\\u0435\\u043F\\u043B\\u0438\\u0446\\u0430 S\xfc"
         "d'"},
        // Windows-1252 holds these: single bytes as before.
        {"K\u00fcche 21\u00b0C \u20ac\u2019",
         "K\xfc"
         "che 21\xb0"
         "C \x80\x92",
         "'K\xfc"
         "che 21\xb0"
         "C \x80\x92'"},
        {"\U0001F600 hot", "&#128512; hot", "'\\uD83D\\uDE00 hot'"},
        {"</script><b>", "</script><b>", "'<\\/script><b>'"},
        {"two\r\nlines", "two\r\nlines", "'two\\r\\nlines'"},
        {"\xff not UTF-8", "? not UTF-8", "'? not UTF-8'"},
    };
    reading.IntervalText = "";
    writeLog(logLine(t0 - 60) + logLine(t0));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        settings.set(Setting::ChartTitle, c.title);
        const std::string page = build();
        EXPECT_NE(page.find("<title>"s + c.html + "</title>"), std::string::npos);
        EXPECT_EQ(scriptTitleOf(page), c.script);
    }
}

// A page is held as a row of pieces, so two pages can be split differently and still be equal;
// joining them compares the bytes alone.
std::string bytesOf(const ChartPage& page) {
    std::string bytes;
    for (std::string_view piece : page.pieces()) bytes += piece;
    return bytes;
}

// A page left open and filled at each reading is the page made with that
// reading's values, wherever its places stand and whatever stands around
// them; a value that could take part in a later placeholder is never left
// open, and a page that cannot take a reading's values says so.
TEST(OpenChartPage, FilledIsThePageMadeWithTheValues) {
    const char* const templates[] = {
        "<p>%%DAYS%% RSSI: %%HTML%%dB</p>\r\n",
        "<script>var s = '%%DAYS%%', r = \"%%HTML%%\"; // %%DAYS%%\r\nx(%%HTML%%);</script>\r\n",
        // With the signal strength empty, %%LEFTAXIS%% is found across its place.
        "%%LEFT%%HTML%%AXIS%% %%LEFTDATA%%%%DAYS%%%%RIGHTDATA%% %%DA%%HTML%%YS%%\r\n",
        "%%TITLE%%|%%HTML%%%%DAYS%%|%%LEFTMAX%%\r\n",
        "no places at all\r\n",
    };
    // The title and the maximum bring placeholders of their own, so the subtitle and the signal
    // strength may also have to be filled inside other values, not only where the template names
    // them.
    PageValues first{.title = "%%DAYS%% \u2603",
                     .interval = "5",
                     .maxTemp = "%%HTML%%",
                     .minTemp = "-20",
                     .subtitle = "Chart for 1 day",
                     .rssi = "-67"};
    // A subtitle of capitals alone, or with a '%', could be part of a
    // placeholder: the page left open does not take it.
    const struct {
        const char* subtitle;
        const char* rssi;
        bool taken;
    } readings[] = {
        {"Chart for 1 day  ~ Next reading: 10:15 ", "-67", true},
        {"Chart for <1 day", "-5", true},
        {"Chart for 2 days  ~ Next reading: 10:16 ", "", true},
        {"it's \\ </script> \r\n", "12", true},
        {"CAPITALS", "-67", false},
        {"50%", "-67", false},
    };
    for (const char* text : templates) {
        SCOPED_TRACE(text);
        // An empty signal strength joins the text on both sides of it and can form a new
        // placeholder, which a number cannot. A page opened with -67 thus refuses an empty value
        // and one opened with an empty value refuses a number: the third row is taken only in the
        // second pass, and rows one, two and four only in the first.
        for (const std::string rssi : {"-67", ""}) {
            first.rssi = rssi;
            const ChartPage open = ChartPage::leftOpen(text, first);
            for (const auto& reading : readings) {
                SCOPED_TRACE(std::string(reading.subtitle) + " / " + reading.rssi);
                // Starts from the values the page was opened with, so that the two pages differ
                // from each other in nothing but how they were made.
                PageValues values = first;
                values.subtitle = reading.subtitle;
                values.rssi = reading.rssi;
                const std::optional<ChartPage> page = open.filled(values.subtitle, values.rssi);
                // An empty signal strength is written in, and taken only as itself.
                EXPECT_EQ(page.has_value(), reading.taken && rssi.empty() == values.rssi.empty());
                if (page) {
                    EXPECT_EQ(bytesOf(*page), bytesOf(ChartPage(text, values)));
                }
            }
        }
    }
}

// The titles mix quotes, backslashes, placeholders, tags and characters at the edges of
// Windows-1252, and the reference works out the expected page for each. The log spans forty
// minutes, so all of it lies within the one day passed on.
TEST_F(ChartPageTest, TitlesOfAnyCharactersGiveThePageOfTheReference) {
    reading.IntervalText = "";
    const std::string log = readingsEvery(600, 5);
    writeLog(log);
    for (const char* title :
         {"Bob's shed", "\\", "\u0422\u0435\u043f\u043b\u0438\u0446\u0430 S\u00fcd's", "'\"\\`",
          "\U0001F321\uFE0F \u00b0C", "%%DAYS%% \u2603", "a</script>b", "line\nbreak\r",
          "\u00a0\u00ff\u0100\u2122\uffff"}) {
        SCOPED_TRACE(title);
        settings.set(Setting::ChartTitle, title);
        expectPageOfReference([this] { return build(); }, log, 1, settings);
    }
}

TEST_F(ChartPageTest, ValuesAreWrittenForWhereTheyStandInAUserTemplate) {
    settings.set(Setting::ChartTitle, "\u0422'\\");
    reading.IntervalText = "";
    writeLog(logLine(t0 - 60) + logLine(t0));
    // Each line puts the title in another surrounding, and the scan has to follow the script to
    // tell them apart. Tags count in any case, as SCRIPT and Script show. The escaped quote in
    // 'it\'s does not end its string, a quote inside a comment opens none, and a string left open
    // ends with its line, so the title at the start of the last line is plain code again.
    writeTemplate(
        "<p title=%%TITLE%%>%%TITLE%%</p>\r\n"
        "<SCRIPT type=\"text/javascript\">var a = '%%TITLE%%', b = \"%%TITLE%%\";\r\n"
        "var c = `%%TITLE%%`, d = 'it\\'s %%TITLE%%'; // '%%TITLE%%\r\n"
        "/* ' */ x(%%TITLE%%); 'open %%TITLE%%\r\n"
        "%%TITLE%% '%%DAYS%%'</Script>%%TITLE%%\r\n");
    // Inside the three kinds of quotes the title's quote and backslash are escaped. In comments
    // and plain code only the Cyrillic letter is, and outside the script it becomes &#1058; while
    // the quote and the backslash stay as they are.
    EXPECT_EQ(build(),
              "<p title=&#1058;'\\>&#1058;'\\</p>\r\n"
              "<SCRIPT type=\"text/javascript\">var a = '\\u0422\\'\\\\', b = "
              "\"\\u0422\\'\\\\\";\r\n"
              "var c = `\\u0422\\'\\\\`, d = 'it\\'s \\u0422\\'\\\\'; // '\\u0422'\\\r\n"
              "/* ' */ x(\\u0422'\\); 'open \\u0422\\'\\\\\r\n"
              "\\u0422'\\ 'Chart for <1 day'</Script>&#1058;'\\\r\n");
}

}  // namespace
}  // namespace corvalis::test
