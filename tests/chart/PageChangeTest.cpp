/*
 * Checks what the builder tells the view after each build: either a change that turns the page
 * before into the new one, or that the page must be loaded. A test alters the log, a setting, the
 * reading or the template, builds, and takes the change that the builder's callback recorded. It
 * then applies that change to the points read from the page before and compares them with the
 * points of the new page. Log, settings and builder live on from one build to the next, so the
 * order of the steps matters.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "chart/ChartPage.h"
#include "core/ChartPageChange.h"
#include "support/ChartFixture.h"

namespace corvalis::test {
namespace {

// The points of a series' data option, "[[Date.UTC(...),v],...],", one text
// each.
std::vector<std::string> pointsOf(const std::string& data) {
    std::vector<std::string> points;
    const std::string head = "[Date.UTC(";
    for (auto at = data.find(head); at != std::string::npos;) {
        const auto next = data.find(head, at + 1);
        // A point's text runs to the head of the next point, the last one's to the bracket that
        // closes the series. Each text thus ends in its comma, and points from different places in
        // a series compare equal. An empty series, "[],", gives no points.
        points.push_back(
            data.substr(at, (next == std::string::npos ? data.rfind(']') : next) - at));
        at = next;
    }
    return points;
}

// Applies a change as the view would: points leave at the start and at the end, and only then are
// the new ones added, or the cut would take those. With 5 points, 2 dropped, 1 cut and 2 added,
// the third and fourth stay and 4 result. Nothing can be added at the start.
std::vector<std::string> changed(std::vector<std::string> points,
                                 const ChartPageChange::Points& change) {
    EXPECT_LE(change.dropped + change.cut, points.size());
    points.erase(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(change.dropped));
    points.resize(points.size() - change.cut);
    // The added points come without the outer brackets of a series; pointsOf needs the closing one
    // to find where the last point ends.
    for (const std::string& added : pointsOf("[" + change.added + "],")) points.push_back(added);
    return points;
}

// The page without what a change brings: its points, subtitle and signal
// strength.
std::string frameOf(std::string page) {
    for (const std::string& part : {dataOf(page, 0), dataOf(page, 1), subtitleOf(page)}) {
        const auto at = page.find(part);
        if (!part.empty() && at != std::string::npos) page.erase(at, part.size());
    }
    // Empties the text between "RSSI: ", six characters long, and the next "dB", at each place it
    // occurs: "RSSI: -67dB" becomes "RSSI: dB".
    for (auto at = page.find("RSSI: "); at != std::string::npos; at = page.find("RSSI: ", at + 1))
        page.erase(at + 6, page.find("dB", at) - at - 6);
    return page;
}

class PageChangeTest : public ChartFixture {
protected:
    ChartPageChange buildAndTell() {
        // A build called on its own records a change too, so older ones are cleared before exactly
        // one is expected.
        changes.clear();
        build();
        EXPECT_EQ(changes.size(), 1u);
        return changes.empty() ? ChartPageChange{} : changes.back();
    }

    void append(std::int64_t stamp, const char* rest = ";21.50;3.70;-67") {
        std::string log = readFile(folder.path() + "/Data/HCDataFile.txt");
        writeLog(log + logLine(stamp, rest));
    }

    // Declared before the builder whose callback fills it, so that it is destroyed after that
    // builder.
    std::vector<ChartPageChange> changes;
    ChartBuilder telling{
        folder.path(), settings, [this] { return now; },
        [this](const std::string&, const ChartPageChange& change) { changes.push_back(change); }};

    // Hides the fixture's build(), so that the tests here use the builder that records its
    // changes.
    std::string build() {
        telling.CreateHighChart(reading, TestHold{});
        return readFile(telling.chartFileName());
    }
};

// Each build tells how its page differs from the one before, and a change
// told in place brings the points, subtitle and signal strength of the page
// before to exactly those of the new page; any other difference is told as
// none, so that the view loads the page.
TEST_F(PageChangeTest, AChangeInPlaceBringsThePageBeforeToTheNewOne) {
    std::int64_t last = t0 + 3 * day;
    const std::string withoutHook = [] {
        std::string mine(builtInTemplate());
        // 23 is the length of "function corvalisUpdate"; the rest of the template stays as it is.
        mine.replace(mine.find("function corvalisUpdate"), 23, "function ownUpdate");
        return mine;
    }();
    auto readingAfter = [&](std::int64_t after, const char* rest = ";21.50;3.70;-67") {
        // The step runs later, in the loop, so it keeps its own copies of after and rest, while
        // last is shared and moves on with each reading.
        return [&, after, rest] {
            last += after;
            append(last, rest);
        };
    };
    const std::string dataFile = folder.path() + "/Data/HCDataFile.txt";
    struct Step {
        const char* what;
        std::function<void()> act;
        bool inPlace;
    };
    // Each step starts from the state the one before left. A window that reaches back needs older
    // points at the start, which a change can't bring, so that page is loaded; a window that moves
    // on only drops points.
    const Step steps[] = {
        {"the first page",
         [&] {
             settings.set(Setting::Days, "3");
             writeLog(readingsEvery(hour, 73));
         },
         false},
        {"a reading", readingAfter(600), true},
        {"a reading without a temperature", readingAfter(600, ";nan;3.60;-67"), true},
        {"two readings in one build",
         [&] {
             readingAfter(60)();
             readingAfter(60, ";22.00;3,55;-70")();
         },
         true},
        {"a reading five hours on, the window past lines", readingAfter(5 * hour), true},
        {"Days 2: the window's start leaves a day", [&] { settings.set(Setting::Days, "2"); },
         true},
        {"the signal strength no number", [&] { this->reading.RssiText = "weak"; }, true},
        {"the title", [&] { settings.set(Setting::ChartTitle, "Greenhouse"); }, false},
        {"a reading", readingAfter(600), true},
        {"Days 1000: the window reaches back", [&] { settings.set(Setting::Days, "1000"); }, false},
        {"a title that takes the subtitle in",
         [&] { settings.set(Setting::ChartTitle, "Greenhouse %%DAYS%%"); }, false},
        {"a reading with it", readingAfter(600), false},
        {"the title back", [&] { settings.set(Setting::ChartTitle, "Greenhouse"); }, false},
        {"the log rewritten shorter, as the trim does",
         [&] {
             // Starts after the first line end past the middle, so the shorter log begins with a
             // whole line.
             std::string log = readFile(dataFile);
             writeLog(log.substr(log.find("\r\n", log.size() / 2) + 2));
         },
         false},
        {"a reading", readingAfter(600), true},
        {"a reading stamped before the last, the window's start back", readingAfter(-2 * hour),
         false},
        {"a reading", readingAfter(3 * hour), true},
        {"a template without the hook", [&] { writeTemplate(withoutHook); }, false},
        {"a reading with it", readingAfter(600), false},
        {"the built-in template back",
         [&] { std::filesystem::remove(folder.path() + "/HighChart-template.htm"); }, false},
        {"a reading", readingAfter(600), true},
        {"a reading", readingAfter(600), true},
    };
    std::string before;
    std::uint64_t lastBuild = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        const ChartPageChange change = buildAndTell();
        const std::string page = readFile(telling.chartFileName());
        // Builds are numbered from 1 without a gap, whether told in place or not; subtitle and
        // signal strength are told in both cases as well.
        EXPECT_EQ(change.build, lastBuild + 1);
        lastBuild = change.build;
        ASSERT_EQ(change.inPlace, step.inPlace);
        EXPECT_EQ(change.subtitle, subtitleOf(page));
        EXPECT_EQ("RSSI: " + change.rssi + "dB", quotedAfter(page, "items", "html"));
        // The first step is not in place, so the still empty page before is never compared.
        if (change.inPlace) {
            EXPECT_EQ(frameOf(page), frameOf(before));
            EXPECT_EQ(changed(pointsOf(dataOf(before, 0)), change.right),
                      pointsOf(dataOf(page, 0)));
            EXPECT_EQ(changed(pointsOf(dataOf(before, 1)), change.left), pointsOf(dataOf(page, 1)));
        }
        before = page;
    }
    EXPECT_FALSE(pointsOf(dataOf(before, 1)).empty());
}

// At Days 1 every reading moves the window's start: lines with and without
// a temperature leave the page at the start as readings come, each page
// told in place.
TEST_F(PageChangeTest, ReadingsAtDaysOneDropTheirOldestPointsInPlace) {
    std::string log;
    // 200 readings ten minutes apart span about 33 hours, so a window of one day starts inside the
    // log.
    for (int k = 0; k < 200; ++k)
        log += logLine(t0 + k * 600, k % 3 == 0 ? ";nan;3.70;-67" : ";21.50;3.70;-67");
    writeLog(log);
    std::string before = build();
    std::int64_t last = t0 + 199 * 600;
    std::size_t dropped = 0;
    for (int k = 0; k < 30; ++k) {
        SCOPED_TRACE(k);
        last += 700;
        append(last, k % 4 == 0 ? ";nan;3.50;-60" : ";19.25;3.65;-61");
        const ChartPageChange change = buildAndTell();
        const std::string page = readFile(telling.chartFileName());
        ASSERT_TRUE(change.inPlace);
        dropped += change.left.dropped;
        EXPECT_EQ(changed(pointsOf(dataOf(before, 0)), change.right), pointsOf(dataOf(page, 0)));
        EXPECT_EQ(changed(pointsOf(dataOf(before, 1)), change.left), pointsOf(dataOf(page, 1)));
        before = page;
    }
    // 30 readings 700 seconds apart move the window by 21000 seconds, or 35 of the old lines.
    // About a third of those have no temperature, which leaves some 23 points to drop.
    EXPECT_GT(dropped, 20u);
}

}  // namespace
}  // namespace corvalis::test
