/*
 * Runs readings through the processor and checks the log line, the chart file, the calls to the
 * display, the mails and the lockouts they leave. The fixture's members are the parts the
 * processor refers to, so a test changes the reading or a setting and then calls plot, which takes
 * the reading lock first. The log is written before the display changes, and the alerts come last;
 * several tests make one step fail to pin that order. Alert cases send a series of readings
 * through one processor, since a lockout carries over from one reading to the next.
 */
#include "reading/ReadingProcessor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/CallMail.h"
#include "support/ChartSettings.h"
#include "support/RecordingDisplay.h"
#include "support/TempFolder.h"

namespace corvalis::test {
namespace {

// A fixed time for the log and the chart, so that log lines can be compared whole.
constexpr std::int64_t now = 1709622540;

// The processing of a reading over a real program folder: the data log and
// the chart page are real files.
class ReadingProcessorTest : public ::testing::Test {
protected:
    // The log needs its Data folder to be there at the first append. The reading set here raises
    // no alert.
    void SetUp() override {
        std::filesystem::create_directories(folder.path() + "/Data");
        setDefaultChartSettings(settings);
        setDefaultAlertSettings(settings);
        reading.LeftAxisText = "21.50";
        reading.RightAxisText = "3700";
        reading.BatteryVolts = 3.7f;
        reading.RssiText = "-67";
        reading.IntervalText = "5";
    }

    // The order of these members matters: the log and chart take their paths from the folder, and
    // the processor further down refers to the parts above it. Destruction runs the other way
    // round, so the processor goes first.
    TempFolder folder;
    SettingsCopy settings;
    RecordingDisplay display;
    LastReading reading;
    DataLog dataLog{folder.path() + "/Data/HCDataFile.txt", LocaleFormat{"."}, [] { return now; }};
    ChartBuilder chart{folder.path(), settings, [] { return now; },
                       [this](const std::string& page, const ChartPageChange& change) {
                           display.showChartPage(page, change);
                       }};
    std::vector<std::string> mails;
    // Mails are collected as text in the order they are sent; nothing leaves the test.
    CallMail mail{[this](const std::string& text) { mails.push_back(text); }};
    // A processor of these parts, with its lockouts clear as at a start.
    [[nodiscard]] std::unique_ptr<ReadingProcessor> newProcessor() {
        return std::make_unique<ReadingProcessor>(reading, dataLog, chart, display, settings,
                                                  LocaleFormat{"."}, mail);
    }
    // Made last of the parts it takes, because newProcessor hands them over by name and they must
    // be constructed by then.
    std::unique_ptr<ReadingProcessor> made = newProcessor();
    ReadingProcessor& processor = *made;

    // A reading's processing, with ReadingLock held as the handler holds it.
    void plot(ReadingProcessor& p) {
        const ReadingHold hold(readingLock);
        p.PlotAndSave(hold.held());
    }
    ReadingLock readingLock;
};

TEST_F(ReadingProcessorTest, RecordsDrawsAndShowsTheReading) {
    plot(processor);
    // The temperature is logged as the text that came in, the voltage as a number with two
    // decimals: 3.7 becomes 3.70.
    EXPECT_EQ(readFile(dataLog.fileName()), "1709622540;21.50;3.70;-67\r\n");
    EXPECT_TRUE(std::filesystem::exists(chart.chartFileName()));
    auto calls = display.calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0], std::make_pair(std::string("chart"), chart.chartFileName()));
    EXPECT_EQ(calls[1], std::make_pair(std::string("gauge"), std::string("-67 strong")));
    EXPECT_EQ(calls[2], std::make_pair(std::string("signal"), std::string("-67 dBm")));
    EXPECT_EQ(calls[3],
              std::make_pair(std::string("interval"), std::string("Interval: 5 minutes")));
    // The alerts: the battery is fine and the temperature below the high
    // level's reset, so the panel and that lockout are hidden.
    EXPECT_EQ(calls[4], std::make_pair(std::string("lowBattery"), std::string("hidden")));
    EXPECT_EQ(calls[5], std::make_pair(std::string("lockoutHighTemp"), std::string("hidden")));
    EXPECT_TRUE(mails.empty());
}

