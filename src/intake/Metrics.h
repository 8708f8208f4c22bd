#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/DisplayPort.h"
#include "core/Reading.h"

namespace corvalis {

// What /metrics tells about the run. A value not received yet is left out.
struct MetricsSnapshot {
    // Every series carries the Device ID as its label "device"; the info
    // series also the chart title and the program's version.
    std::string device;
    std::string title;
    std::string version;
    std::optional<float> temperatureCelsius;
    std::optional<float> batteryVolts;
    std::optional<std::int64_t> signalDbm;
    std::optional<std::int64_t> reportingIntervalMinutes;
    // True Unix time of the last accepted reading, not the log's local stamp.
    std::optional<std::int64_t> lastReadingUnixSeconds;
    std::uint64_t readingsTotal = 0;
    AlertFlags lockouts;

    // Counts an accepted reading, taken at unixSeconds; only what it carried
    // as a number counts as received.
    void count(const Reading& reading, std::int64_t unixSeconds);
};

// The Content-Type of the Prometheus text format.
inline constexpr const char* metricsContentType = "text/plain; version=0.0.4";

// The snapshot in the Prometheus text format, version 0.0.4, with names as
// Prometheus' naming rules want them: base units (the interval in seconds),
// "_total" only on the counter.
[[nodiscard]] std::string prometheusText(const MetricsSnapshot& snapshot);
// Several transmitters' snapshots: each family once, with every
// transmitter's series together under its one TYPE line, in this order.
[[nodiscard]] std::string prometheusTextOfAll(std::span<const MetricsSnapshot> snapshots);

}  // namespace corvalis
