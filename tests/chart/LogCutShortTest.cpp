// Another process may cut the data log short at any moment, also while a
// build reads it: the build then reads it again or stops with a message,
// and the program goes on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "chart/ChartBuilder.h"
#include "support/ChartFixture.h"
#include "support/RandomLog.h"
#include "support/ReferenceChart.h"
#include "support/TestHold.h"

namespace corvalis::test {
namespace {

class LogCutShortTest : public ChartFixture {};

TEST_F(LogCutShortTest, ABuildWhileTheLogIsCutShortStopsOrDrawsButNeverEndsTheProgram) {
    settings.set(Setting::Days, "1000");
    // Large enough that a build from nothing reads it in parts on threads.
    const std::string log = readingsEvery(60, 120'000);
    writeLog(log);
    const std::string logFile = folder.path() + "/Data/HCDataFile.txt";
    const int fd = ::open(logFile.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    // Cuts the log to a third and writes it whole again, over and over.
    std::atomic<bool> stop{false};
    std::atomic<int> cuts{0};
    std::thread cutter([&] {
        while (!stop) {
            if (::ftruncate(fd, static_cast<off_t>(log.size() / 3)) != 0) return;
            ++cuts;
            std::this_thread::yield();
            if (::pwrite(fd, log.data(), log.size(), 0) != static_cast<ssize_t>(log.size())) return;
        }
    });
    int built = 0;
    int stopped = 0;
    for (int round = 0; round < 60; ++round) {
        // Half from nothing, as at the start and after the trim; half after a
        // reading, which reads the end of the log the last build kept.
        std::unique_ptr<ChartBuilder> fresh;
        ChartBuilder* target = &builder;
        if (round % 2 == 0) {
            fresh = std::make_unique<ChartBuilder>(
                folder.path(), settings, [this] { return now; },
                [](const std::string&, const ChartPageChange&) {});
            target = fresh.get();
        }
        try {
            target->CreateHighChart(reading, TestHold{});
            ++built;
        } catch (const std::runtime_error&) {
            ++stopped;
        }
    }
    stop = true;
    cutter.join();
    ::close(fd);
    EXPECT_GT(cuts.load(), 0);
    EXPECT_EQ(built + stopped, 60);

    // Once the log stays whole, the builder that lived through it all draws
    // the page of a build from nothing.
    writeLog(log + logLine(t0 + 120'000 * 60));
    reading.IntervalText = "";
    expectPageOfReference([this] { return build(); }, log + logLine(t0 + 120'000 * 60), 1000,
                          settings);
}

}  // namespace
}  // namespace corvalis::test
