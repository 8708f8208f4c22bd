#include "home/MqttMessages.h"

#include <cstdio>
#include <ctime>

#include <mosquitto.h>

#include "core/NumberText.h"
#include "core/Text.h"
#include "core/TextCodec.h"

namespace corvalis {

namespace {

// Each alert's lockout topic and its name in the hub, in the order they are sent.
struct LockoutTopic {
    Alert alert;
    std::string_view name;
    const char* title;
};
constexpr LockoutTopic lockoutTopics[] = {
    {Alert::Battery, "battery", "Battery lockout"},
    {Alert::HighTemp, "high", "High temperature lockout"},
    {Alert::LowTemp, "low", "Low temperature lockout"},
    {Alert::NoReading, "noreading", "No reading lockout"},
};

// The hub's sensors of the state's values, in the order they are sent.
struct StateSensor {
    const char* what;  // the last part of its hub name
    const char* name;
    const char* deviceClass;
    const char* unit;
    const char* field;  // in the state
};
constexpr StateSensor stateSensors[] = {
    {"temperature", "Temperature", "temperature", "\u00b0C", "temperature"},
    {"battery", "Battery", "voltage", "V", "battery"},
    {"signal", "Signal", "signal_strength", "dBm", "rssi"},
    {"interval", "Interval", "duration", "min", "interval"},
};

constexpr char hexDigits[] = "0123456789abcdef";

std::string jsonNumber(float value) {
    return shortestText(value).value_or("");
}

std::string base(const MqttBrokerSettings& broker, const MqttDevice& device) {
    return broker.topic + '/' + device.id;
}

std::string stateTopic(const std::string& base) {
    return base + "/state";
}

std::string lockoutTopic(const std::string& base, const LockoutTopic& lockout) {
    std::string topic = base;
    topic += "/lockout/";
    topic += lockout.name;
    return topic;
}

// A part of a hub name: letters and digits as they are, every other byte as
// '-' and its two hex digits. The hub takes only letters, digits, '_' and
// '-' in a config topic's name; and as no part holds a '_', '_' only joins
// them, so two different MqttTopics or IDs never make the same name.
std::string hubPart(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (isLetterOrDigit(c)) {
            out += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += '-';
            out += hexDigits[byte >> 4];
            out += hexDigits[byte & 0xf];
        }
    }
    return out;
}

std::string configTopic(std::string_view component, const std::string& name) {
    return "homeassistant/" + std::string(component) + '/' + name + "/config";
}

// The config topic of each entity, named by node: the sensors, then the
// lockouts, as they are sent.
std::vector<std::string> configTopics(const std::string& node) {
    std::vector<std::string> topics;
    for (const StateSensor& sensor : stateSensors)
        topics.push_back(configTopic("sensor", node + '_' + sensor.what));
    for (const LockoutTopic& lockout : lockoutTopics)
        topics.push_back(
            configTopic("binary_sensor", node + "_lockout_" + std::string(lockout.name)));
    return topics;
}

// A text on one line of the standard error, each byte that is no printable
// UTF-8 as \xNN, so that the user sees the very byte that is wrong.
std::string shown(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const std::size_t length = utf8SequenceLength(text);
        const auto byte = static_cast<unsigned char>(text[0]);
        if (length == 0 || byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += hexDigits[byte >> 4];
            out += hexDigits[byte & 0xf];
            text.remove_prefix(1);
        } else if (length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0) {
            // A C1 control character is UTF-8 but shows nothing.
            out += "\\u00";
            out += hexDigits[static_cast<unsigned char>(text[1]) >> 4];
            out += hexDigits[static_cast<unsigned char>(text[1]) & 0xf];
            text.remove_prefix(length);
        } else {
            out += text.substr(0, length);
            text.remove_prefix(length);
        }
    }
    return out;
}

// Why a part of a topic is one libmosquitto refuses, or nothing.
std::optional<std::string> topicPartProblem(const std::string& part) {
    if (part.size() > 65535) return "it is longer than MQTT allows";
    if (mosquitto_validate_utf8(part.c_str(), static_cast<int>(part.size())) != MOSQ_ERR_SUCCESS ||
        part.find('\0') != std::string::npos)
        return "it is not UTF-8 text without control characters";
    if (part.find_first_of("+#") != std::string::npos) return "'+' and '#' are MQTT's wildcards";
    return std::nullopt;
}

}  // namespace

MqttServerParse parseMqttServer(std::string_view server) {
    MqttAddress address;
    std::string_view host = server;
    if (const auto colon = server.rfind(':'); colon != std::string_view::npos) {
        host = server.substr(0, colon);
        const auto port = parseWholeNumber(server.substr(colon + 1));
        if (!port || *port < 1 || *port > 65535)
            return {std::nullopt, "MQTT server \"" + std::string(server) +
                                      "\": the port after ':' must be a number from 1 to 65535"};
        address.port = static_cast<int>(*port);
    }
    if (host.empty() || host.find_first_of(" /\t") != std::string_view::npos)
        return {std::nullopt, "MQTT server \"" + std::string(server) +
                                  "\": give a host name or address, and a port after ':' if "
                                  "it is not 1883"};
    address.host = std::string(host);
    address.tls = address.port == 8883;
    return {address, {}};
}

