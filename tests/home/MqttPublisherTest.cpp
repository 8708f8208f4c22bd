#include "home/MqttPublisher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/TextCodec.h"
#include "home/MqttMessages.h"
#include "support/MqttBroker.h"
#include "support/Poll.h"
#include "support/RecordingDisplay.h"

namespace corvalis {
namespace {

using namespace std::chrono_literals;
using test::MqttBroker;
using test::waitFor;

MqttSettings settingsFor(const std::string& server) {
    MqttSettings s;
    s.server = server;
    s.topic = "corvalis";
    s.discovery = true;
    s.id = "T1";
    s.title = "Garden \"North\"";
    s.version = "1.0";
    return s;
}

MqttReading reading(float temperature) {
    MqttReading r;
    r.temperature = temperature;
    r.battery = 3.95f;
    r.rssi = -67;
    r.interval = 5;
    r.time = "2026-12-22T10:59:42+01:00";
    r.lockouts = {true, false, false, true};
    return r;
}

int notices(const test::RecordingDisplay& display) {
    int n = 0;
    for (const auto& [kind, text] : display.calls()) n += kind == "notice";
    return n;
}

TEST(MqttMessages, StateLeavesOutWhatTheReadingDidNotGiveAsANumber) {
    MqttReading full = reading(-5.5f);
    EXPECT_EQ(mqttStateJson(full),
              R"({"temperature": -5.5, "battery": 3.95, "rssi": -67, "interval": 5, )"
              R"("time": "2026-12-22T10:59:42+01:00"})");
    MqttReading partial = full;
    partial.temperature.reset();
    partial.interval.reset();
    EXPECT_EQ(mqttStateJson(partial),
              R"({"battery": 3.95, "rssi": -67, "time": "2026-12-22T10:59:42+01:00"})");
}

TEST(MqttMessages, ServerSetting) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused
        int port;
        bool tls;
    };
    const Case cases[] = {
        {"broker.lan", "broker.lan", 1883, false},
        {"10.0.0.2:1884", "10.0.0.2", 1884, false},
        {"hub:8883", "hub", 8883, true},
        {"hub:", nullptr, 0, false},
        {"hub:abc", nullptr, 0, false},
        {"hub:70000", nullptr, 0, false},
        {":1883", nullptr, 0, false},
        {"my hub", nullptr, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const MqttServerParse parsed = parseMqttServer(c.text);
        if (!c.host) {
            EXPECT_FALSE(parsed.address);
            EXPECT_NE(parsed.error.find(c.text), std::string::npos) << parsed.error;
            continue;
        }
        ASSERT_TRUE(parsed.address) << parsed.error;
        EXPECT_EQ(parsed.address->host, c.host);
        EXPECT_EQ(parsed.address->port, c.port);
        EXPECT_EQ(parsed.address->tls, c.tls);
    }
}

TEST(MqttMessages, NamesNoTopicCanHoldAreSaidWithTheirReason) {
    struct Case {
        std::string id;
        std::string topic;
        const char* said;  // nullptr: usable
    };
    const Case cases[] = {
        {"T1", "home", nullptr},
        {"T\u00e9", "home/shed", nullptr},  // UTF-8 is fine
        {"", "", nullptr},
        {"T\xe9", "home",
         "MQTT: the Device ID \"T\\xe9\" cannot be used in a topic: it is not UTF-8"},
        {"T+1", "home", "MQTT: the Device ID \"T+1\" cannot be used in a topic: '+' and '#'"},
        {"#", "home", "MQTT: the Device ID \"#\" cannot be used in a topic: '+' and '#'"},
        {"T\t1", "home", "MQTT: the Device ID \"T\\x091\" cannot be used in a topic: it is not"},
        {std::string("T\0", 2), "home", "MQTT: the Device ID \"T\\x00\" cannot be used"},
        {"T1", "home/+", "MQTT: the MqttTopic \"home/+\" cannot be used in a topic: '+'"},
        {"T1", "h\xf6me", "MQTT: the MqttTopic \"h\\xf6me\" cannot be used in a topic: it is"},
        {std::string(65530, 'a'), "home", "MQTT: the Device ID and MqttTopic make a topic longer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id.substr(0, 20) + " " + c.topic);
        MqttSettings settings = settingsFor("hub");
        settings.id = c.id;
        settings.topic = c.topic;
        const auto problem = mqttNamingProblem(settings);
        if (!c.said) {
            EXPECT_FALSE(problem) << *problem;
            continue;
        }
        ASSERT_TRUE(problem);
        EXPECT_TRUE(problem->starts_with(c.said)) << problem->substr(0, 200);
    }
}

TEST(MqttMessages, LocalTimeCarriesItsOffset) {
    // 2026-12-22 09:59:42 UTC.
    const std::string text = isoLocalTime(1797933582);
    ASSERT_EQ(text.size(), 25u) << text;
    EXPECT_EQ(text[19] == '+' || text[19] == '-', true) << text;
    EXPECT_EQ(text[22], ':') << text;
}

class MqttPublisherTest : public ::testing::Test {
protected:
    test::RecordingDisplay display;
};

TEST_F(MqttPublisherTest, ReadingIsStateLockoutsAndDiscoveryOnTheBroker) {
    MqttBroker broker;
    ASSERT_TRUE(broker.start());
    {
        MqttPublisher publisher(display);
        publisher.publish(settingsFor(broker.address()), reading(-5.5f));
        std::map<std::string, std::string> seen;
        ASSERT_TRUE(waitFor(
            [&] {
                seen = broker.retained();
                return seen.size() >= 14;
            },
            10s))
            << seen.size();
        EXPECT_EQ(seen["corvalis/T1/state"],
                  R"({"temperature": -5.5, "battery": 3.95, "rssi": -67, "interval": 5, )"
                  R"("time": "2026-12-22T10:59:42+01:00"})");
        EXPECT_EQ(seen["corvalis/T1/availability"], "online");
        EXPECT_EQ(seen["corvalis/T1/lockout/battery"], "ON");
        EXPECT_EQ(seen["corvalis/T1/lockout/high"], "OFF");
        EXPECT_EQ(seen["corvalis/T1/lockout/low"], "OFF");
        EXPECT_EQ(seen["corvalis/T1/lockout/noreading"], "ON");
        EXPECT_EQ(seen["homeassistant/sensor/corvalis_T1_temperature/config"],
                  "{\"name\": \"Temperature\", \"unique_id\": \"corvalis_T1_temperature\", "
                  "\"state_topic\": \"corvalis/T1/state\", "
                  "\"value_template\": \"{{ value_json.temperature }}\", "
                  "\"device_class\": \"temperature\", \"unit_of_measurement\": \"\u00b0C\", "
                  "\"state_class\": \"measurement\", "
                  "\"availability_topic\": \"corvalis/T1/availability\", "
                  "\"device\": {\"identifiers\": [\"corvalis_T1\"], "
                  "\"name\": \"Garden \\\"North\\\"\", "
                  "\"model\": \"Wi-Fi temperature transmitter\", \"manufacturer\": \"Corvalis\", "
                  "\"sw_version\": \"1.0\"}}");
        EXPECT_EQ(seen["homeassistant/binary_sensor/corvalis_T1_lockout_noreading/config"],
                  "{\"name\": \"No reading lockout\", "
                  "\"unique_id\": \"corvalis_T1_lockout_noreading\", "
                  "\"state_topic\": \"corvalis/T1/lockout/noreading\", "
                  "\"value_template\": \"{{ value }}\", \"device_class\": \"problem\", "
                  "\"payload_on\": \"ON\", \"payload_off\": \"OFF\", "
                  "\"availability_topic\": \"corvalis/T1/availability\", "
                  "\"device\": {\"identifiers\": [\"corvalis_T1\"], "
                  "\"name\": \"Garden \\\"North\\\"\", "
                  "\"model\": \"Wi-Fi temperature transmitter\", \"manufacturer\": \"Corvalis\", "
                  "\"sw_version\": \"1.0\"}}");
        struct Sensor {
            const char* topic;
            const char* has;
        };
        for (const Sensor& s :
             {Sensor{"homeassistant/sensor/corvalis_T1_battery/config",
                     R"("device_class": "voltage", "unit_of_measurement": "V")"},
              Sensor{"homeassistant/sensor/corvalis_T1_signal/config",
                     R"("device_class": "signal_strength", "unit_of_measurement": "dBm")"},
              Sensor{"homeassistant/sensor/corvalis_T1_interval/config",
                     R"("device_class": "duration", "unit_of_measurement": "min")"},
              Sensor{"homeassistant/sensor/corvalis_T1_signal/config",
                     R"("value_template": "{{ value_json.rssi }}")"}})
            EXPECT_NE(seen[s.topic].find(s.has), std::string::npos) << s.topic << seen[s.topic];
        EXPECT_EQ(notices(display), 0);
    }
    // A clean close says so itself, and disconnects, so the will is not needed.
    EXPECT_EQ(broker.retained()["corvalis/T1/availability"], "offline");
    EXPECT_NE(broker.log().find("Client corvalis-T1 disconnected."), std::string::npos)
        << broker.log();
}

TEST_F(MqttPublisherTest, LatestStateArrivesOnceTheBrokerIsBack) {
    MqttBroker broker;
    ASSERT_TRUE(broker.start());
    MqttPublisher publisher(display, {.firstRetry = 200ms, .maxRetry = 1000ms});
    const MqttSettings settings = settingsFor(broker.address());
    publisher.publish(settings, reading(1.5f));
    ASSERT_TRUE(waitFor([&] { return broker.retained().count("corvalis/T1/state") == 1; }, 10s));

    broker.stop();
    for (float t : {2.5f, 3.5f, 4.5f}) {
        publisher.publish(settings, reading(t));
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(broker.start());
    std::string state;
    EXPECT_TRUE(waitFor(
        [&] {
            state = broker.retained()["corvalis/T1/state"];
            return state.find("\"temperature\": 4.5,") != std::string::npos;
        },
        15s))
        << state;
    EXPECT_EQ(broker.retained()["corvalis/T1/availability"], "online");
    // Lost and back: said once, not at every retry.
    EXPECT_LE(notices(display), 2);
}

TEST_F(MqttPublisherTest, BrokerWithAPassword) {
    MqttBroker broker("hub", "s3cret pass");
    ASSERT_TRUE(broker.start());
    {
        MqttPublisher wrong(display, {.firstRetry = 200ms, .maxRetry = 400ms});
        MqttSettings settings = settingsFor(broker.address());
        settings.user = "hub";
        settings.password = Secret("wrong");
        wrong.publish(settings, reading(1.0f));
        ASSERT_TRUE(waitFor([&] { return notices(display) > 0; }, 10s));
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(notices(display), 1) << display.last("notice");
        EXPECT_NE(display.last("notice").find("refused"), std::string::npos)
            << display.last("notice");
    }
    EXPECT_TRUE(broker.retained().empty());

    MqttPublisher right(display);
    MqttSettings settings = settingsFor(broker.address());
    settings.user = "hub";
    settings.password = Secret("s3cret pass");
    right.publish(settings, reading(2.0f));
    EXPECT_TRUE(waitFor([&] { return broker.retained().count("corvalis/T1/state") == 1; }, 10s));
}

// The login is handed to libmosquitto only for each connect call, so that
// it keeps no copy in between; a reconnect to a broker that was away logs in
// again all the same.
TEST_F(MqttPublisherTest, ALoginIsMadeAgainAtEachReconnect) {
    MqttBroker broker("hub", "s3cret pass");
    ASSERT_TRUE(broker.start());
    MqttPublisher publisher(display, {.firstRetry = 200ms, .maxRetry = 1000ms});
    MqttSettings settings = settingsFor(broker.address());
    settings.user = "hub";
    settings.password = Secret("s3cret pass");
    publisher.publish(settings, reading(1.5f));
    ASSERT_TRUE(waitFor([&] { return broker.retained().count("corvalis/T1/state") == 1; }, 10s));

    broker.stop();
    publisher.publish(settings, reading(2.5f));
    ASSERT_TRUE(broker.start());
    std::string state;
    EXPECT_TRUE(waitFor(
        [&] {
            state = broker.retained()["corvalis/T1/state"];
            return state.find("\"temperature\": 2.5,") != std::string::npos;
        },
        15s))
        << state << display.last("notice");
    EXPECT_EQ(display.last("notice").find("refused"), std::string::npos) << display.last("notice");
}

TEST_F(MqttPublisherTest, BadServerIsOneNoticeAndNothingElse) {
    MqttPublisher publisher(display);
    for (int i = 0; i < 3; ++i) publisher.publish(settingsFor("hub:abc"), reading(1.0f));
    ASSERT_TRUE(waitFor([&] { return notices(display) > 0; }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(notices(display), 1);
    EXPECT_NE(display.last("notice").find("hub:abc"), std::string::npos);
}

// The hub takes only UTF-8; a title from a settings file the Windows
// program wrote is Windows-1252.
TEST_F(MqttPublisherTest, AWindows1252TitleReachesTheHubAsUtf8) {
    MqttBroker broker;
    ASSERT_TRUE(broker.start());
    MqttPublisher publisher(display);
    MqttSettings settings = settingsFor(broker.address());
    settings.title =
        "Gew\xe4"
        "chshaus \x80";
    publisher.configure(settings);
    std::map<std::string, std::string> configs;
    ASSERT_TRUE(waitFor(
        [&] {
            configs = broker.retained("homeassistant/#");
            return configs.size() == 8;
        },
        10s))
        << configs.size();
    for (const auto& [topic, payload] : configs) {
        EXPECT_EQ(asUtf8(payload), payload) << topic;
        EXPECT_NE(payload.find("\"name\": \"Gew\u00e4chshaus \u20ac\""), std::string::npos)
            << topic << ": " << payload;
    }
}

// A Device ID that is not UTF-8, or holds a wildcard, is said once and
// nothing is published; the ID is checked before libmosquitto sees it.
TEST_F(MqttPublisherTest, AnIdNoTopicCanHoldPublishesNothing) {
    MqttBroker broker;
    ASSERT_TRUE(broker.start());
    for (const char* id : {"T\xe9", "T+1", "T#"}) {
        SCOPED_TRACE(id);
        test::RecordingDisplay shown;
        {
            MqttPublisher publisher(shown);
            MqttSettings settings = settingsFor(broker.address());
            settings.id = id;
            for (int i = 0; i < 3; ++i) publisher.publish(settings, reading(1.0f));
            ASSERT_TRUE(waitFor([&] { return notices(shown) > 0; }, 5s));
            std::this_thread::sleep_for(300ms);
        }
        EXPECT_EQ(notices(shown), 1);
        EXPECT_NE(shown.last("notice").find("cannot be used in a topic"), std::string::npos)
            << shown.last("notice");
        EXPECT_TRUE(broker.retained().empty());
    }
}

TEST_F(MqttPublisherTest, EmptyServerPublishesNothing) {
    MqttBroker broker;
    ASSERT_TRUE(broker.start());
    MqttPublisher publisher(display);
    publisher.publish(settingsFor(""), reading(1.0f));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(broker.retained().empty());
    EXPECT_EQ(notices(display), 0);
}

}  // namespace
}  // namespace corvalis
