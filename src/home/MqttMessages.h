#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/DisplayPort.h"
#include "core/Secret.h"

namespace corvalis {

// Where the publisher sends; one broker for every transmitter.
struct MqttBrokerSettings {
    std::string server;  // host[:port]; empty: nothing is published
    std::string user;
    Secret password;
    std::string topic;
    bool discovery = true;
    std::string version;

    bool operator==(const MqttBrokerSettings&) const = default;
};

// How one transmitter is named on the broker.
struct MqttDevice {
    std::string id;     // the transmitter's ID
    std::string title;  // the chart's title, the device's name in the hub

    bool operator==(const MqttDevice&) const = default;
};

// What one accepted reading tells; a value it did not give as a number is
// left empty, and left out of the state.
struct MqttReading {
    std::optional<float> temperature;
    std::optional<float> battery;
    std::optional<std::int64_t> rssi;
    std::optional<std::int64_t> interval;
    std::string time;  // local time with its offset, 2026-12-22T10:59:42+01:00
    AlertFlags lockouts;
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
[[nodiscard]] std::optional<std::string> mqttNamingProblem(const MqttBrokerSettings& broker,
                                                           const MqttDevice& device);

// One retained message.
struct MqttMessage {
    std::string topic;
    std::string payload;
    bool operator==(const MqttMessage&) const = default;
};

// The topics and names below are made here alone, so that what is published,
// what is checked and what is removed always agree.

// The program's own topic, one for all its transmitters: the connection's
// will says "offline" there, and the program says "online" once connected
// and "offline" at a clean close.
[[nodiscard]] std::string mqttStatusTopic(const MqttBrokerSettings& broker);
// A transmitter's own availability: "online" while the program runs and
// "offline" at a clean close.
[[nodiscard]] std::string mqttAvailabilityTopic(const MqttBrokerSettings& broker,
                                                const MqttDevice& device);
// The connection's client name, after the transmitter it is made for.
[[nodiscard]] std::string mqttClientId(const MqttBrokerSettings& broker, const MqttDevice& device);
// How the hub knows the transmitter: its device identifier, and the start of
// every unique_id and config topic. The MqttTopic is part of it, so two
// programs whose transmitters share an ID stay apart.
[[nodiscard]] std::string mqttHubName(const MqttBrokerSettings& broker, const MqttDevice& device);

[[nodiscard]] std::string mqttStateJson(const MqttReading& reading);
// The state and the four lockouts.
[[nodiscard]] std::vector<MqttMessage> mqttReadingMessages(const MqttBrokerSettings& broker,
                                                           const MqttDevice& device,
                                                           const MqttReading& reading);
// Home Assistant's discovery configs: four sensors and four binary sensors.
[[nodiscard]] std::vector<MqttMessage> mqttDiscoveryMessages(const MqttBrokerSettings& broker,
                                                             const MqttDevice& device);
// The config topics that versions before the MqttTopic was part of the
// hub's names published for this ID; an empty retained message on each
// removes the entities they made.
[[nodiscard]] std::vector<std::string> mqttRetiredConfigTopics(const MqttDevice& device);

// A Unix time as local time with its offset from UTC (ISO 8601).
[[nodiscard]] std::string isoLocalTime(std::int64_t unixSeconds);

}  // namespace corvalis
