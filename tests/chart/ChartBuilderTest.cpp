// The builder as the program uses it: the window of days, the subtitle,
// the files it reads and writes, and the builds that stop.

#include <sys/stat.h>

#include <gmock/gmock.h>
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

#include "chart/ChartBuilder.h"
#include "chart/ChartPage.h"
#include "core/AtomicFile.h"
#include "support/ChartFixture.h"
#include "support/Poll.h"
#include "support/RandomLog.h"
#include "support/ReferenceChart.h"
#include "support/TempFolder.h"
#include "support/TestHold.h"

namespace corvalis::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Builds chart pages from data logs in a temporary program folder and compares them with values
// worked out by hand or with a reference page. A test sets the fixture's settings, reading and
// clock, writes a log and then runs a build; the builder takes up that shared state when it
// builds, so it must be in place before the call. Tests of the page's text use what build()
// returns, while those that expect no new page call CreateHighChart directly. The list shown
// receives the page's file name after a finished build, so an empty list proves that nothing was
// announced.
class ChartBuilderTest : public ChartFixture {};

// Sorted because a directory iterator gives entries in no set order, and the callers compare whole
// lists. Hidden names are included, so a temporary file left in the folder makes such a comparison
// fail.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(ChartBuilderTest, NamesItsFilesInTheProgramFolder) {
    EXPECT_EQ(builder.dataFileName(), folder.path() + "/Data/HCDataFile.txt");
    EXPECT_EQ(builder.chartFileName(), folder.path() + "/HighChart.htm");
}

TEST_F(ChartBuilderTest, WindowOfWholeDaysEndsAtTheNewestLine) {
    // The window runs back from the newest line in whole days, and no further than the log
    // reaches. With 36 hours logged and seven days asked, 1.5 days are cut to 1: the newest line
    // is 6 March 19:09, the window starts on 5 March 19:09, and the 24 hourly points begin at
    // 20:09. The starting line itself is no point, which is why one line gives none and two lines
    // give one. Date.UTC counts months from 0, so the 2 stands for March.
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
        // The right axis series stands before the left one in the page, hence index 0 for right
        // and 1 for left.
        std::string right = dataOf(page, 0);
        std::string left = dataOf(page, 1);
        EXPECT_EQ(occurrences(left, "[Date.UTC("), c.points);
        EXPECT_EQ(occurrences(right, "[Date.UTC("), c.points);
        if (c.points == 0) {
            EXPECT_EQ(left, "[],");
            EXPECT_EQ(right, "[],");
        } else {
            // A series opens with its own bracket before the first point's, as in "[[Date.UTC(",
            // so the comparison starts one character in.
            EXPECT_EQ(left.substr(1, std::string_view(c.firstPoint).size()), c.firstPoint);
            EXPECT_EQ(right.substr(1, std::string_view(c.firstPoint).size()), c.firstPoint);
        }
    }
}

TEST_F(ChartBuilderTest, ExampleLineGivesOnePointPerSeries) {
    reading.IntervalText = "";
    // The first line only opens the window. Its values differ from those of the second line, so if
    // it were drawn by mistake, 20.00 or 3.60 would show up in the data below.
    writeLog(logLine(t0 - 60, ";20.00;3.60;-60") + "1709622540;21.50;3.70;-67\r\n");
    std::string page = build();
    EXPECT_EQ(dataOf(page, 1), "[[Date.UTC(2024,2,05,07,09),21.50],],");
    EXPECT_EQ(dataOf(page, 0), "[[Date.UTC(2024,2,05,07,09),3.70],],");
    EXPECT_EQ(subtitleOf(page), "Chart for <1 day");
    EXPECT_EQ(shown, std::vector<std::string>{builder.chartFileName()});
}