// The gauge is kept within -100 to -30, so -20 is drawn as -30 and -120 as -100. It is strong at
// -85 and weak at -86. Text that is no number, the empty one included, counts as -100. The signal
// label has no such limits and shows the text as received, even "strong dBm".
TEST_F(ReadingProcessorTest, SignalStrengthSetsTheGauge) {
    const struct {
        const char* rssi;
        const char* gauge;
    } cases[] = {
        {"-85", "-85 strong"}, {"-86", "-86 weak"}, {"-20", "-30 strong"},
        {"-120", "-100 weak"}, {"", "-100 weak"},   {"strong", "-100 weak"},
    };
    for (const auto& c : cases) {
        // Without this, last could return what an earlier case showed.
        display.clear();
        reading.RssiText = c.rssi;
        plot(processor);
        EXPECT_EQ(display.last("gauge"), c.gauge) << c.rssi;
        EXPECT_EQ(display.last("signal"), std::string(c.rssi) + " dBm");
    }
}

TEST_F(ReadingProcessorTest, AnEmptyIntervalLeavesItsLabel) {
    reading.IntervalText = "";
    plot(processor);
    // An empty string from last means that no such call was made, so the label keeps what it had.
    EXPECT_EQ(display.last("interval"), "");
    reading.IntervalText = "1";
    plot(processor);
    EXPECT_EQ(display.last("interval"), "Interval: 1 minutes");
}

TEST_F(ReadingProcessorTest, AFailedChartBuildStillKeepsTheReading) {
    // A log line the chart cannot read stops every build, yet readings are
    // still recorded and the reply is not a failure.
    std::filesystem::remove(dataLog.fileName());
    // The second line has no fields after its x, which is what stops the build. The append does
    // not look at earlier lines and still adds the new one behind it.
    const std::string before = "1709622000;20.00;3.80;-60\r\n1709622100;x\r\n";
    folder.write("Data/HCDataFile.txt", before);
    EXPECT_NO_THROW(plot(processor));
    EXPECT_EQ(readFile(dataLog.fileName()), before + "1709622540;21.50;3.70;-67\r\n");
    EXPECT_EQ(display.last("chart"), "");
}

TEST_F(ReadingProcessorTest, AFailedAppendIsThrownBeforeTheDisplayChanges) {
    // Without its folder the log cannot be written. As the append is the first step with an
    // effect, the display must not have heard of the reading.
    std::filesystem::remove_all(folder.path() + "/Data");
    EXPECT_THROW(plot(processor), std::runtime_error);
    EXPECT_TRUE(display.calls().empty());
}

// One reading after another against the alert settings: which mails go out,
// in which order, and what each lockout is left at.
struct AlertStep {
    float volts;
    float temperature;
    // The number above decides whether an alert is due; this text is what the mail quotes, so
    // "120.0" keeps its zero.
    const char* temperatureText;
    std::vector<std::string> mails;
    bool lowBattery;  // Panel3
    bool batteryLocked, highLocked, lowLocked;
};

// The name in what becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores. The settings are laid over the defaults, and the readings run in order
// through the same processor.
struct AlertCase {
    const char* what;
    std::vector<std::pair<Setting, const char*>> settings;
    std::vector<AlertStep> readings;
};

// The fixture is a plain one, so the parameter comes in through the interface as a second base.
// Each case gets a fixture of its own and starts with its lockouts clear.
class AlertDecisions : public ReadingProcessorTest,
                       public ::testing::WithParamInterface<AlertCase> {};

TEST_P(AlertDecisions, MailOncePerConditionUntilTheValueComesBack) {
    for (const auto& [setting, value] : GetParam().settings) settings.set(setting, value);
    settings.set(Setting::ChartTitle, "Shed");
    int n = 0;
    for (const auto& step : GetParam().readings) {
        SCOPED_TRACE("reading " + std::to_string(++n));
        // Mails and display calls are cleared for each reading, but the processor is kept: its
        // lockouts are what the next step builds on.
        mails.clear();
        display.clear();
        reading.BatteryVolts = step.volts;
        reading.Temperature = step.temperature;
        reading.LeftAxisText = step.temperatureText;
        plot(processor);
        EXPECT_EQ(mails, step.mails);
        // The panel has to be set on each reading, to shown or hidden; an empty answer would fail
        // here. The LOCKOUT labels below may be left alone.
        EXPECT_EQ(display.last("lowBattery"), step.lowBattery ? "shown" : "hidden");
        EXPECT_EQ(processor.BatteryLockout(), step.batteryLocked);
        EXPECT_EQ(processor.HighTempLockout(), step.highLocked);
        EXPECT_EQ(processor.LowTempLockout(), step.lowLocked);
        // Each LOCKOUT label was last set to its lockout, or left alone.
        const std::pair<const char*, bool> labels[] = {{"lockoutBattery", step.batteryLocked},
                                                       {"lockoutHighTemp", step.highLocked},
                                                       {"lockoutLowTemp", step.lowLocked}};
        for (const auto& [label, locked] : labels) {
            const std::string shown = display.last(label);
            if (!shown.empty()) {
                EXPECT_EQ(shown, locked ? "shown" : "hidden") << label;
            }
        }
    }
}