std::optional<std::string> mqttNamingProblem(const MqttBrokerSettings& broker,
                                             const MqttDevice& device) {
    if (auto why = topicPartProblem(device.id))
        return "MQTT: the Device ID \"" + shown(device.id) +
               "\" cannot be used in a topic: " + *why;
    if (auto why = topicPartProblem(broker.topic))
        return "MQTT: the MqttTopic \"" + shown(broker.topic) +
               "\" cannot be used in a topic: " + *why;
    // A whole topic is limited in length as well; the client ID is not.
    // Only the topics are made: this runs for every waiting transmitter at
    // every send.
    const std::string at = base(broker, device);
    std::vector<std::string> topics{mqttStatusTopic(broker), mqttAvailabilityTopic(broker, device),
                                    stateTopic(at)};
    for (const LockoutTopic& lockout : lockoutTopics) topics.push_back(lockoutTopic(at, lockout));
    for (std::string& topic : configTopics(mqttHubName(broker, device)))
        topics.push_back(std::move(topic));
    for (std::string& topic : mqttRetiredConfigTopics(device)) topics.push_back(std::move(topic));
    for (const std::string& topic : topics)
        if (mosquitto_pub_topic_check2(topic.c_str(), topic.size()) != MOSQ_ERR_SUCCESS)
            return "MQTT: the Device ID and MqttTopic make a topic longer than MQTT allows";
    return std::nullopt;
}

std::string mqttStatusTopic(const MqttBrokerSettings& broker) {
    return broker.topic + "/status";
}

std::string mqttClientId(const MqttBrokerSettings& broker, const MqttDevice& device) {
    return "corvalis-" + broker.topic + '-' + device.id;
}

std::string mqttHubName(const MqttBrokerSettings& broker, const MqttDevice& device) {
    return "corvalis_" + hubPart(broker.topic) + '_' + hubPart(device.id);
}

std::vector<std::string> mqttRetiredConfigTopics(const MqttDevice& device) {
    return configTopics("corvalis_" + device.id);
}

std::string mqttAvailabilityTopic(const MqttBrokerSettings& broker, const MqttDevice& device) {
    return base(broker, device) + "/availability";
}

std::string mqttStateJson(const MqttReading& r) {
    std::string fields;
    auto add = [&fields](std::string_view name, const std::string& value) {
        fields += fields.empty() ? "" : ", ";
        fields += jsonString(name) + ": " + value;
    };
    if (r.temperature) add("temperature", jsonNumber(*r.temperature));
    if (r.battery) add("battery", jsonNumber(*r.battery));
    if (r.rssi) add("rssi", std::to_string(*r.rssi));
    if (r.interval) add("interval", std::to_string(*r.interval));
    add("time", jsonString(r.time));
    return '{' + fields + '}';
}

std::vector<MqttMessage> mqttReadingMessages(const MqttBrokerSettings& broker,
                                             const MqttDevice& device, const MqttReading& reading) {
    const std::string at = base(broker, device);
    std::vector<MqttMessage> messages{{stateTopic(at), mqttStateJson(reading)}};
    for (const LockoutTopic& lockout : lockoutTopics)
        messages.push_back(
            {lockoutTopic(at, lockout), reading.lockouts[lockout.alert] ? "ON" : "OFF"});
    return messages;
}

std::vector<MqttMessage> mqttDiscoveryMessages(const MqttBrokerSettings& broker,
                                               const MqttDevice& transmitter) {
    const std::string at = base(broker, transmitter);
    const std::string node = mqttHubName(broker, transmitter);
    const std::string device = "\"device\": {\"identifiers\": [" + jsonString(node) +
                               "], \"name\": " + jsonString(asUtf8(transmitter.title)) +
                               ", \"model\": \"Wi-Fi temperature transmitter\", "
                               "\"manufacturer\": \"Corvalis\", \"sw_version\": " +
                               jsonString(broker.version) + "}";
    // The program's will and the transmitter's own word: an entity is
    // available only while both say "online".
    const std::string availability =
        "\"availability\": [{\"topic\": " + jsonString(mqttStatusTopic(broker)) +
        "}, {\"topic\": " + jsonString(mqttAvailabilityTopic(broker, transmitter)) +
        "}], \"availability_mode\": \"all\"";
    const std::vector<std::string> topics = configTopics(node);
    auto config = [&](std::size_t entity, const std::string& what, std::string_view name,
                      const std::string& stateTopic, const std::string& valueTemplate,
                      const std::string& kind) {
        return MqttMessage{topics[entity],
                           "{\"name\": " + jsonString(name) +
                               ", \"unique_id\": " + jsonString(node + '_' + what) +
                               ", \"state_topic\": " + jsonString(stateTopic) +
                               ", \"value_template\": " + jsonString(valueTemplate) + ", " + kind +
                               ", " + availability + ", " + device + '}'};
    };
    std::vector<MqttMessage> messages;
    for (const StateSensor& k : stateSensors)
        messages.push_back(config(messages.size(), k.what, k.name, stateTopic(at),
                                  "{{ value_json." + std::string(k.field) + " }}",
                                  "\"device_class\": " + jsonString(k.deviceClass) +
                                      ", \"unit_of_measurement\": " + jsonString(k.unit) +
                                      ", \"state_class\": \"measurement\""));
    for (const LockoutTopic& lockout : lockoutTopics) {
        messages.push_back(config(messages.size(), "lockout_" + std::string(lockout.name),
                                  lockout.title, lockoutTopic(at, lockout), "{{ value }}",
                                  "\"device_class\": \"problem\", \"payload_on\": \"ON\", "
                                  "\"payload_off\": \"OFF\""));
    }
    return messages;
}

std::string isoLocalTime(std::int64_t unixSeconds) {
    const auto t = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S%z", &local);
    std::string text = buffer;
    // %z gives +0100; ISO 8601 as people read it has +01:00.
    if (text.size() >= 5) text.insert(text.size() - 2, 1, ':');
    return text;
}

}  // namespace corvalis
