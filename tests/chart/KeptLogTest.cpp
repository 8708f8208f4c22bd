// What a build keeps for the next one.

#include <gtest/gtest.h>
#include <sys/stat.h>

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
#include "support/TestHold.h"

namespace corvalis::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class KeptLogTest : public ChartFixture {};

// A build keeps what it read and formatted for the next one, which reads
// only what the log gained. Whatever happens to the log between builds, one
// builder gives the page that a build from nothing gives.
TEST_F(KeptLogTest, EveryBuildAfterAChangeToTheLogGivesThePageOfABuildFromNothing) {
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
            EXPECT_NO_THROW(builder.CreateHighChart(reading, TestHold{}));
            writeLog(logs.make(false, 50));
            continue;
        }
        expectPageOfReference([this] { return build(); }, log, days, settings);
    }
}

// Only a log of the same file that is longer and still has its old last
// bytes is read from its old end; a change that keeps the file but not
// those bytes, or keeps its size, is found by the digest of its first bytes.
TEST_F(KeptLogTest, OnlyALogThatGrewAsTheProgramWritesIsReadFromItsOldEnd) {
    reading.IntervalText = "";
    settings.set(Setting::Days, "1000");
    const std::string first = readingsEvery(60, 200);
    const std::string added = logLine(t0 + 200 * 60, ";30.00;3.50;-60");
    std::string edited = first;
    edited[std::string(logLine(t0)).size() + 11] = '9';  // a value of line 2
    std::string editedAtTheEnd = first;
    // The volts of the line before the last: the last line is read anew at
    // every build anyway.
    editedAtTheEnd[first.size() - logLine(t0).size() - 6] = '9';
    const struct {
        const char* name;
        std::string log;  // written into the same file, over what it held
    } cases[] = {
        {"lines added", first + added},
        {"a value near the old end changed, and lines added", editedAtTheEnd + added},
        {"a value changed, the size kept", edited},
        {"rewritten longer from the start", readingsEvery(120, 150) + first.substr(0, 1500)},
        {"cut short", first.substr(0, first.size() / 2)},
    };
    const std::string logFile = folder.path() + "/Data/HCDataFile.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeLog(first);
        (void)build();
        struct stat before {};
        ASSERT_EQ(::stat(logFile.c_str(), &before), 0);
        {
            // In place: the same file, its bytes overwritten and its size set.
            std::fstream file(logFile, std::ios::in | std::ios::out | std::ios::binary);
            file.write(c.log.data(), static_cast<std::streamsize>(c.log.size()));
        }
        fs::resize_file(logFile, c.log.size());
        struct stat after {};
        ASSERT_EQ(::stat(logFile.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        expectPageOfReference([this] { return build(); }, c.log, 1000, settings);
    }
}

// The points a build keeps are not held in memory but copied from the page
// it wrote, and only from that page as it left it: a page changed in any
// way between builds, also in place and keeping its size, has the next build
// format its points from the log.
TEST_F(KeptLogTest, KeptPointsComeOnlyFromThePageAsTheBuilderLeftIt) {
    reading.IntervalText = "";
    settings.set(Setting::Days, "1000");
    const std::string pageFile = folder.path() + "/HighChart.htm";
    auto inPlace = [&](const std::function<void(std::string&)>& change) {
        return [&pageFile, change] {
            std::string page = readFile(pageFile);
            change(page);
            std::fstream file(pageFile, std::ios::in | std::ios::out | std::ios::binary);
            file.write(page.data(), static_cast<std::streamsize>(page.size()));
        };
    };
    auto aPointsDigit = [](std::string& page) {
        const std::size_t at = page.find("[Date.UTC(", page.size() / 2);
        page[page.find("),", at) + 2] ^= 1;
    };
    const struct {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"nothing", [] {}},
        {"a point's digit changed in place, the size kept", inPlace(aPointsDigit)},
        {"the first byte changed in place", inPlace([](std::string& page) { page[0] ^= 1; })},
        {"cut short", [&] { fs::resize_file(pageFile, fs::file_size(pageFile) / 2); }},
        {"removed", [&] { fs::remove(pageFile); }},
        {"replaced by another file with a point changed",
         [&] {
             std::string page = readFile(pageFile);
             aPointsDigit(page);
             folder.write("other.htm", page);
             fs::rename(folder.path() + "/other.htm", pageFile);
         }},
        {"written again with the same bytes", inPlace([](std::string&) {})},
    };
    const std::string logFile = folder.path() + "/Data/HCDataFile.txt";
    std::string log = readingsEvery(60, 30'000);
    writeLog(log);
    std::int64_t next = t0 + 30'000 * 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)build();
        c.change();
        const std::string added = logLine(next, ";22.00;3.69;-70");
        next += 60;
        std::ofstream(logFile, std::ios::app | std::ios::binary) << added;
        log += added;
        expectPageOfReference([this] { return build(); }, log, 1000, settings);
    }
}

// Kept points are copied from where the last page holds them, however its
// template places the series: each page is the one a builder of its own
// builds from nothing, in a folder of its own. A short chart's page is put
// together in memory, a long one's written to its file a stretch at a time.
TEST_F(KeptLogTest, KeptPointsAreCopiedFromWhereverTheTemplatePutThem) {
    reading.IntervalText = "";
    const struct {
        const char* name;
        std::string text;
    } templates[] = {
        {"each series three times",
         "a%%LEFTDATA%%b%%RIGHTDATA%%c%%LEFTDATA%%%%RIGHTDATA%%\r\n"
         "%%RIGHTDATA%%%%LEFTDATA%%%%DAYS%%"},
        {"the right series only", "<p>%%DAYS%%</p>%%RIGHTDATA%%"},
        {"no series", "<p>%%DAYS%%</p>"},
        {"the built-in one", std::string(builtInTemplate())},
    };
    const struct {
        int lines;
        const char* days;
    } charts[] = {{1000, "3"}, {40'000, "1000"}};
    const std::string logFile = folder.path() + "/Data/HCDataFile.txt";
    for (const auto& chart : charts)
        for (const auto& t : templates) {
            SCOPED_TRACE(t.name + " of "s + std::to_string(chart.lines) + " lines");
            settings.set(Setting::Days, chart.days);
            writeTemplate(t.text);
            std::string log = readingsEvery(600, chart.lines);
            writeLog(log);
            std::int64_t next = t0 + std::int64_t{chart.lines} * 600;
            for (int step = 0; step < 6; ++step) {
                SCOPED_TRACE(step);
                const std::string page = build();
                TempFolder fresh;
                fresh.write("Data/HCDataFile.txt", log);
                fresh.write("HighChart-template.htm", t.text);
                ChartBuilder fromNothing(
                    programFolderChartFiles(fresh.path()), settings, [this] { return now; },
                    [](const std::string&, const ChartPageChange&) {});
                fromNothing.CreateHighChart(reading, TestHold{});
                EXPECT_EQ(page, readFile(fromNothing.chartFileName()));
                if (chart.lines > 1000 && t.name == "the built-in one"s) {
                    EXPECT_GT(page.size(), std::size_t{1} << 20);
                }
                const std::string added =
                    step % 2 == 0 ? logLine(next, ";nan;3.69;-70") : logLine(next);
                next += 600;
                std::ofstream(logFile, std::ios::app | std::ios::binary) << added;
                log += added;
            }
        }
}

}  // namespace
}  // namespace corvalis::test
