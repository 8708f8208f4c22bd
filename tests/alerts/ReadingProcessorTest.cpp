/*
 * Runs PlotAndSave over one reading and checks the path it takes: a line added to the data log,
 * the chart page built from that log, then the gauge and labels of the display. The fixture fills
 * in a good reading, and a test changes one field or damages the folder before the call; the
 * processor works on that same reading, so it sees the change. A chart build that fails is passed
 * over, while a failed append reaches the caller as an exception.
 */
#include "alerts/ReadingProcessor.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/ChartSettings.h"
#include "support/RecordingDisplay.h"
#include "support/TempFolder.h"

namespace corvalis::test {
namespace {

constexpr std::int64_t now = 1709622540;

// The processing of a reading over a real program folder: the data log and
// the chart page are real files.
class ReadingProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(folder.path() + "/Data");
        setDefaultChartSettings(settings);
        reading.LeftAxisText = "21.50";
        // The log line expected in the first test carries 3.70, not this 3700.
        reading.RightAxisText = "3700";
        reading.BatteryVolts = 3.7f;
        reading.RssiText = "-67";
        reading.IntervalText = "5";
    }

    // Members are built in this order, before SetUp runs: the folder first because the log and the
    // chart take its path, the processor last because it is given the others.
    TempFolder folder;
    SettingsCopy settings;
    RecordingDisplay display;
    LastReading reading;
    DataLog dataLog{folder.path() + "/Data/HCDataFile.txt", LocaleFormat{"."}, [] { return now; }};
    ChartBuilder chart{folder.path(), settings, [] { return now; },
                       [this](const std::string& page) { display.showChartPage(page); }};
    ReadingProcessor processor{reading, dataLog, chart, display};
};

TEST_F(ReadingProcessorTest, RecordsDrawsAndShowsTheReading) {
    processor.PlotAndSave();
    EXPECT_EQ(readFile(dataLog.fileName()), "1709622540;21.50;3.70;-67\r\n");
    EXPECT_TRUE(std::filesystem::exists(chart.chartFileName()));
    auto calls = display.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], std::make_pair(std::string("chart"), chart.chartFileName()));
    EXPECT_EQ(calls[1], std::make_pair(std::string("gauge"), std::string("-67 strong")));
    EXPECT_EQ(calls[2], std::make_pair(std::string("label1"), std::string("-67 dBm")));
    EXPECT_EQ(calls[3], std::make_pair(std::string("label26"), std::string("Interval: 5 minutes")));
}

TEST_F(ReadingProcessorTest, SignalStrengthSetsTheGauge) {
    // From -85 upwards is strong and -86 is weak; the gauge is held between -100 and -30, so -20
    // shows as -30. Empty or unreadable text counts as -100, yet the label still shows the text as
    // it came.
    const struct {
        const char* rssi;
        const char* gauge;
    } cases[] = {
        {"-85", "-85 strong"}, {"-86", "-86 weak"}, {"-20", "-30 strong"},
        {"-120", "-100 weak"}, {"", "-100 weak"},   {"strong", "-100 weak"},
    };
    for (const auto& c : cases) {
        // Without this, a case that set no gauge could pass on the value left by the case before.
        display.clear();
        reading.RssiText = c.rssi;
        processor.PlotAndSave();
        EXPECT_EQ(display.last("gauge"), c.gauge) << c.rssi;
        EXPECT_EQ(display.last("label1"), std::string(c.rssi) + " dBm");
    }
}

TEST_F(ReadingProcessorTest, AnEmptyIntervalLeavesItsLabel) {
    reading.IntervalText = "";
    processor.PlotAndSave();
    EXPECT_EQ(display.last("label26"), "");
    reading.IntervalText = "1";
    processor.PlotAndSave();
    EXPECT_EQ(display.last("label26"), "Interval: 1 minutes");
}

TEST_F(ReadingProcessorTest, AFailedChartBuildStillKeepsTheReading) {
    // A log line the chart cannot read stops every build, yet readings are
    // still recorded and the reply is not a failure.
    std::filesystem::remove(dataLog.fileName());
    const std::string before = "1709622000;20.00;3.80;-60\r\n1709622100;x\r\n";
    folder.write("Data/HCDataFile.txt", before);
    EXPECT_NO_THROW(processor.PlotAndSave());
    // The unreadable line stays and the reading goes in after it: a bad log is neither repaired
    // nor cut.
    EXPECT_EQ(readFile(dataLog.fileName()), before + "1709622540;21.50;3.70;-67\r\n");
    EXPECT_EQ(display.last("chart"), "");
}

TEST_F(ReadingProcessorTest, AFailedAppendIsThrownBeforeTheDisplayChanges) {
    // With its folder gone the log file cannot be created, so the append fails.
    std::filesystem::remove_all(folder.path() + "/Data");
    EXPECT_THROW(processor.PlotAndSave(), std::runtime_error);
    EXPECT_TRUE(display.calls().empty());
}

}  // namespace
}  // namespace corvalis::test