TEST_F(ChartBuilderTest, SubtitleTellsTheNextReading) {
    // The time is the clock plus the interval in minutes, wrapped to one day: 23:50 plus 30 gives
    // 00:20, and 00:10 minus 20 gives 23:50 of the day before. A clock before 1970 must wrap
    // upwards as well: -day + 60 is 00:01, and five minutes more is 00:06. An empty interval drops
    // the whole addition, whereas "0" keeps it and shows the present time.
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

TEST_F(ChartBuilderTest, NoLogOrAnEmptyOneLeavesThePageAlone) {
    // Three states in turn: no log and no page, no log beside an earlier page, and an empty log
    // beside that page. None of them is an error, so the calls must return without throwing,
    // create or change no page and announce nothing.
    builder.CreateHighChart(reading, TestHold{});
    EXPECT_FALSE(fs::exists(builder.chartFileName()));
    folder.write("HighChart.htm", "page of an earlier run");
    builder.CreateHighChart(reading, TestHold{});
    writeLog("");
    builder.CreateHighChart(reading, TestHold{});
    EXPECT_EQ(readFile(builder.chartFileName()), "page of an earlier run");
    EXPECT_TRUE(shown.empty());
}

TEST_F(ChartBuilderTest, StoppedBuildKeepsThePreviousPage) {
    // Each row stops the build at another stage, and the message must name the culprit, with log
    // lines counted from 1. Separators alone make no field, so ";;" is refused like a blank line.
    // A line that becomes a point needs three fields, while one before the window is still refused
    // when it has none. The quoted case has its fields swallowed by the open quote, which leaves
    // the time and one long field.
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
        // A new folder for each row, so that the directory one row puts in the template's place
        // cannot stop the builds of the others.
        TempFolder program;
        program.write("Data/HCDataFile.txt", c.log);
        std::string pageFile = program.write("HighChart.htm", "earlier page");
        // Rows without a preparation hold nullptr, which makes an empty std::function; calling
        // that would throw std::bad_function_call.
        if (c.prepare) c.prepare(program);
        // This builder has its own folder but reports to the fixture's list, so the check on shown
        // below covers it too.
        ChartBuilder stopping(
            program.path(), settings, [] { return t0; },
            [this](const std::string& page, const ChartPageChange&) { shown.push_back(page); });
        reading.IntervalText = c.interval;
        try {
            stopping.CreateHighChart(reading, TestHold{});
            ADD_FAILURE() << "the build went through";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(readFile(pageFile), "earlier page");
        EXPECT_TRUE(shown.empty());
    }
}

TEST_F(ChartBuilderTest, BuildsThePageTheStepsDescribeOnRandomLogs) {
    reading.IntervalText = "";
    RandomLog logs(20261222);
    int built = 0;
    for (int round = 0; round < 150; ++round) {
        // Rounds 4, 9, 14 and so on ask for refused lines, 30 of the 150. Since 5 and 7 share no
        // factor, both kinds of log meet every window from 1 to 7 days.
        const bool refused = round % 5 == 4;
        const std::string log = logs.make(refused);
        const int days = round % 7 + 1;
        settings.set(Setting::Days, std::to_string(days));
        SCOPED_TRACE("round " + std::to_string(round));
        writeLog(log);
        // The build is handed over as a callable, so it runs inside the helper and not before it.
        // An empty result counts as a page built. The bound of 100 below keeps the test from
        // passing when nearly every log is refused and hardly a page has been compared.
        if (expectPageOfReference([this] { return build(); }, log, days, settings).empty()) ++built;
    }
    // Most logs give a page; the refused lines stop some of the others.
    EXPECT_GT(built, 100);
}

TEST_F(ChartBuilderTest, PageIsReplacedWholeWithNothingLeftBeside) {
    writeLog(readingsEvery(600, 3));
    const std::string first = build();
    // Set before the second build, because the new page has to take over the mode of the file it
    // replaces.
    fs::permissions(builder.chartFileName(), fs::perms(0640));
    // A reader that has the old page open keeps reading the old page.
    std::ifstream reader(builder.chartFileName(), std::ios::binary);
    writeLog(readingsEvery(600, 5));
    const std::string second = build();
    EXPECT_NE(second, first);
    // The stream was opened before the second build but is first read here. It still gets the old
    // text in full, which would fail if the build had rewritten the file in place.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), first);
    EXPECT_EQ(fs::status(builder.chartFileName()).permissions(), fs::perms(0640));
    // A page that cannot take the place of the old one leaves no temporary
    // file behind either.
    fs::remove(builder.chartFileName());
    // A directory that is not empty cannot be replaced by renaming a file onto it, so the build
    // fails at its last step, with the new page already written out under another name. The old
    // page is removed first because no directory can be made where a file stands.
    fs::create_directories(builder.chartFileName() + "/in-the-way");
    EXPECT_THROW(builder.CreateHighChart(reading, TestHold{}), std::runtime_error);
    // The page the second build replaced waits for the builder's quiet
    // moment; it goes now.
    builder.removeOldPages();
    EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{"Data", "HighChart.htm"}));
}

