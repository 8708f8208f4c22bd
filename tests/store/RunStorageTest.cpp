// The program's files as a whole run uses them: what start-up clears away,
// and what a reading that finds the disk full leaves behind, seen through the
// server as the transmitter sees it.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "run/ProgramRun.h"
#include "store/FileSizeLimit.h"
#include "support/RawClient.h"
#include "support/RecordingDisplay.h"
#include "support/TempFolder.h"
#include "support/TestRun.h"

namespace corvalis::test {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t fixedNow = 1709622540;  // 2024-03-05 07:09:00 on the local clock

std::string readingTarget(const std::string& temperature) {
    return "/?id=T1&leftaxis=" + temperature + "&rightaxis=3700&rssi=-67&interval=5";
}

class RunStorageTest : public ::testing::Test {
protected:
    void startRun() {
        run = std::make_unique<ProgramRun>(
            testRunSetup(folder.path(), config.path(), display, [] { return fixedNow; }));
        startUp(*run);
        run->settings().set(Setting::ID, "T1");
        run->buildChart();
        run->toggleServer({"0", true, "127.0.0.1"});
        ASSERT_TRUE(run->serverListening());
    }

    TempFolder folder;
    TempFolder config;
    std::shared_ptr<RecordingDisplay> display = std::make_shared<RecordingDisplay>();
    std::unique_ptr<ProgramRun> run;
};

// A crash while a file was being replaced leaves its temporary file; the next
// start clears them away before anything is built.
TEST_F(RunStorageTest, StartUpRemovesTheTemporaryFilesACrashLeft) {
    const char* stale[] = {".HighChart.htm.tmp-Ab12Cd", ".corvalis.ini.tmp-Zz99Yy",
                           "Data/.HCDataFile.txt.tmp-123456", "Data/.HCDataFile.bak.tmp-abcdef",
                           "js/.highstock.js.tmp-q1w2e3"};
    const char* kept[] = {"HighChart-template.htm", "Data/HCDataFile.txt", "js/highstock.js",
                          "Data/x.tmp-abcdef"};
    for (const char* name : stale) folder.write(name, "left by a crash");
    for (const char* name : kept) folder.write(name, "the user's");

    ASSERT_NO_FATAL_FAILURE(startRun());
    for (const char* name : stale) EXPECT_FALSE(fs::exists(folder.path() + "/" + name)) << name;
    for (const char* name : kept) EXPECT_TRUE(fs::exists(folder.path() + "/" + name)) << name;
    EXPECT_TRUE(run->shutDown());
}

// The reading that finds no room is refused and leaves no trace in the log or
// the chart; once there is room again readings are taken as before, and the
// next start builds its chart and serves.
TEST_F(RunStorageTest, AReadingThatFindsTheDiskFullIsRefusedAndLeavesNoTrace) {
    folder.write("Data/HCDataFile.txt", std::to_string(fixedNow - 60) + ";20.00;3.71;-68\r\n");
    ASSERT_NO_FATAL_FAILURE(startRun());
    ASSERT_EQ(get(run->serverPort(), readingTarget("21.50")).status, 200);
    const std::string logged = readFile(run->DataFileName());

    RawReply refused;
    {
        FileSizeLimit full(fs::file_size(run->DataFileName()) + 10);
        refused = get(run->serverPort(), readingTarget("22.75"));
    }
    EXPECT_EQ(refused.status, 500) << refused.raw;
    EXPECT_NE(refused.body.find("the log was left as it was"), std::string::npos) << refused.raw;
    EXPECT_EQ(readFile(run->DataFileName()), logged);

    ASSERT_EQ(get(run->serverPort(), readingTarget("23.25")).status, 200);
    EXPECT_EQ(readFile(run->DataFileName()), logged + "1709622540;23.25;3.70;-67\r\n");
    const std::string page = readFile(run->ChartFileName());
    EXPECT_NE(page.find(",21.50]"), std::string::npos);
    EXPECT_NE(page.find(",23.25]"), std::string::npos);
    EXPECT_EQ(page.find("22.75"), std::string::npos);
    ASSERT_TRUE(run->shutDown());

    ASSERT_NO_FATAL_FAILURE(startRun());
    EXPECT_TRUE(run->shutDown());
}

}  // namespace
}  // namespace corvalis::test
