#include "intake/Metrics.h"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>

namespace corvalis {

namespace {

// Each alert's lockout series, in the order they are told.
constexpr std::pair<Alert, const char*> alertLabels[] = {
    {Alert::Battery, "battery"},
    {Alert::HighTemp, "high_temperature"},
    {Alert::LowTemp, "low_temperature"},
    {Alert::NoReading, "no_reading"},
};

// The shortest text that reads back as the same float: 3.7, not 3.70000005.
std::string number(float value) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : std::string("NaN");
}

// A label's value between its quotes: backslash, quote and line feed are the
// three characters the text format escapes.
std::string labelValue(std::string_view text) {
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

class Exposition {
public:
    explicit Exposition(const MetricsSnapshot& s)
        : device_("device=\"" + labelValue(s.device) + '"') {}

    void family(const char* name, const char* type, const char* help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }

    // One series of the device; more labels follow its own, separated by a comma.
    void sample(const char* name, const std::string& value, const std::string& moreLabels = {}) {
        out_ += name;
        out_ += '{';
        out_ += device_;
        if (!moreLabels.empty()) {
            out_ += ',';
            out_ += moreLabels;
        }
        out_ += "} ";
        out_ += value;
        out_ += '\n';
    }

    [[nodiscard]] std::string text() && { return std::move(out_); }

private:
    std::string device_;
    std::string out_;
};

}  // namespace

void MetricsSnapshot::count(const Reading& reading, std::int64_t unixSeconds) {
    ++readingsTotal;
    lastReadingUnixSeconds = unixSeconds;
    if (reading.temperature) temperatureCelsius = reading.temperature;
    if (reading.volts) batteryVolts = reading.volts;
    if (reading.rssi) signalDbm = reading.rssi;
    if (reading.intervalMinutes) reportingIntervalMinutes = reading.intervalMinutes;
}

std::string prometheusText(const MetricsSnapshot& s) {
    Exposition out(s);
    out.family("corvalis_info", "gauge",
               "The transmitter's device ID, the chart title and the program's version; always 1.");
    out.sample("corvalis_info", "1",
               "title=\"" + labelValue(s.title) + "\",version=\"" + labelValue(s.version) + '"');
    if (s.temperatureCelsius) {
        out.family("corvalis_temperature_celsius", "gauge", "Temperature of the last reading.");
        out.sample("corvalis_temperature_celsius", number(*s.temperatureCelsius));
    }
    if (s.batteryVolts) {
        out.family("corvalis_battery_volts", "gauge", "Battery voltage of the last reading.");
        out.sample("corvalis_battery_volts", number(*s.batteryVolts));
    }
    if (s.signalDbm) {
        out.family("corvalis_signal_dbm", "gauge", "Wi-Fi signal strength of the last reading.");
        out.sample("corvalis_signal_dbm", std::to_string(*s.signalDbm));
    }
    // Minutes as the transmitter sent them, told in seconds; a count of
    // minutes whose seconds do not fit is left out like one not received.
    std::int64_t intervalSeconds = 0;
    if (s.reportingIntervalMinutes &&
        !__builtin_mul_overflow(*s.reportingIntervalMinutes, 60, &intervalSeconds)) {
        out.family("corvalis_reporting_interval_seconds", "gauge",
                   "Reporting interval the transmitter last gave.");
        out.sample("corvalis_reporting_interval_seconds", std::to_string(intervalSeconds));
    }
    if (s.lastReadingUnixSeconds) {
        out.family("corvalis_last_reading_timestamp_seconds", "gauge",
                   "Unix time of the last accepted reading.");
        out.sample("corvalis_last_reading_timestamp_seconds",
                   std::to_string(*s.lastReadingUnixSeconds));
    }
    out.family("corvalis_readings_total", "counter",
               "Readings accepted since the program started.");
    out.sample("corvalis_readings_total", std::to_string(s.readingsTotal));

    out.family("corvalis_alert_lockout", "gauge",
               "1 while an alert is locked out after its mail, else 0.");
    for (const auto& [alert, name] : alertLabels)
        out.sample("corvalis_alert_lockout", s.lockouts[alert] ? "1" : "0",
                   std::string("alert=\"") + name + '"');
    return std::move(out).text();
}

}  // namespace corvalis
