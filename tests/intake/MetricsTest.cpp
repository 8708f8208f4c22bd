#include "intake/Metrics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/TempFolder.h"

namespace corvalis::test {
namespace {

// Reads the text with Prometheus' own parser and gives "name{labels} value"
// per sample, one a line, in the parser's order.
std::string parsedByPrometheus(const std::string& text) {
    TempFolder folder;
    const std::string input = folder.write("metrics.txt", text);
    const std::string script =
        folder.write("parse.py",
                     "import sys\n"
                     "from prometheus_client.parser import text_string_to_metric_families\n"
                     "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
                     "    for s in family.samples:\n"
                     "        labels = ','.join(k + '=' + v for k, v in sorted(s.labels.items()))\n"
                     "        print(family.type, s.name + '{' + labels + '}', repr(s.value))\n");
    FILE* out = ::popen(("/usr/bin/python3 " + script + " " + input + " 2>&1").c_str(), "r");
    if (!out) return "python could not be started";
    std::string printed;
    char chunk[512];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, out)) printed.append(chunk, n);
    if (::pclose(out) != 0) return "the parser refused it:\n" + printed;
    return printed;
}

TEST(Metrics, AKnownReadingGivesThisTextWhichPrometheusReads) {
    MetricsSnapshot s;
    s.temperatureCelsius = 21.5f;
    s.batteryVolts = 3.7f;
    s.signalDbm = -67;
    s.reportingIntervalMinutes = 5;
    s.lastReadingUnixSeconds = 1709626140;
    s.readingsTotal = 42;
    s.lockouts = {true, false, false, true};
    const std::string text = prometheusText(s);
    EXPECT_EQ(text,
              "# HELP corvalis_temperature_celsius Temperature of the last reading.\n"
              "# TYPE corvalis_temperature_celsius gauge\n"
              "corvalis_temperature_celsius 21.5\n"
              "# HELP corvalis_battery_volts Battery voltage of the last reading.\n"
              "# TYPE corvalis_battery_volts gauge\n"
              "corvalis_battery_volts 3.7\n"
              "# HELP corvalis_signal_dbm Wi-Fi signal strength of the last reading.\n"
              "# TYPE corvalis_signal_dbm gauge\n"
              "corvalis_signal_dbm -67\n"
              "# HELP corvalis_reporting_interval_minutes Reporting interval the transmitter "
              "last gave.\n"
              "# TYPE corvalis_reporting_interval_minutes gauge\n"
              "corvalis_reporting_interval_minutes 5\n"
              "# HELP corvalis_last_reading_timestamp_seconds Unix time of the last accepted "
              "reading.\n"
              "# TYPE corvalis_last_reading_timestamp_seconds gauge\n"
              "corvalis_last_reading_timestamp_seconds 1709626140\n"
              "# HELP corvalis_readings_total Readings accepted since the program started.\n"
              "# TYPE corvalis_readings_total counter\n"
              "corvalis_readings_total 42\n"
              "# HELP corvalis_alert_lockout 1 while an alert is locked out after its mail, "
              "else 0.\n"
              "# TYPE corvalis_alert_lockout gauge\n"
              "corvalis_alert_lockout{alert=\"battery\"} 1\n"
              "corvalis_alert_lockout{alert=\"high_temperature\"} 0\n"
              "corvalis_alert_lockout{alert=\"low_temperature\"} 0\n"
              "corvalis_alert_lockout{alert=\"no_reading\"} 1\n");
    EXPECT_EQ(parsedByPrometheus(text),
              "gauge corvalis_temperature_celsius{} 21.5\n"
              "gauge corvalis_battery_volts{} 3.7\n"
              "gauge corvalis_signal_dbm{} -67.0\n"
              "gauge corvalis_reporting_interval_minutes{} 5.0\n"
              "gauge corvalis_last_reading_timestamp_seconds{} 1709626140.0\n"
              "counter corvalis_readings_total{} 42.0\n"
              "gauge corvalis_alert_lockout{alert=battery} 1.0\n"
              "gauge corvalis_alert_lockout{alert=high_temperature} 0.0\n"
              "gauge corvalis_alert_lockout{alert=low_temperature} 0.0\n"
              "gauge corvalis_alert_lockout{alert=no_reading} 1.0\n");
}

TEST(Metrics, BeforeAnyReadingOnlyTheCountAndTheLockoutsAreThere) {
    const std::string text = prometheusText({});
    EXPECT_EQ(text.find("corvalis_temperature_celsius"), std::string::npos);
    EXPECT_EQ(text.find("corvalis_last_reading_timestamp_seconds"), std::string::npos);
    EXPECT_NE(text.find("\ncorvalis_readings_total 0\n"), std::string::npos);
    EXPECT_EQ(parsedByPrometheus(text).find("refused"), std::string::npos);
}

}  // namespace
}  // namespace corvalis::test
