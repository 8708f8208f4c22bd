#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Secret.h"

namespace corvalis {

// Where the publisher sends, and how it names the transmitter there.
struct MqttSettings {
    std::string server;  // host[:port]; empty: nothing is published
    std::string user;
    Secret password;
    std::string topic;
    bool discovery = true;
    std::string id;     // the transmitter's ID
    std::string title;  // the chart's title, the device's name in the hub
    std::string version;

    bool operator==(const MqttSettings&) const = default;
};

// What one accepted reading tells; a value it did not give as a number is
// left empty, and left out of the state.
struct MqttReading {
    std::optional<float> temperature;
    std::optional<float> battery;
    std::optional<std::int64_t> rssi;
    std::optional<std::int64_t> interval;
    std::string time;  // local time with its offset, 2026-12-22T10:59:42+01:00
    // The lockouts: battery, high, low, noreading.
    std::array<bool, 4> lockouts{};
};

struct MqttAddress {
    std::string host;
    int port = 1883;
    bool tls = false;
};

// The broker of MqttServer: host[:port], port 1883 unless given, 8883
// meaning TLS. An error message a person can act on when it is none.
struct MqttServerParse {
    std::optional<MqttAddress> address;
    std::string error;
};
[[nodiscard]] MqttServerParse parseMqttServer(std::string_view server);

// Why the Device ID or MqttTopic cannot name the device's topics (and the
// client), as a message a person can act on; nothing when both can. What
// libmosquitto would refuse is never handed to it: UTF-8 only, without
// control characters, and no wildcard ('+', '#') in a topic to publish on.
[[nodiscard]] std::optional<std::string> mqttNamingProblem(const MqttSettings& settings);

// One retained message.
struct MqttMessage {
    std::string topic;
    std::string payload;
    bool operator==(const MqttMessage&) const = default;
};

[[nodiscard]] std::string mqttAvailabilityTopic(const MqttSettings& settings);
[[nodiscard]] std::string mqttStateJson(const MqttReading& reading);
// The state and the four lockouts.
[[nodiscard]] std::vector<MqttMessage> mqttReadingMessages(const MqttSettings& settings,
                                                           const MqttReading& reading);
// Home Assistant's discovery configs: four sensors and four binary sensors.
[[nodiscard]] std::vector<MqttMessage> mqttDiscoveryMessages(const MqttSettings& settings);

// A Unix time as local time with its offset from UTC (ISO 8601).
[[nodiscard]] std::string isoLocalTime(std::int64_t unixSeconds);

}  // namespace corvalis