const std::pair<Setting, const char*> batteryOn = {Setting::Notify, "1"};
const std::pair<Setting, const char*> highOn = {Setting::cbHighTemp, "1"};
const std::pair<Setting, const char*> lowOn = {Setting::cbLowTemp, "1"};

// Clearing comes before raising within a reading. With the level at 3.1 and the reset at 3.0, a
// reading of 3.05 is above the reset and clears the lockout, then is below the level, mails and
// locks again. The panel follows the level alone: at 4.0 it is hidden while the lockout still
// holds. A low margin of 5 keeps the lockout at -16 and frees it at -14. With the high level at 10
// and the low at 20, a 15 breaks both, and the high mail goes first.
INSTANTIATE_TEST_SUITE_P(
    Readings, AlertDecisions,
    ::testing::Values(
        // 3100 mV is 3.0999999 as a 32-bit value: below the level 3.1.
        AlertCase{
            "BatteryAtTheLevelInMillivoltsIsLow",
            {batteryOn},
            {{3.1f, 20, "20", {"Shed Low battery voltage (3.10v)"}, true, true, false, false},
             {3.0f, 20, "20", {}, true, true, false, false},
             // Exactly at the reset level clears nothing; above it clears.
             {4.0f, 20, "20", {}, false, true, false, false},
             {4.01f, 20, "20", {}, false, false, false, false},
             {3.05f, 20, "20", {"Shed Low battery voltage (3.05v)"}, true, true, false, false}}},
        AlertCase{
            "AResetBelowTheLevelMailsAgainEveryReading",
            {batteryOn, {Setting::ResetVolts, "3.0"}},
            {{3.05f, 20, "20", {"Shed Low battery voltage (3.05v)"}, true, true, false, false},
             {3.05f, 20, "20", {"Shed Low battery voltage (3.05v)"}, true, true, false, false}}},
        AlertCase{
            "AnEqualTemperatureRaisesAndClearsNothing",
            {highOn},
            {{3.7f, 100, "100", {}, false, false, false, false},
             {3.7f, 100.5f, "100.5", {"Shed High temperature (100.5)"}, false, false, true, false},
             {3.7f, 100, "100", {}, false, false, true, false},
             {3.7f, 99.5f, "99.5", {}, false, false, false, false}}},
        AlertCase{"TheLowLockoutClearsAboveTheLevelPlusTheMargin",
                  {lowOn, {Setting::ResetLowTemp, "5"}},
                  {{3.7f, -25, "-25", {"Shed Low temperature (-25)"}, false, false, false, true},
                   {3.7f, -16, "-16", {}, false, false, false, true},
                   {3.7f, -14, "-14", {}, false, false, false, false}}},
        AlertCase{"TwoConditionsGiveTwoMailsBatteryFirst",
                  {batteryOn, highOn},
                  {{3.0f,
                    120,
                    "120.0",
                    {"Shed Low battery voltage (3.00v)", "Shed High temperature (120.0)"},
                    true,
                    true,
                    true,
                    false}}},
        AlertCase{"AHighLevelBelowTheLowLevelGivesBoth",
                  {highOn, lowOn, {Setting::HighTemp, "10"}, {Setting::LowTemp, "20"}},
                  {{3.7f,
                    15,
                    "15",
                    {"Shed High temperature (15)", "Shed Low temperature (15)"},
                    false,
                    false,
                    true,
                    true}}},
        AlertCase{"AMarginThatIsNoNumberCountsAsNone",
                  {highOn, {Setting::ResetHighTemp, "lots"}},
                  {{3.7f, 101, "101", {"Shed High temperature (101)"}, false, false, true, false},
                   {3.7f, 99.9f, "99.9", {}, false, false, false, false}}}),
    [](const ::testing::TestParamInfo<AlertCase>& param) { return std::string(param.param.what); });

