// Readings as the real program takes them: frost, another device, Prometheus'
// rules, a decimal-comma locale and the chart's next-reading time
// (support/ProgramFixture.h starts the program).

#include <gtest/gtest.h>

#include <time.h>
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/Poll.h"
#include "support/ProgramFixture.h"
#include "support/Promtool.h"
#include "support/RawClient.h"
#include "support/SmtpTestServer.h"
#include "support/TempFolder.h"

namespace corvalis::test {
namespace {

using namespace std::chrono_literals;

class ReadingsProgramTest : public ProgramFixture {
protected:
    // Settings that start the server on a free port of the loopback address
    // for the device T1, with the lines given after them.
    void startWith(const std::string& lines, const std::vector<std::string>& environment = {}) {
        startOnFreePort(
            port_,
            [&](std::uint16_t port) {
                return "[ESP8266]\r\nPort=" + std::to_string(port) +
                       "\r\nAuto=1\r\nUseThisIP=1\r\nIP=127.0.0.1\r\nID=T1\r\nChartTitle="
                       "Garage\r\n" +
                       lines;
            },
            environment);
    }

    RawReply reading(const std::string& query) { return get(port_, "/?id=T1&" + query); }

    // The one series of a metric, "name{labels} value", from /metrics.
    std::string metricLine(const std::string& nameAndLabels) {
        const std::string text = get(port_, "/metrics").body;
        const auto at = text.find("\n" + nameAndLabels + " ");
        if (at == std::string::npos) return "no " + nameAndLabels + " in\n" + text;
        return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    }

