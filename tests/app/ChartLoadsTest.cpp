/*
 * Drives ChartLoads without a real view: the two callbacks only record the loads and updates asked
 * for, and the test reports their end through loadFinished and updateFinished. One load or update
 * runs at a time, and what is built meanwhile waits for that report. A waiting load keeps just the
 * newest page, while waiting updates keep every change, since each builds on the one before. A
 * hidden chart starts nothing until it is shown again.
 */
#include "app/ChartLoads.h"

#include <gtest/gtest.h>

#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/ChartPageChange.h"

namespace corvalis::test {
namespace {

class ChartLoadsTest : public ::testing::Test {
protected:
    // Both lists are declared before the chart, whose callbacks write to them, so they are built
    // before it and outlive it.
    std::vector<QString> loads;
    std::vector<std::vector<std::uint64_t>> updates;  // the builds of each update
    ChartLoads chart{[this](const QString& path) { loads.push_back(path); },
                     [this](const std::vector<ChartPageChange>& changes) {
                         std::vector<std::uint64_t> builds;
                         for (const ChartPageChange& change : changes)
                             builds.push_back(change.build);
                         updates.push_back(builds);
                     }};

    static ChartPageChange change(std::uint64_t build, bool inPlace = true) {
        ChartPageChange c;
        c.build = build;
        c.inPlace = inPlace;
        return c;
    }
};

TEST_F(ChartLoadsTest, BuildsDuringALoadComeDownToOneLoadOfTheNewest) {
    chart.setVisible(true);
    chart.pageBuilt(QStringLiteral("a"));
    for (const char* page : {"b", "c", "d"}) chart.pageBuilt(QString::fromLatin1(page));
    EXPECT_EQ(loads, std::vector<QString>{QStringLiteral("a")});
    chart.loadFinished();
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(loads, (std::vector<QString>{QStringLiteral("a"), QStringLiteral("d")}));
    // Nothing was built during the second load, so its end starts no third one.
    chart.loadFinished();
    EXPECT_EQ(loads.size(), 2u);
    EXPECT_FALSE(chart.loading());
}

TEST_F(ChartLoadsTest, NothingLoadsUnseenAndTheNewestLoadsWhenSeenAgain) {
    chart.pageBuilt(QStringLiteral("before the window shows"));
    EXPECT_TRUE(loads.empty());
    chart.setVisible(true);
    ASSERT_EQ(loads.size(), 1u);
    chart.loadFinished();

    chart.setVisible(false);
    chart.pageBuilt(QStringLiteral("b"));
    chart.pageBuilt(QStringLiteral("c"));
    EXPECT_EQ(loads.size(), 1u);
    EXPECT_TRUE(chart.pending());
    chart.setVisible(true);
    EXPECT_EQ(loads.back(), QStringLiteral("c"));
    // Showing the chart again with nothing new loads nothing.
    chart.loadFinished();
    chart.setVisible(false);
    chart.setVisible(true);
    EXPECT_EQ(loads.size(), 2u);
}

TEST_F(ChartLoadsTest, ALoadThatEndsUnseenLeavesTheNextForLater) {
    chart.setVisible(true);
    chart.pageBuilt(QStringLiteral("a"));
    chart.pageBuilt(QStringLiteral("b"));
    chart.setVisible(false);
    // The end of the load frees the chart for "b", but a hidden chart must not load, so "b" is
    // kept until it is visible.
    chart.loadFinished();
    EXPECT_EQ(loads.size(), 1u);
    chart.setVisible(true);
    EXPECT_EQ(loads.back(), QStringLiteral("b"));
}

// Pages that only changed in place since the page shown are handed to it as
// their changes, those built during an update in one update; anything else
// is loaded.
TEST_F(ChartLoadsTest, ChangesInPlaceOfThePageShownGoToItAndAnythingElseLoads) {
    using Builds = std::vector<std::uint64_t>;
    chart.setVisible(true);
    chart.pageBuilt(QStringLiteral("p"), change(1, false));
    chart.pageBuilt(QStringLiteral("p"), change(2));  // during the load
    ASSERT_EQ(loads.size(), 1u);
    chart.loadFinished();
    EXPECT_EQ(loads.size(), 2u) << "a page built while a load ran is loaded";
    chart.loadFinished();

    // Build 3 directly follows build 2, the page now shown, so it goes out as an update and not a
    // load.
    chart.pageBuilt(QStringLiteral("p"), change(3));
    EXPECT_EQ(updates, std::vector<Builds>{{3}});
    // The update for build 3 has not been reported finished, so 4 and 5 wait and then go out
    // together, in build order.
    chart.pageBuilt(QStringLiteral("p"), change(4));
    chart.pageBuilt(QStringLiteral("p"), change(5));
    chart.updateFinished(true);
    EXPECT_EQ(updates, (std::vector<Builds>{{3}, {4, 5}}));
    chart.updateFinished(true);
    EXPECT_EQ(loads.size(), 2u);

    std::uint64_t next = 6;
    // Each of these has the page loaded, which then takes the next change in
    // place again.
    auto loadsThenTakesTheNext = [&](const char* what, const std::function<void()>& build) {
        SCOPED_TRACE(what);
        const std::size_t loadsBefore = loads.size();
        build();
        // This matters to the case that hides the chart; in the others it is already visible, and
        // showing it again must not add a second load.
        chart.setVisible(true);
        EXPECT_EQ(loads.size(), loadsBefore + 1);
        EXPECT_EQ(updates.size(), 2u);
        chart.loadFinished();
        chart.pageBuilt(QStringLiteral("p"), change(next++));
        // A failed ASSERT leaves just this lambda, not the whole test.
        ASSERT_EQ(updates.size(), 3u);
        chart.updateFinished(true);
        // Takes the count back to two, which the checks above expect on the next call.
        updates.pop_back();
    };
    loadsThenTakesTheNext("not in place",
                          [&] { chart.pageBuilt(QStringLiteral("p"), change(next++, false)); });
    loadsThenTakesTheNext("after a build the view did not get", [&] {
        // Skips a number: the page shown is at build 7 and the next change is build 9, so the
        // change of build 8 is missing and only a load can bring the page up to date.
        next += 1;
        chart.pageBuilt(QStringLiteral("p"), change(next++));
    });
    loadsThenTakesTheNext("built unseen", [&] {
        // Build 11 does follow build 10, the one shown, but a change in place that arrives while
        // hidden is not kept as an update; the page loads on return.
        chart.setVisible(false);
        chart.pageBuilt(QStringLiteral("p"), change(next++));
    });

    // A page that cannot take the update has the newest page loaded.
    const std::size_t loaded = loads.size();
    chart.pageBuilt(QStringLiteral("newest"), change(next++));
    // The update was handed over, but the page reports that it could not apply it, so the same
    // build is now fetched as a whole page.
    chart.updateFinished(false);
    ASSERT_EQ(loads.size(), loaded + 1);
    EXPECT_EQ(loads.back(), QStringLiteral("newest"));
}

}  // namespace
}  // namespace corvalis::test
