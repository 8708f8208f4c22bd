/*
 * Checks the metrics text made from a snapshot in two ways: against literal text, and by feeding
 * it to Prometheus' own Python parser and to promtool as child processes. Both helpers write the
 * text to a temporary file, run the tool and return what it printed, errors included, so a failed
 * comparison shows the tool's complaint. The tests start from one known snapshot and change single
 * fields, or use an empty one.
 */
#include "intake/Metrics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "support/TempFolder.h"

namespace corvalis::test {
namespace {

// Reads the text with Prometheus' own parser and gives "name{labels} value"
// per sample, one a line, in the parser's order.
std::string parsedByPrometheus(const std::string& text) {
    TempFolder folder;
    const std::string input = folder.write("metrics.txt", text);
    // The script sorts the labels by name and prints values with repr, so its output differs from
    // the input in form: alert comes before device, and 42 appears as 42.0.
    const std::string script =
        folder.write("parse.py",
                     "import sys\n"
                     "from prometheus_client.parser import text_string_to_metric_families\n"
                     "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
                     "    for s in family.samples:\n"
                     "        labels = ','.join(k + '=' + v for k, v in sorted(s.labels.items()))\n"
                     "        print(family.type, s.name + '{' + labels + '}', repr(s.value))\n");
    // Standard error is joined to the pipe so that a Python traceback ends up in the returned
    // string.
    FILE* out = ::popen(("/usr/bin/python3 " + script + " " + input + " 2>&1").c_str(), "r");
    if (!out) return "python could not be started";
    std::string printed;
    char chunk[512];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, out)) printed.append(chunk, n);
    // pclose waits for the child and gives its exit status; an exception in the parser makes it
    // nonzero. The last test searches for the word "refused" from this message.
    if (::pclose(out) != 0) return "the parser refused it:\n" + printed;
    return printed;
}

// What promtool, Prometheus' own checker of exposition texts and its naming
// rules, says of the text: empty when it has nothing against it.
std::string promtoolProblems(const std::string& text) {
    TempFolder folder;
    const std::string input = folder.write("metrics.txt", text);
    // promtool reads the metrics from standard input, hence the redirection instead of a file
    // argument.
    FILE* out = ::popen(("/usr/bin/promtool check metrics < " + input + " 2>&1").c_str(), "r");
    if (!out) return "promtool could not be started";
    std::string printed;
    char chunk[512];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, out)) printed.append(chunk, n);
    const int status = ::pclose(out);
    // An empty result means no complaint, so a failure that printed nothing needs words of its own
    // or it would pass as success.
    if (status != 0 && printed.empty()) return "promtool failed without a word";
    return printed;
}

// The values are picked to show conversions: 5 minutes must come out as 300 seconds, and 3.7f,
// which no float holds exactly, must still print as 3.7. Two of the four lockouts are set, so both
// 1 and 0 appear in the text.
MetricsSnapshot knownReading() {
    MetricsSnapshot s;
    s.device = "T1";
    s.title = "Garage";
    s.version = "1.0";
    s.temperatureCelsius = -3.5f;
    s.batteryVolts = 3.7f;
    s.signalDbm = -67;
    s.reportingIntervalMinutes = 5;
    s.lastReadingUnixSeconds = 1709626140;
    s.readingsTotal = 42;
    s.lockouts[Alert::Battery] = true;
    s.lockouts[Alert::NoReading] = true;
    return s;
}

