// The builder's task that removes replaced pages runs beside the builds.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "chart/ChartBuilder.h"
#include "support/ChartFixture.h"
#include "support/Poll.h"
#include "support/RandomLog.h"

namespace corvalis::test {
namespace {

namespace fs = std::filesystem;

class OldPagesConcurrencyTest : public ChartFixture {
protected:
    // Counts the folder's direct entries only, so Data is one entry however many files it holds.
    std::size_t entriesInFolder() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()));
    }
};

TEST_F(OldPagesConcurrencyTest, BuildsInARowWhileTheTaskRemovesWhatTheyReplaced) {
    // Without a quiet time, removals can fall among the builds instead of after them all.
    builder.setQuietBeforeRemoval(std::chrono::milliseconds(0));
    std::string log = readingsEvery(60, 100);
    writeLog(log);
    std::string page;
    for (int k = 0; k < 200; ++k) {
        log += logLine(t0 + (100 + k) * 60);
        writeLog(log);
        page = build();
        // Data, the page and at most the one it replaced.
        EXPECT_LE(entriesInFolder(), 3u) << "after build " << k;
    }
    // The last replaced page may still be there when its build returns, so the test waits until
    // Data and the newest page are left, then checks that this page still has its text.
    const auto onlyThePage = [&] { return entriesInFolder() == 2; };
    EXPECT_TRUE(waitFor(onlyThePage, std::chrono::seconds(10)));
    EXPECT_EQ(readFile(builder.chartFileName()), page);
    EXPECT_EQ(shown.size(), 200u);
}

}  // namespace
}  // namespace corvalis::test