    std::uint16_t port_ = 0;
};

// A frost alarm: readings below zero mail once per crossing below the low
// level, the lockout holds until the temperature is above the level plus
// its margin, and /metrics tells the temperature with its sign.
struct FrostCase {
    const char* name;
    std::string levels;  // the ini lines of the low-temperature alert
    struct Step {
        const char* temperature;
        const char* mail;  // the subject's alert, nullptr for none
        bool locked;
    };
    std::vector<Step> steps;
};

void PrintTo(const FrostCase& c, std::ostream* os) {
    *os << c.name;
}

class FrostReadings : public ReadingsProgramTest,
                      public ::testing::WithParamInterface<FrostCase> {};

TEST_P(FrostReadings, MailOncePerCrossingBelowTheLevel) {
    SmtpTestServer smtp;
    ASSERT_NE(smtp.port(), 0);
    ASSERT_NO_FATAL_FAILURE(startWith("cbLowTemp=1\r\n" + GetParam().levels +
                                      "Server=" + smtp.address() +
                                      "\r\nFrom=garage@example.org\r\nTo=me@example.org\r\n"
                                      "[Extras]\r\nMetrics=1\r\n"));
    std::vector<std::string> expected;
    for (const auto& step : GetParam().steps) {
        SCOPED_TRACE(step.temperature);
        const RawReply reply = reading(std::string("leftaxis=") + step.temperature +
                                       "&rightaxis=3900&rssi=-60&interval=5");
        ASSERT_EQ(reply.status, 200) << reply.raw;
        EXPECT_EQ(reply.body, std::string("\"ESP8266 Corvalis\" received: T1,  ") +
                                  step.temperature + ",   3900");
        if (step.mail) expected.push_back(std::string("Garage Garage ") + step.mail);
        EXPECT_EQ(subjectsOf(smtp), expected);
        EXPECT_EQ(metricLine("corvalis_alert_lockout{device=\"T1\",alert=\"low_temperature\"}"),
                  std::string("corvalis_alert_lockout{device=\"T1\",alert=\"low_temperature\"} ") +
                      (step.locked ? "1" : "0"));
        // Each temperature here is exact as a float, so /metrics writes it as sent.
        EXPECT_EQ(metricLine("corvalis_temperature_celsius{device=\"T1\"}"),
                  std::string("corvalis_temperature_celsius{device=\"T1\"} ") + step.temperature);
    }
    // The log and the chart keep the text as it came.
    const std::string log = readFile(inRoot("Data/HCDataFile.txt"));
    for (const auto& step : GetParam().steps)
        EXPECT_NE(log.find(std::string(";") + step.temperature + ";3.90;"), std::string::npos)
            << step.temperature << " in\n"
            << log;
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
}

INSTANTIATE_TEST_SUITE_P(Levels, FrostReadings,
                         ::testing::Values(
                             // A frost alarm for a greenhouse: below 2 degrees, cleared above 3.
                             FrostCase{"LowTemp2",
                                       "LowTemp=2\r\nResetLowTemp=1\r\n",
                                       {{"5.5", nullptr, false},
                                        {"-0.5", "Low temperature (-0.5)", true},
                                        {"-6.25", nullptr, true},
                                        {"2.5", nullptr, true},
                                        {"3.5", nullptr, false},
                                        {"-1", "Low temperature (-1)", true}}},
                             // The default level, -20, with a margin of 5: cleared above -15.
                             FrostCase{"DefaultLowTemp",
                                       "ResetLowTemp=5\r\n",
                                       {{"-19.5", nullptr, false},
                                        {"-21.5", "Low temperature (-21.5)", true},
                                        {"-30", nullptr, true},
                                        {"-15", nullptr, true},
                                        {"-14.5", nullptr, false},
                                        {"-20.5", "Low temperature (-20.5)", true}}}),
                         [](const ::testing::TestParamInfo<FrostCase>& param) {
                             return std::string(param.param.name);
                         });

// The real /metrics text, after readings, passes Prometheus' naming rules
// and names the device, the title and the version.
TEST_F(ReadingsProgramTest, PromtoolPassesTheMetricsOfTheRunningProgram) {
    ASSERT_NO_FATAL_FAILURE(startWith("[Extras]\r\nMetrics=1\r\n"));
    ASSERT_EQ(reading("leftaxis=-3.5&rightaxis=3900&rssi=-67&interval=5").status, 200);
    ASSERT_EQ(reading("leftaxis=-4.25&rightaxis=3890&rssi=-68&interval=10").status, 200);
    const RawReply metrics = get(port_, "/metrics");
    ASSERT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.headers.at("content-type"), "text/plain; version=0.0.4");
    EXPECT_EQ(promtool(metrics.body), std::make_pair(0, std::string())) << metrics.body;
    for (const std::string line :
         {"corvalis_info{device=\"T1\",title=\"Garage\",version=\"" CORVALIS_VERSION "\"} 1",
          "corvalis_temperature_celsius{device=\"T1\"} -4.25",
          "corvalis_battery_volts{device=\"T1\"} 3.89", "corvalis_signal_dbm{device=\"T1\"} -68",
          "corvalis_reporting_interval_seconds{device=\"T1\"} 600",
          "corvalis_readings_total{device=\"T1\"} 2"})
        EXPECT_NE(metrics.body.find("\n" + line + "\n"), std::string::npos) << line << " in\n"
                                                                            << metrics.body;
    // The check itself is no formality: the old interval name fails it.
    EXPECT_NE(promtool("# HELP corvalis_reporting_interval_minutes Interval.\n"
                       "# TYPE corvalis_reporting_interval_minutes gauge\n"
                       "corvalis_reporting_interval_minutes 5\n")
                  .first,
              0);
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
}

// Readings from other devices stay ignored, and each ID that came is told on
// standard error once in the run, also one that differs only in case.
TEST_F(ReadingsProgramTest, AnIgnoredDeviceIsToldOnceOnStandardError) {
    ASSERT_NO_FATAL_FAILURE(startWith(""));
    for (const char* id : {"t1", "t1", "Shed", "t1", "Shed"}) {
        const RawReply reply =
            get(port_, std::string("/?id=") + id + "&leftaxis=30&rightaxis=3000&rssi=-60");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "");
    }
    EXPECT_EQ(reading("leftaxis=20&rightaxis=3900&rssi=-60").status, 200);
    const std::string t1 =
        "Corvalis: a reading from device 't1' was ignored; the Device ID is 'T1'\n";
    const std::string shed =
        "Corvalis: a reading from device 'Shed' was ignored; the Device ID is 'T1'\n";
    EXPECT_TRUE(waitFor(
        [&] {
            const std::string output = readFile(outputFile());
            return output.find(t1) != std::string::npos && output.find(shed) != std::string::npos;
        },
        startBound));
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
    const std::string output = readFile(outputFile());
    auto count = [&output](const std::string& line) {
        std::size_t n = 0;
        for (auto at = output.find(line); at != std::string::npos; at = output.find(line, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count(t1), 1u) << output;
    EXPECT_EQ(count(shed), 1u) << output;
    EXPECT_EQ(count("was ignored"), 2u) << output;
    // Nothing of them was recorded: the one log line is T1's.
    const std::string log = readFile(inRoot("Data/HCDataFile.txt"));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(";20;3.90;-60\r\n"), std::string::npos) << log;
}

// Under a decimal-comma locale, with the default levels, readings are
// answered 200 and weighed: the battery level 3.1 mails, the window shows
// and saves its defaults with a comma, and the volts are written with one.
TEST_F(ReadingsProgramTest, UnderAGermanLocaleTheDefaultsWeighEveryReading) {
    SmtpTestServer smtp;
    ASSERT_NE(smtp.port(), 0);
    ASSERT_NO_FATAL_FAILURE(startWith("Notify=1\r\nServer=" + smtp.address() +
                                          "\r\nFrom=garage@example.org\r\nTo=me@example.org\r\n",
                                      {"LANG=de_DE.UTF-8"}));
    const RawReply fine = reading("leftaxis=21.5&rightaxis=3950&rssi=-60");
    EXPECT_EQ(fine.status, 200) << fine.raw;
    EXPECT_EQ(fine.body, "\"ESP8266 Corvalis\" received: T1,  21.5,   3950");
    const RawReply low = reading("leftaxis=21.5&rightaxis=3050&rssi=-60");
    EXPECT_EQ(low.status, 200) << low.raw;
    EXPECT_EQ(subjectsOf(smtp),
              std::vector<std::string>{"Garage Garage Low battery voltage (3,05v)"});
    // Above the reset level 4.0 the lockout clears, and the next low mails.
    EXPECT_EQ(reading("leftaxis=21.5&rightaxis=4050&rssi=-60").status, 200);
    EXPECT_EQ(reading("leftaxis=21.5&rightaxis=3000&rssi=-60").status, 200);
    EXPECT_EQ(subjectsOf(smtp),
              (std::vector<std::string>{"Garage Garage Low battery voltage (3,05v)",
                                        "Garage Garage Low battery voltage (3,00v)"}));
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
    EXPECT_EQ(iniValue(savedIni(), "ESP8266", "Volts"), "3,1") << savedIni();
    EXPECT_EQ(iniValue(savedIni(), "ESP8266", "ResetVolts"), "4,0") << savedIni();
    EXPECT_NE(readFile(inRoot("Data/HCDataFile.txt")).find(";21.5;3,95;-60\r\n"),
              std::string::npos);
}

// "Next reading" is the clock's time truncated to the second: a reading in
// the second half of a second shows that second, never the next.
TEST_F(ReadingsProgramTest, NextReadingIsTheSecondThatHasBegun) {
    // Minimised, the chart view loads no page: the page's file is what is
    // looked at, and the view's browser engine stays out of the timing.
    ASSERT_NO_FATAL_FAILURE(startWith("StartMinimized=1\r\n", {"TZ=UTC"}));
    ASSERT_EQ(reading("leftaxis=20&rightaxis=3900&rssi=-60&interval=0").status, 200);
    auto shown = [](std::time_t seconds) {
        std::tm t{};
        ::gmtime_r(&seconds, &t);
        char text[16];
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
        return std::string(text);
    };
    int tried = 0;
    for (; tried < 10; ++tried) {
        // Late in a second, where rounding would show the next one.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const long wait = (1'700'000'000L - now.tv_nsec) % 1'000'000'000L;
        const timespec pause{0, wait < 0 ? wait + 1'000'000'000L : wait};
        ::nanosleep(&pause, nullptr);
        timespec before{}, after{};
        ::clock_gettime(CLOCK_REALTIME, &before);
        const RawReply reply = reading("leftaxis=20&rightaxis=3900&rssi=-60&interval=0");
        ::clock_gettime(CLOCK_REALTIME, &after);
        ASSERT_EQ(reply.status, 200);
        if (before.tv_sec != after.tv_sec || before.tv_nsec < 500'000'000L) continue;
        const std::string page = readFile(inRoot("HighChart.htm"));
        EXPECT_NE(page.find("~ Next reading: " + shown(before.tv_sec) + " "), std::string::npos)
            << "the reading came at " << shown(before.tv_sec) << "." << before.tv_nsec / 1'000'000
            << "; the page says " << page.substr(page.find("Next reading"), 26);
        break;
    }
    EXPECT_LT(tried, 10) << "no reading was answered within the second it was sent in";
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
}

}  // namespace
}  // namespace corvalis::test