// Levels are read as their step is reached. A bad battery level fails before the panel is set,
// with no mail sent; a bad temperature level fails after the battery's panel and mail, which are
// not taken back.
TEST_F(ReadingProcessorTest, ALevelThatIsNoNumberAnswers500AfterTheEarlierSteps) {
    const struct {
        Setting setting;
        const char* text;
        bool panelShown;  // the step that shows Panel3 ran
    } cases[] = {
        {Setting::ResetVolts, "", false},
        {Setting::Volts, "3.1v", false},
        {Setting::HighTemp, "hot", true},
        {Setting::LowTemp, "-", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Puts back the level the case before had spoilt; otherwise its failure would come up
        // again here.
        setDefaultAlertSettings(settings);
        settings.set(Setting::Notify, "1");
        settings.set(c.setting, c.text);
        reading.BatteryVolts = 3.0f;
        display.clear();
        mails.clear();
        // A new processor has no battery lockout, so the mail expected in the later cases can go
        // out again.
        const std::unique_ptr<ReadingProcessor> fresh = newProcessor();
        try {
            plot(*fresh);
            // Reached when nothing was thrown; without it such a case could pass unnoticed.
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(),
                      "'" + std::string(c.text) + "' is not a valid floating point value");
        }
        // The signal was shown before the alerts were looked at, so their failure leaves it
        // standing.
        EXPECT_EQ(display.last("signal"), "-67 dBm");
        EXPECT_EQ(display.last("lowBattery"), c.panelShown ? "shown" : "");
        EXPECT_EQ(mails.size(), c.panelShown ? 1u : 0u);
    }
}

TEST_F(ReadingProcessorTest, UncheckingAnAlertKeepsItsLockoutUntilTheValueComesBack) {
    settings.set(Setting::Notify, "1");
    reading.BatteryVolts = 3.0f;
    plot(processor);
    ASSERT_TRUE(processor.BatteryLockout());
    settings.set(Setting::Notify, "0");
    // The voltage is still 3.0, so switching the alert off does not clear the lockout by itself.
    plot(processor);
    EXPECT_TRUE(processor.BatteryLockout());
    // Above the reset level of 4.0, which clears the lockout although the alert is switched off.
    reading.BatteryVolts = 4.2f;
    plot(processor);
    EXPECT_FALSE(processor.BatteryLockout());
    EXPECT_EQ(display.last("lockoutBattery"), "hidden");
    // One mail over the three readings, from the first.
    EXPECT_EQ(mails.size(), 1u);
}

TEST_F(ReadingProcessorTest, ARecipientListThatCannotBeReadLeavesTheLockoutClear) {
    settings.set(Setting::Notify, "1");
    reading.BatteryVolts = 3.0f;
    // Throws in place of sending. The lockout is set after the mail has been handed over, so a
    // failure here leaves it clear and the alert can still be raised by a later reading.
    CallMail unreadable{[](const std::string&) { throw std::runtime_error("@ Outside address"); }};
    ReadingProcessor failing{reading,  dataLog,           chart,     display,
                             settings, LocaleFormat{"."}, unreadable};
    EXPECT_THROW(plot(failing), std::runtime_error);
    EXPECT_FALSE(failing.BatteryLockout());
    EXPECT_EQ(display.last("lockoutBattery"), "");
}

TEST_F(ReadingProcessorTest, LevelsAreReadWithTheLocalesSeparator) {
    settings.set(Setting::Notify, "1");
    // A reader that stopped at the comma would take this as 3, and 3.25 would not be low. The mail
    // writes the voltage with the same separator, as 3,25.
    settings.set(Setting::Volts, "3,5");
    settings.set(Setting::ResetVolts, "4,0");
    reading.BatteryVolts = 3.25f;
    ReadingProcessor comma{reading, dataLog, chart, display, settings, LocaleFormat{","}, mail};
    plot(comma);
    EXPECT_EQ(mails, std::vector<std::string>{"Chart Title Low battery voltage (3,25v)"});
}

// A settings file written under a point locale, or the defaults as they were
// always written, still give numbers where a comma is the separator.
TEST_F(ReadingProcessorTest, PointLevelsAreNumbersUnderACommaLocale) {
    settings.set(Setting::Notify, "1");
    settings.set(Setting::cbLowTemp, "1");
    settings.set(Setting::Volts, "3.1");
    settings.set(Setting::ResetVolts, "4.0");
    // Mixed with the point levels above on purpose of the check: both forms must be read in one
    // run. As 2.5 it lies above the -1.5 of the reading, so the low alert is due.
    settings.set(Setting::LowTemp, "2,5");
    reading.BatteryVolts = 3.05f;
    reading.Temperature = -1.5f;
    reading.LeftAxisText = "-1.5";
    ReadingProcessor comma{reading, dataLog, chart, display, settings, LocaleFormat{","}, mail};
    EXPECT_NO_THROW(plot(comma));
    // The voltage is formatted from a number and gets the locale's comma; the temperature is
    // quoted from its text and keeps its point.
    EXPECT_EQ(mails, (std::vector<std::string>{"Chart Title Low battery voltage (3,05v)",
                                               "Chart Title Low temperature (-1.5)"}));
}

}  // namespace
}  // namespace corvalis::test