TEST(Metrics, AKnownReadingGivesThisTextWhichPrometheusReads) {
    const std::string text = prometheusText(knownReading());
    // The whole text is compared, so a change to the wording of a HELP line, the order of the
    // metrics or the order of the labels has to be made here too.
    EXPECT_EQ(text,
              "# HELP corvalis_info The transmitter's device ID, the chart title and the "
              "program's version; always 1.\n"
              "# TYPE corvalis_info gauge\n"
              "corvalis_info{device=\"T1\",title=\"Garage\",version=\"1.0\"} 1\n"
              "# HELP corvalis_temperature_celsius Temperature of the last reading.\n"
              "# TYPE corvalis_temperature_celsius gauge\n"
              "corvalis_temperature_celsius{device=\"T1\"} -3.5\n"
              "# HELP corvalis_battery_volts Battery voltage of the last reading.\n"
              "# TYPE corvalis_battery_volts gauge\n"
              "corvalis_battery_volts{device=\"T1\"} 3.7\n"
              "# HELP corvalis_signal_dbm Wi-Fi signal strength of the last reading.\n"
              "# TYPE corvalis_signal_dbm gauge\n"
              "corvalis_signal_dbm{device=\"T1\"} -67\n"
              "# HELP corvalis_reporting_interval_seconds Reporting interval the transmitter "
              "last gave.\n"
              "# TYPE corvalis_reporting_interval_seconds gauge\n"
              "corvalis_reporting_interval_seconds{device=\"T1\"} 300\n"
              "# HELP corvalis_last_reading_timestamp_seconds Unix time of the last accepted "
              "reading.\n"
              "# TYPE corvalis_last_reading_timestamp_seconds gauge\n"
              "corvalis_last_reading_timestamp_seconds{device=\"T1\"} 1709626140\n"
              "# HELP corvalis_readings_total Readings accepted since the program started.\n"
              "# TYPE corvalis_readings_total counter\n"
              "corvalis_readings_total{device=\"T1\"} 42\n"
              "# HELP corvalis_alert_lockout 1 while an alert is locked out after its mail, "
              "else 0.\n"
              "# TYPE corvalis_alert_lockout gauge\n"
              "corvalis_alert_lockout{device=\"T1\",alert=\"battery\"} 1\n"
              "corvalis_alert_lockout{device=\"T1\",alert=\"high_temperature\"} 0\n"
              "corvalis_alert_lockout{device=\"T1\",alert=\"low_temperature\"} 0\n"
              "corvalis_alert_lockout{device=\"T1\",alert=\"no_reading\"} 1\n");
    // The same samples as the parser understood them, which shows that types, labels and numbers
    // survive the reading and not just that the text looks right.
    EXPECT_EQ(parsedByPrometheus(text),
              "gauge corvalis_info{device=T1,title=Garage,version=1.0} 1.0\n"
              "gauge corvalis_temperature_celsius{device=T1} -3.5\n"
              "gauge corvalis_battery_volts{device=T1} 3.7\n"
              "gauge corvalis_signal_dbm{device=T1} -67.0\n"
              "gauge corvalis_reporting_interval_seconds{device=T1} 300.0\n"
              "gauge corvalis_last_reading_timestamp_seconds{device=T1} 1709626140.0\n"
              "counter corvalis_readings_total{device=T1} 42.0\n"
              "gauge corvalis_alert_lockout{alert=battery,device=T1} 1.0\n"
              "gauge corvalis_alert_lockout{alert=high_temperature,device=T1} 0.0\n"
              "gauge corvalis_alert_lockout{alert=low_temperature,device=T1} 0.0\n"
              "gauge corvalis_alert_lockout{alert=no_reading,device=T1} 1.0\n");
    EXPECT_EQ(promtoolProblems(text), "");
}

// Whatever a user typed as the Device ID or the title stays inside its label.
TEST(Metrics, LabelValuesAreEscaped) {
    MetricsSnapshot s = knownReading();
    // The device is Shed "B"\2 once C++ has read the literal; in the metrics text each quote and
    // the backslash gain a backslash in front.
    s.device = "Shed \"B\"\\2";
    // A raw newline would end the sample's line early, so it has to be escaped. The Cyrillic
    // letters check that text beyond ASCII comes through unchanged.
    s.title = "Bob's shed\nTeplitsa \u0422\u0435\u043f\u043b\u0438\u0446\u0430";
    const std::string text = prometheusText(s);
    EXPECT_NE(text.find("corvalis_readings_total{device=\"Shed \\\"B\\\"\\\\2\"} 42\n"),
              std::string::npos)
        << text;
    // The parser undoes the escapes, so the title's newline is a real one again and this single
    // sample covers two lines of the output.
    EXPECT_NE(parsedByPrometheus(text).find(
                  "gauge corvalis_info{device=Shed \"B\"\\2,title=Bob's shed\nTeplitsa "
                  "\u0422\u0435\u043f\u043b\u0438\u0446\u0430,version=1.0} 1.0\n"),
              std::string::npos);
    EXPECT_EQ(promtoolProblems(text), "");
}

// An interval whose seconds a 64-bit number cannot hold is left out.
TEST(Metrics, AnIntervalBeyondSecondsIsLeftOut) {
    MetricsSnapshot s = knownReading();
    // The smallest number of minutes that overflows: the maximum divided by 60 is
    // 153722867280912930, whose seconds still fit with 7 to spare, so one minute more goes 53 past
    // the end.
    s.reportingIntervalMinutes = std::numeric_limits<std::int64_t>::max() / 60 + 1;
    // The brace limits the search to the sample itself, since in HELP and TYPE lines a space
    // follows the name.
    EXPECT_EQ(prometheusText(s).find("corvalis_reporting_interval_seconds{"), std::string::npos);
    // Only overflow leaves the sample out; a negative interval is converted like any other, -2
    // minutes to -120 seconds.
    s.reportingIntervalMinutes = -2;
    EXPECT_NE(prometheusText(s).find("corvalis_reporting_interval_seconds{device=\"T1\"} -120\n"),
              std::string::npos);
}

TEST(Metrics, BeforeAnyReadingOnlyTheCountAndTheLockoutsAreThere) {
    const std::string text = prometheusText({});
    // Without a brace the name would also be found in HELP and TYPE lines, so those must be absent
    // along with the sample.
    EXPECT_EQ(text.find("corvalis_temperature_celsius"), std::string::npos);
    EXPECT_EQ(text.find("corvalis_last_reading_timestamp_seconds"), std::string::npos);
    // The newline in front ties the match to the start of a line. The device label is still
    // written when the ID is empty, and the counter starts at 0 instead of being absent.
    EXPECT_NE(text.find("\ncorvalis_readings_total{device=\"\"} 0\n"), std::string::npos);
    EXPECT_EQ(parsedByPrometheus(text).find("refused"), std::string::npos);
    EXPECT_EQ(promtoolProblems(text), "");
}

}  // namespace
}  // namespace corvalis::test
