/*
 * Turns snapshots of transmitter values into Prometheus text and folds accepted readings into a
 * snapshot. The families table drives the output: each row pairs a family's name, type and help
 * with a function that makes zero or more series from one snapshot. prometheusTextOfAll walks that
 * table and writes what the rows return, and prometheusText goes through it with a single
 * snapshot. A new metric therefore needs a new row, not a change to the writer.
 */
#include "intake/Metrics.h"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/NumberText.h"

namespace corvalis {

namespace {

// Each alert's lockout series, in the order they are told.
constexpr std::pair<Alert, const char*> alertLabels[] = {
    {Alert::Battery, "battery"},
    {Alert::HighTemp, "high_temperature"},
    {Alert::LowTemp, "low_temperature"},
    {Alert::NoReading, "no_reading"},
};

// When shortestText yields no text, the sample is still written, as NaN, which the text format
// accepts as a value.
std::string number(float value) {
    return shortestText(value).value_or("NaN");
}

// A label's value between its quotes: backslash, quote and line feed are the
// three characters the text format escapes.
std::string labelValue(std::string_view text) {
    // One pass over the input, so a backslash added as an escape is not escaped again: a"b becomes
    // a\"b. Other bytes, UTF-8 sequences included, pass through unchanged.
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// One series: the labels after the device's own (empty for none) and its value.
struct Series {
    // Finished text such as alert="battery", with its values already escaped and no leading comma;
    // the writer adds the comma.
    std::string moreLabels;
    std::string value;
};

// One family of series, told once with every transmitter's series under it.
struct Family {
    const char* name;
    const char* type;
    // Written out as it stands, so it must hold no line feed and no bare backslash.
    const char* help;
    // A transmitter's series of the family; none for a value not received.
    std::vector<Series> (*series)(const MetricsSnapshot& s);
};

// The type of text follows from dereferencing the const optional, which gives a const reference.
// That is why wholeNumber and floatNumber take their argument by const reference: a function
// taking it by value would not match.
std::vector<Series> optionalSeries(const auto& value, std::string (*text)(decltype(*value))) {
    if (!value) return {};
    return {Series{{}, text(*value)}};
}

std::string wholeNumber(const std::int64_t& value) {
    return std::to_string(value);
}
std::string floatNumber(const float& value) {
    return number(value);
}

// The order here is the order of the output. The lambdas capture nothing, which lets them convert
// to the plain function pointer in Family.
const Family families[] = {
    {"corvalis_info", "gauge",
     "The transmitter's device ID, the chart title and the program's version; always 1.",
     [](const MetricsSnapshot& s) {
         return std::vector<Series>{
             {"title=\"" + labelValue(s.title) + "\",version=\"" + labelValue(s.version) + '"',
              "1"}};
     }},
    {"corvalis_temperature_celsius", "gauge", "Temperature of the last reading.",
     [](const MetricsSnapshot& s) { return optionalSeries(s.temperatureCelsius, floatNumber); }},
    {"corvalis_battery_volts", "gauge", "Battery voltage of the last reading.",
     [](const MetricsSnapshot& s) { return optionalSeries(s.batteryVolts, floatNumber); }},
    {"corvalis_signal_dbm", "gauge", "Wi-Fi signal strength of the last reading.",
     [](const MetricsSnapshot& s) { return optionalSeries(s.signalDbm, wholeNumber); }},
    {"corvalis_reporting_interval_seconds", "gauge",
     "Reporting interval the transmitter last gave.",
     [](const MetricsSnapshot& s) {
         // Minutes as the transmitter sent them, told in seconds; a count of
         // minutes whose seconds do not fit is left out like one not received.
         std::int64_t seconds = 0;
         // The test for an empty optional must come first, since the multiplication dereferences
         // it. An interval of 10 minutes gives 600.
         if (!s.reportingIntervalMinutes ||
             __builtin_mul_overflow(*s.reportingIntervalMinutes, 60, &seconds))
             return std::vector<Series>{};
         return std::vector<Series>{{{}, std::to_string(seconds)}};
     }},
    {"corvalis_last_reading_timestamp_seconds", "gauge", "Unix time of the last accepted reading.",
     [](const MetricsSnapshot& s) {
         return optionalSeries(s.lastReadingUnixSeconds, wholeNumber);
     }},
    {"corvalis_readings_total", "counter", "Readings accepted since the program started.",
     [](const MetricsSnapshot& s) {
         return std::vector<Series>{{{}, std::to_string(s.readingsTotal)}};
     }},
    {"corvalis_alert_lockout", "gauge", "1 while an alert is locked out after its mail, else 0.",
     [](const MetricsSnapshot& s) {
         std::vector<Series> out;
         // Each alert gets its series whether locked out or not, so one that is not reads 0
         // instead of disappearing.
         for (const auto& [alert, name] : alertLabels)
             out.push_back({std::string("alert=\"") + name + '"', s.lockouts[alert] ? "1" : "0"});
         return out;
     }},
};

}  // namespace

void MetricsSnapshot::count(const Reading& reading, std::int64_t unixSeconds) {
    // The count and the time move on for any reading passed in, even one that carries none of the
    // four values below.
    ++readingsTotal;
    lastReadingUnixSeconds = unixSeconds;
    // A value missing from this reading leaves the stored one alone: after 3.1 volts, a reading
    // without volts still leaves 3.1 to be told.
    if (reading.temperature) temperatureCelsius = reading.temperature;
    if (reading.volts) batteryVolts = reading.volts;
    if (reading.rssi) signalDbm = reading.rssi;
    if (reading.intervalMinutes) reportingIntervalMinutes = reading.intervalMinutes;
}

std::string prometheusText(const MetricsSnapshot& snapshot) {
    return prometheusTextOfAll(std::span(&snapshot, 1));
}

std::string prometheusTextOfAll(std::span<const MetricsSnapshot> snapshots) {
    std::string out;
    // Families are the outer loop because the format wants all series of one family together,
    // whichever device they come from.
    for (const Family& family : families) {
        // The HELP and TYPE lines wait for the family's first series, so a family that no snapshot
        // has a value for leaves no trace, and an empty span gives empty text.
        bool told = false;
        for (const MetricsSnapshot& s : snapshots) {
            for (const Series& series : family.series(s)) {
                if (!told) {
                    out += "# HELP ";
                    out += family.name;
                    out += ' ';
                    out += family.help;
                    out += "\n# TYPE ";
                    out += family.name;
                    out += ' ';
                    out += family.type;
                    out += '\n';
                    told = true;
                }
                out += family.name;
                out += "{device=\"";
                out += labelValue(s.device);
                out += '"';
                // A finished line reads corvalis_battery_volts{device="A1"} 3.1, or with more
                // labels {device="A1",alert="battery"} before the value.
                if (!series.moreLabels.empty()) {
                    out += ',';
                    out += series.moreLabels;
                }
                out += "} ";
                out += series.value;
                out += '\n';
            }
        }
    }
    return out;
}

}  // namespace corvalis
