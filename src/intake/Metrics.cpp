#include "intake/Metrics.h"

#include <charconv>

namespace corvalis {

namespace {

// The shortest text that reads back as the same float: 3.7, not 3.70000005.
std::string number(float value) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : std::string("NaN");
}

void family(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void sample(std::string& out, const char* name, const std::string& value) {
    out += name;
    out += ' ';
    out += value;
    out += '\n';
}

}  // namespace

std::string prometheusText(const MetricsSnapshot& s) {
    std::string out;
    if (s.temperatureCelsius) {
        family(out, "corvalis_temperature_celsius", "gauge", "Temperature of the last reading.");
        sample(out, "corvalis_temperature_celsius", number(*s.temperatureCelsius));
    }
    if (s.batteryVolts) {
        family(out, "corvalis_battery_volts", "gauge", "Battery voltage of the last reading.");
        sample(out, "corvalis_battery_volts", number(*s.batteryVolts));
    }
    if (s.signalDbm) {
        family(out, "corvalis_signal_dbm", "gauge", "Wi-Fi signal strength of the last reading.");
        sample(out, "corvalis_signal_dbm", std::to_string(*s.signalDbm));
    }
    if (s.reportingIntervalMinutes) {
        family(out, "corvalis_reporting_interval_minutes", "gauge",
               "Reporting interval the transmitter last gave.");
        sample(out, "corvalis_reporting_interval_minutes",
               std::to_string(*s.reportingIntervalMinutes));
    }
    if (s.lastReadingUnixSeconds) {
        family(out, "corvalis_last_reading_timestamp_seconds", "gauge",
               "Unix time of the last accepted reading.");
        sample(out, "corvalis_last_reading_timestamp_seconds",
               std::to_string(*s.lastReadingUnixSeconds));
    }
    family(out, "corvalis_readings_total", "counter",
           "Readings accepted since the program started.");
    sample(out, "corvalis_readings_total", std::to_string(s.readingsTotal));

    family(out, "corvalis_alert_lockout", "gauge",
           "1 while an alert is locked out after its mail, else 0.");
    const char* alerts[] = {"battery", "high_temperature", "low_temperature", "no_reading"};
    for (std::size_t i = 0; i < s.lockouts.size(); ++i) {
        out += "corvalis_alert_lockout{alert=\"";
        out += alerts[i];
        out += "\"} ";
        out += s.lockouts[i] ? '1' : '0';
        out += '\n';
    }
    return out;
}

}  // namespace corvalis
