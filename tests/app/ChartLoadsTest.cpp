#include "app/ChartLoads.h"

#include <gtest/gtest.h>

#include <QString>
#include <vector>

namespace corvalis::test {
namespace {

class ChartLoadsTest : public ::testing::Test {
protected:
    std::vector<QString> loads;
    ChartLoads chart{[this](const QString& path) { loads.push_back(path); }};
};

TEST_F(ChartLoadsTest, BuildsDuringALoadComeDownToOneLoadOfTheNewest) {
    chart.setVisible(true);
    chart.pageBuilt(QStringLiteral("a"));
    for (const char* page : {"b", "c", "d"}) chart.pageBuilt(QString::fromLatin1(page));
    EXPECT_EQ(loads, std::vector<QString>{QStringLiteral("a")});
    chart.loadFinished();
    EXPECT_EQ(loads, (std::vector<QString>{QStringLiteral("a"), QStringLiteral("d")}));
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
    chart.loadFinished();
    EXPECT_EQ(loads.size(), 1u);
    chart.setVisible(true);
    EXPECT_EQ(loads.back(), QStringLiteral("b"));
}

}  // namespace
}  // namespace corvalis::test