TEST_F(ChartBuilderTest, ReplacedPageGoesOnlyWhenNoBuildHasRunForAMoment) {
    // An hour is far longer than the test runs, so the timed removal cannot step in, and what
    // disappears below was removed by a build, by removeOldPages() or by the destructor.
    builder.setQuietBeforeRemoval(std::chrono::hours(1));
    writeLog(readingsEvery(600, 3));
    const std::string first = build();
    EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{"Data", "HighChart.htm"}));
    writeLog(readingsEvery(600, 4));
    const std::string second = build();
    // Returns the contents and not the names, so the checks can tell which of the earlier pages is
    // the one still waiting.
    auto waiting = [&] {
        std::vector<std::string> pages;
        for (const std::string& name : namesIn(folder.path()))
            if (isTemporaryFileName(name)) pages.push_back(readFile(folder.path() + "/" + name));
        return pages;
    };
    // The replaced page is still there, hidden, whole, and never served.
    EXPECT_EQ(waiting(), (std::vector<std::string>{first}));
    // At most one old page waits: the next build removes it before it
    // writes its own, and leaves the one it replaced.
    writeLog(readingsEvery(600, 5));
    (void)build();
    EXPECT_EQ(waiting(), (std::vector<std::string>{second}));
    builder.removeOldPages();
    EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{"Data", "HighChart.htm"}));

    // What still waits when the builder ends goes with it.
    {
        // A second builder on the same folder. Its first build already replaces a page, yet after
        // three builds there are just three names: Data, the page and one old page. The destructor
        // at the end of the block must remove that last one in spite of the hour set.
        ChartBuilder ending(
            folder.path(), settings, [] { return t0; },
            [](const std::string&, const ChartPageChange&) {});
        ending.setQuietBeforeRemoval(std::chrono::hours(1));
        ending.CreateHighChart(reading, TestHold{});
        ending.CreateHighChart(reading, TestHold{});
        ending.CreateHighChart(reading, TestHold{});
        EXPECT_EQ(namesIn(folder.path()).size(), 3u);
    }
    EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{"Data", "HighChart.htm"}));

    // After the quiet moment the builder's task removes them by itself.
    builder.setQuietBeforeRemoval(std::chrono::milliseconds(10));
    (void)build();
    (void)build();
    // The removal happens on its own some time after the builds return, so the folder is checked
    // with a time limit and not just once. Ten seconds leave ample room for a quiet time of 10
    // milliseconds on a slow machine.
    EXPECT_TRUE(waitFor(
        [&] {
            return namesIn(folder.path()) == std::vector<std::string>{"Data", "HighChart.htm"};
        },
        std::chrono::seconds(10)));
}

TEST_F(ChartBuilderTest, PageThatCannotBeWrittenStopsTheBuild) {
    writeLog(readingsEvery(600, 2));
    // The page's place is taken by a directory with content, so the finished page cannot be moved
    // there. The page must not be announced before it is in place, which the empty list confirms.
    fs::create_directories(builder.chartFileName() + "/in-the-way");
    EXPECT_THROW(builder.CreateHighChart(reading, TestHold{}), std::runtime_error);
    EXPECT_TRUE(shown.empty());
}

// A FIFO or a device in the place of the log or the template would hold the
// build for good, and /dev/zero never ends: the build refuses both at once.
TEST_F(ChartBuilderTest, ALogOrTemplateThatIsNoRegularFileStopsTheBuildAtOnce) {
    for (const std::string name : {"Data/HCDataFile.txt", "HighChart-template.htm"}) {
        SCOPED_TRACE(name);
        for (const bool fifo : {true, false}) {
            // Every pass starts with a good log and no template, so that only the one path under
            // test is wrong. Removing a file that does not exist is no error for fs::remove.
            writeLog(readingsEvery(600, 2));
            fs::remove(folder.path() + "/HighChart-template.htm");
            const std::string path = folder.path() + "/" + name;
            fs::remove(path);
            if (fifo)
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            else
                fs::create_symlink("/dev/zero", path);
            try {
                builder.CreateHighChart(reading, TestHold{});
                ADD_FAILURE() << "the build went on";
            } catch (const std::runtime_error& failure) {
                EXPECT_THAT(failure.what(), ::testing::HasSubstr("not a regular file"));
            }
            // Removes the link itself and not /dev/zero, and clears the path before the next pass
            // puts a real log there.
            fs::remove(path);
        }
    }
    EXPECT_TRUE(shown.empty());
}

}  // namespace
}  // namespace corvalis::test
