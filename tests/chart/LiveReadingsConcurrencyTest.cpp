#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "chart/LiveReadings.h"
#include "chart/ReadingsJson.h"
#include "support/RandomLog.h"
#include "support/TempFolder.h"

namespace corvalis {
namespace {

// Replies are read on other threads (the server's) while readings add rows
// behind them and the log is read anew: each reply still reads as the log
// was when it was made.
TEST(LiveReadingsConcurrency, RepliesReadWhileRowsAreAddedStayWhole) {
    test::TempFolder folder;
    const std::string logFile = folder.path() + "/HCDataFile.txt";
    folder.write("HCDataFile.txt", "");
    LiveReadings live(logFile);
    live.refresh();

    std::atomic<bool> done{false};
    std::atomic<int> checked{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                const ReadingsReply reply = live.since(std::nullopt, 30);
                const std::string text = reply.text();
                // Whole rows, one after the other, each as the log wrote it.
                EXPECT_TRUE(text.starts_with('[') && text.ends_with(']')) << text;
                EXPECT_EQ(text.find("]["), std::string::npos);
                ++checked;
            }
        });
    }
    std::string log;
    for (int k = 0; k < 3000; ++k) {
        const std::string line = test::logLine(test::t0 + 60 * k);
        log += line;
        if (k == 1500) {
            // As the trim does.
            log = line;
            folder.write("HCDataFile.new", log);
            std::filesystem::rename(folder.path() + "/HCDataFile.new", logFile);
        } else {
            std::ofstream(logFile, std::ios::binary | std::ios::app) << line;
        }
        live.refresh();
    }
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_GT(checked.load(), 0);
    EXPECT_EQ(live.since(std::nullopt, 30).text(), readingsJson(log, std::nullopt, 30));
}

}  // namespace
}  // namespace corvalis
