/*
 * Checks the MQTT side of the program at two levels. The MqttMessages tests call the pure
 * functions that build topics and JSON, parse the server setting and refuse unusable names, and
 * compare their results with literal text. The MqttPublisherTest tests run a real publisher
 * against a test broker and look at what the broker retains, at its log and at the notices on a
 * recording display. Publishing goes on in the background, so these tests poll with waitFor until
 * the expected state shows, and sleep a fixed time where they check that nothing more happens.
 * Several put the publisher in an inner block, because what its clean close leaves behind can be
 * checked only once it is destroyed.
 */
#include "home/MqttPublisher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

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

// The server text goes in unparsed, so a test can also pass a malformed or empty one. The topic
// and the version reappear literally in the expected topics and payloads below, so changing them
// here breaks those.
MqttBrokerSettings settingsFor(const std::string& server) {
    MqttBrokerSettings s;
    s.server = server;
    s.topic = "corvalis";
    s.discovery = true;
    s.version = "1.0";
    return s;
}

// The same, logging in as the test broker's user "hub" with password.
MqttBrokerSettings settingsFor(const std::string& server, const char* password) {
    MqttBrokerSettings s = settingsFor(server);
    s.user = "hub";
    s.password = Secret(password);
    return s;
}

// The quotes in the title make the discovery payloads prove their JSON escaping: the title must
// arrive as Garden \"North\" with the backslashes.
const MqttDevice device{.id = "T1", .title = "Garden \"North\""};

// Everything but the temperature is fixed, so a test can tell one reading from another on the
// broker by its temperature alone.
MqttReading reading(float temperature) {
    MqttReading r;
    r.temperature = temperature;
    r.battery = 3.95f;
    r.rssi = -67;
    r.interval = 5;
    r.time = "2026-12-22T10:59:42+01:00";
    // Two of the four lockouts are set and two left alone, so that the broker test sees both ON
    // and OFF.
    r.lockouts[Alert::Battery] = true;
    r.lockouts[Alert::NoReading] = true;
    return r;
}

// Counts over the whole life of the display, so publishers that share one display add to the same
// count.
int notices(const test::RecordingDisplay& display) {
    int n = 0;
    // The comparison gives a bool, which adds 1 for a notice and 0 for another kind of call.
    for (const auto& [kind, text] : display.calls()) n += kind == "notice";
    return n;
}

// The lockouts set in the reading must not show up in this JSON; they have topics of their own.
// The battery is a float that 3.95 does not fit exactly, so the expected text also holds the
// rounding in place.
TEST(MqttMessages, StateLeavesOutWhatTheReadingDidNotGiveAsANumber) {
    MqttReading full = reading(-5.5f);
    EXPECT_EQ(mqttStateJson(full),
              R"({"temperature": -5.5, "battery": 3.95, "rssi": -67, "interval": 5, )"
              R"("time": "2026-12-22T10:59:42+01:00"})");
    MqttReading partial = full;
    // A value that is missing drops its key and its separator together; it becomes neither null
    // nor 0, and the order of the others stays.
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
    // Without a port, 1883 is taken, and 8883 is the one case here that turns TLS on. An empty
    // port ("hub:") is refused rather than given the default, as are 70000, which is above the
    // largest port 65535, an empty host and a host with a space.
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
            // The error has to quote the setting as it was written, so that the user can recognise
            // it.
            EXPECT_NE(parsed.error.find(c.text), std::string::npos) << parsed.error;
            continue;
        }
        // An assertion rather than an expectation, since the lines after it dereference the
        // address.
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
    // The bad names cover a lone Latin-1 byte, wildcards, control characters and length. The ID
    // with a NUL is built with an explicit size, because a plain literal would end at the NUL. For
    // the length, "home/" and 65530 letters already make 65535 bytes, the most an MQTT string can
    // hold, so anything appended, such as "/state", goes over.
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
        // Cut to 20 characters, so that the 65530-letter ID does not flood the trace.
        SCOPED_TRACE(c.id.substr(0, 20) + " " + c.topic);
        MqttBrokerSettings settings = settingsFor("hub");
        settings.topic = c.topic;
        const auto problem = mqttNamingProblem(settings, MqttDevice{.id = c.id, .title = "Shed"});
        if (!c.said) {
            // The message is evaluated only when the expectation fails, which is when there is a
            // problem to dereference.
            EXPECT_FALSE(problem) << *problem;
            continue;
        }
        ASSERT_TRUE(problem);
        // Only the start of the text is compared, so the wording after it may change without
        // touching the table.
        EXPECT_TRUE(problem->starts_with(c.said)) << problem->substr(0, 200);
    }
}

// What the hub keys an entity and a device on: each config topic, unique_id
// and device identifier of one installation's transmitter.
std::set<std::string> hubKeys(const std::string& topic, const std::string& id) {
    MqttBrokerSettings broker = settingsFor("hub");
    broker.topic = topic;
    // Each key carries its kind as a prefix, so a topic and a unique_id with the same text stay
    // two entries. The set folds repeats: the eight messages name the same device, which leaves
    // one device key.
    std::set<std::string> keys;
    // The raw strings need the delimiter "re", because the patterns themselves contain a
    // parenthesis followed by a quote, which would end a plain raw string.
    const std::regex uniqueId(R"re("unique_id": "([^"]*)")re");
    const std::regex identifiers(R"re("identifiers": \["([^"]*)"\])re");
    for (const MqttMessage& m : mqttDiscoveryMessages(broker, MqttDevice{.id = id, .title = "S"})) {
        keys.insert("topic " + m.topic);
        std::smatch match;
        if (std::regex_search(m.payload, match, uniqueId))
            keys.insert("unique_id " + match[1].str());
        if (std::regex_search(m.payload, match, identifiers))
            keys.insert("device " + match[1].str());
    }
    return keys;
}

// Two programs on one broker (the topic of each and its transmitter's ID)
// never take each other's entities: one ID under two MqttTopics, and names
// that a plain replacement of the characters the hub refuses would make the
// same.
TEST(MqttMessages, TwoInstallationsNeverShareAConfigTopicOrUniqueId) {
    struct Case {
        const char* topicA;
        const char* idA;
        const char* topicB;
        const char* idB;
    };
    // Each pair would collide under some simple scheme. Joined with underscores, "a" with "b_T1"
    // and "a_b" with "T1" both give a_b_T1. Replacing the slash by an underscore makes home/shed
    // into home_shed, and "home-2fshed" is what an escape by hex code could produce from it, so
    // the escape character must be escaped too. The others differ in case, in a non-ASCII letter,
    // in an empty topic against "corvalis", or in the ID alone.
    const Case cases[] = {
        {"corvalis", "T1", "home", "T1"},
        {"home/shed", "T1", "home_shed", "T1"},
        {"home/shed", "T1", "home-2fshed", "T1"},
        {"a", "b_T1", "a_b", "T1"},
        {"a-b", "T1", "a", "b-T1"},
        {"Home", "T1", "home", "T1"},
        {"", "T1", "corvalis", "T1"},
        {"corvalis", "T1", "corvalis", "T2"},
        {"h\u00f6me", "T1", "h\u00e4me", "T1"},
    };
    const std::regex hubName("[A-Za-z0-9_-]+");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.topicA) + " " + c.idA + " / " + c.topicB + " " + c.idB);
        const std::set<std::string> a = hubKeys(c.topicA, c.idA);
        const std::set<std::string> b = hubKeys(c.topicB, c.idB);
        EXPECT_EQ(a.size(), 17u);  // eight topics, eight unique_ids, one device
        EXPECT_EQ(b.size(), 17u);
        // One direction is enough: if no key of the first is in the second, the two sets share
        // nothing.
        for (const std::string& key : a) EXPECT_FALSE(b.contains(key)) << key;
        for (const std::string& key : a) {
            if (!key.starts_with("topic ")) continue;
            // The hub reads only these characters in a config topic's name.
            const std::string name = key.substr(key.find('/', key.find('/') + 1) + 1);
            // The name starts after the second slash, so for homeassistant/sensor/NAME/config it
            // is still NAME/config; the 7 characters taken off are "/config".
            EXPECT_TRUE(std::regex_match(name.substr(0, name.size() - 7), hubName)) << key;
        }
    }
}

// The names before the MqttTopic was part of them, which an upgrade empties.
TEST(MqttMessages, RetiredConfigTopicsAreTheNamesOfTheIdAlone) {
    // The comparison covers the order as well as the names.
    const std::vector<std::string> retired = mqttRetiredConfigTopics({.id = "T1", .title = "S"});
    EXPECT_EQ(retired, (std::vector<std::string>{
                           "homeassistant/sensor/corvalis_T1_temperature/config",
                           "homeassistant/sensor/corvalis_T1_battery/config",
                           "homeassistant/sensor/corvalis_T1_signal/config",
                           "homeassistant/sensor/corvalis_T1_interval/config",
                           "homeassistant/binary_sensor/corvalis_T1_lockout_battery/config",
                           "homeassistant/binary_sensor/corvalis_T1_lockout_high/config",
                           "homeassistant/binary_sensor/corvalis_T1_lockout_low/config",
                           "homeassistant/binary_sensor/corvalis_T1_lockout_noreading/config",
                       }));
}

TEST(MqttMessages, LocalTimeCarriesItsOffset) {
    // 2026-12-22 09:59:42 UTC.
    const std::string text = isoLocalTime(1797933582);
    // The date and time take 19 characters and the offset 6, as in 2026-12-22T10:59:42+01:00. That
    // puts the sign at index 19 and the colon of the offset at 22. The hour and the offset
    // themselves are not compared, since they depend on the time zone of the machine.
    ASSERT_EQ(text.size(), 25u) << text;
    EXPECT_EQ(text[19] == '+' || text[19] == '-', true) << text;
    EXPECT_EQ(text[22], ':') << text;
}

class MqttPublisherTest : public ::testing::Test {
protected:
    // Being a member of the fixture, it outlives the publishers made in a test's body, and each
    // test starts with a new one that has no notices.
    test::RecordingDisplay display;
};

TEST_F(MqttPublisherTest, ReadingIsStateLockoutsAndDiscoveryOnTheBroker) {
    MqttBroker broker;
    ASSERT_TRUE(broker.start());
    {
        // The inner block ends the publisher before the "offline" checks below, which look at what
        // its destruction left on the broker.
        MqttPublisher publisher(display);
        publisher.publish(settingsFor(broker.address()), device, reading(-5.5f));
        std::map<std::string, std::string> seen;
        ASSERT_TRUE(waitFor(
            [&] {
                seen = broker.retained();
                // Fifteen retained topics: the status, the state, the availability, four lockouts
                // and eight discovery configs. Waiting for fewer would let the checks below run
                // before the last ones are in.
                return seen.size() >= 15;
            },
            10s))
            << seen.size();
        // Indexing a missing topic yields an empty string, so an absent message fails its
        // comparison instead of throwing.
        EXPECT_EQ(seen["corvalis/status"], "online");
        EXPECT_EQ(seen["corvalis/T1/state"],
                  R"({"temperature": -5.5, "battery": 3.95, "rssi": -67, "interval": 5, )"
                  R"("time": "2026-12-22T10:59:42+01:00"})");
        EXPECT_EQ(seen["corvalis/T1/availability"], "online");
        EXPECT_EQ(seen["corvalis/T1/lockout/battery"], "ON");
        EXPECT_EQ(seen["corvalis/T1/lockout/high"], "OFF");
        EXPECT_EQ(seen["corvalis/T1/lockout/low"], "OFF");
        EXPECT_EQ(seen["corvalis/T1/lockout/noreading"], "ON");
        // The doubled name is right: the first "corvalis" is a fixed prefix and the second is the
        // MqttTopic from the settings. The payload is compared whole, so the order of its keys
        // counts too.
        EXPECT_EQ(seen["homeassistant/sensor/corvalis_corvalis_T1_temperature/config"],
                  "{\"name\": \"Temperature\", "
                  "\"unique_id\": \"corvalis_corvalis_T1_temperature\", "
                  "\"state_topic\": \"corvalis/T1/state\", "
                  "\"value_template\": \"{{ value_json.temperature }}\", "
                  "\"device_class\": \"temperature\", \"unit_of_measurement\": \"\u00b0C\", "
                  "\"state_class\": \"measurement\", "
                  "\"availability\": [{\"topic\": \"corvalis/status\"}, "
                  "{\"topic\": \"corvalis/T1/availability\"}], \"availability_mode\": \"all\", "
                  "\"device\": {\"identifiers\": [\"corvalis_corvalis_T1\"], "
                  "\"name\": \"Garden \\\"North\\\"\", "
                  "\"model\": \"Wi-Fi temperature transmitter\", \"manufacturer\": \"Corvalis\", "
                  "\"sw_version\": \"1.0\"}}");
        EXPECT_EQ(seen["homeassistant/binary_sensor/corvalis_corvalis_T1_lockout_noreading/config"],
                  "{\"name\": \"No reading lockout\", "
                  "\"unique_id\": \"corvalis_corvalis_T1_lockout_noreading\", "
                  "\"state_topic\": \"corvalis/T1/lockout/noreading\", "
                  "\"value_template\": \"{{ value }}\", \"device_class\": \"problem\", "
                  "\"payload_on\": \"ON\", \"payload_off\": \"OFF\", "
                  "\"availability\": [{\"topic\": \"corvalis/status\"}, "
                  "{\"topic\": \"corvalis/T1/availability\"}], \"availability_mode\": \"all\", "
                  "\"device\": {\"identifiers\": [\"corvalis_corvalis_T1\"], "
                  "\"name\": \"Garden \\\"North\\\"\", "
                  "\"model\": \"Wi-Fi temperature transmitter\", \"manufacturer\": \"Corvalis\", "
                  "\"sw_version\": \"1.0\"}}");
        struct Sensor {
            const char* topic;
            const char* has;
        };
        // For the remaining sensors only the parts in which they differ from the temperature are
        // looked for.
        for (const Sensor& s :
             {Sensor{"homeassistant/sensor/corvalis_corvalis_T1_battery/config",
                     R"("device_class": "voltage", "unit_of_measurement": "V")"},
              Sensor{"homeassistant/sensor/corvalis_corvalis_T1_signal/config",
                     R"("device_class": "signal_strength", "unit_of_measurement": "dBm")"},
              Sensor{"homeassistant/sensor/corvalis_corvalis_T1_interval/config",
                     R"("device_class": "duration", "unit_of_measurement": "min")"},
              Sensor{"homeassistant/sensor/corvalis_corvalis_T1_signal/config",
                     R"("value_template": "{{ value_json.rssi }}")"}})
            EXPECT_NE(seen[s.topic].find(s.has), std::string::npos) << s.topic << seen[s.topic];
        EXPECT_EQ(notices(display), 0);
    }
    // A clean close says so itself, and disconnects, so the will is not needed.
    EXPECT_EQ(broker.retained()["corvalis/T1/availability"], "offline");
    EXPECT_EQ(broker.retained()["corvalis/status"], "offline");
    EXPECT_NE(broker.log().find("Client corvalis-corvalis-T1 disconnected."), std::string::npos)
        << broker.log();
}

// A transmitter's ID is no part of the broker: a second ID is announced on
// the connection there is, and the clean close says "offline" for both.
TEST_F(MqttPublisherTest, AnotherIdIsAnnouncedOnTheSameConnection) {
    MqttBroker broker;
    ASSERT_TRUE(broker.start());
    const MqttBrokerSettings settings = settingsFor(broker.address());
    {
        MqttPublisher publisher(display);
        publisher.publish(settings, device, reading(1.5f));
        // Waits until the first ID is through, so that the second one meets a connection already
        // made.
        ASSERT_TRUE(
            waitFor([&] { return broker.retained().count("corvalis/T1/state") == 1; }, 10s));
        publisher.publish(settings, MqttDevice{.id = "T2", .title = "Shed"}, reading(2.5f));
        std::map<std::string, std::string> seen;
        EXPECT_TRUE(waitFor(
            [&] {
                seen = broker.retained();
                // The name "Shed" looked for in the config is the device's; the entity's own name
                // there is "Temperature".
                return seen["corvalis/T2/availability"] == "online" &&
                       seen["corvalis/T2/state"].find("\"temperature\": 2.5,") !=
                           std::string::npos &&
                       seen["homeassistant/sensor/corvalis_corvalis_T2_temperature/config"].find(
                           "\"name\": \"Shed\"") != std::string::npos;
            },
            10s))
            << seen["corvalis/T2/state"];
        EXPECT_EQ(seen["corvalis/T1/availability"], "online");
        // The client's name holds the first ID, so a reconnect made for the second ID would show
        // as this line in the log.
        EXPECT_EQ(broker.log().find("Client corvalis-corvalis-T1 disconnected."), std::string::npos)
            << broker.log();
        EXPECT_EQ(notices(display), 0);
    }
    EXPECT_EQ(broker.retained()["corvalis/T1/availability"], "offline");
    EXPECT_EQ(broker.retained()["corvalis/T2/availability"], "offline");
}

// An upgrade from the names of the ID alone: the hub is told once to drop
// those entities, before the new configs come, so that the new ones take
// their place. A name of before that is another transmitter's name of today
// keeps today's config.
TEST_F(MqttPublisherTest, TheConfigsOfTheIdAloneAreEmptiedAndTheNewOnesTakeTheirPlace) {
    MqttBroker broker;
    ASSERT_TRUE(broker.start());
    // This ID is picked so that old and new names overlap: its retired name
    // corvalis_corvalis_T1_temperature is exactly today's name for T1 under the topic "corvalis".
    // Emptying the retired names of this device blindly would therefore wipe the first one's live
    // configs.
    const MqttDevice named{.id = "corvalis_T1", .title = "Shed"};
    const std::vector<std::string> old = mqttRetiredConfigTopics(device);
    const std::vector<std::string> others = mqttRetiredConfigTopics(named);
    // Puts the old configs on the broker as retained messages, the way an earlier run would have
    // left them.
    for (const std::string& topic : old) ASSERT_TRUE(broker.retain(topic, "{\"name\": \"old\"}"));
    ASSERT_EQ(broker.retained("homeassistant/#").size(), 8u);
    const MqttBrokerSettings settings = settingsFor(broker.address());
    {
        MqttPublisher publisher(display);
        // Only configures and sends no reading, so the announcements have to come without one.
        publisher.configure(settings, device);
        publisher.configure(settings, named);
        std::map<std::string, std::string> configs;
        EXPECT_TRUE(waitFor(
            [&] {
                configs = broker.retained("homeassistant/#");
                // The count alone is not enough: eight old and eight new configs also make 16. The
                // first old topic must be gone as well, and a topic whose retained payload is
                // emptied disappears from the broker.
                return configs.size() == 16 && !configs.contains(old.front());
            },
            10s))
            << configs.size();
        for (const std::string& topic : old) EXPECT_FALSE(configs.contains(topic)) << topic;
        // The second one's names of before are the first one's of today.
        for (const std::string& topic : others)
            EXPECT_NE(configs[topic].find("\"name\": \"Garden \\\"North\\\"\""), std::string::npos)
                << topic << ": " << configs[topic];
        for (const MqttMessage& m : mqttDiscoveryMessages(settings, named))
            EXPECT_EQ(configs[m.topic], m.payload) << m.topic;
    }
    // The clean close leaves the configs in place, so the hub keeps its entities while the program
    // is not running.
    EXPECT_EQ(broker.retained("homeassistant/#").size(), 16u);
}

TEST_F(MqttPublisherTest, LatestStateArrivesOnceTheBrokerIsBack) {
    MqttBroker broker;
    ASSERT_TRUE(broker.start());
    // Short retry times let the publisher find the returned broker well within the 15 seconds
    // allowed below.
    MqttPublisher publisher(display, {.firstRetry = 200ms, .maxRetry = 1000ms});
    const MqttBrokerSettings settings = settingsFor(broker.address());
    publisher.publish(settings, device, reading(1.5f));
    ASSERT_TRUE(waitFor([&] { return broker.retained().count("corvalis/T1/state") == 1; }, 10s));

    broker.stop();
    // Three readings fall into the outage. The test waits for the last of them, 4.5, so an
    // implementation that stops at an older one fails.
    for (float t : {2.5f, 3.5f, 4.5f}) {
        publisher.publish(settings, device, reading(t));
        std::this_thread::sleep_for(100ms);
    }
    // The settings still hold the address from before the stop, so the test relies on the broker
    // coming back at the same one.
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
        // In a block of its own, so that this publisher is gone before the broker is checked for
        // being empty and before the one with the right password starts.
        MqttPublisher wrong(display, {.firstRetry = 200ms, .maxRetry = 400ms});
        const MqttBrokerSettings settings = settingsFor(broker.address(), "wrong");
        wrong.publish(settings, device, reading(1.0f));
        ASSERT_TRUE(waitFor([&] { return notices(display) > 0; }, 10s));
        // With retries 200 to 400 ms apart, a second has room for more than one further refusal;
        // the count must still be 1.
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(notices(display), 1) << display.last("notice");
        EXPECT_NE(display.last("notice").find("refused"), std::string::npos)
            << display.last("notice");
    }
    EXPECT_TRUE(broker.retained().empty());

    MqttPublisher right(display);
    const MqttBrokerSettings settings = settingsFor(broker.address(), "s3cret pass");
    right.publish(settings, device, reading(2.0f));
    EXPECT_TRUE(waitFor([&] { return broker.retained().count("corvalis/T1/state") == 1; }, 10s));
}

// The login is handed to libmosquitto only for each connect call, so that
// it keeps no copy in between; a reconnect to a broker that was away logs in
// again all the same.
TEST_F(MqttPublisherTest, ALoginIsMadeAgainAtEachReconnect) {
    MqttBroker broker("hub", "s3cret pass");
    ASSERT_TRUE(broker.start());
    MqttPublisher publisher(display, {.firstRetry = 200ms, .maxRetry = 1000ms});
    const MqttBrokerSettings settings = settingsFor(broker.address(), "s3cret pass");
    publisher.publish(settings, device, reading(1.5f));
    ASSERT_TRUE(waitFor([&] { return broker.retained().count("corvalis/T1/state") == 1; }, 10s));

    broker.stop();
    // Published while the broker is away, so it can arrive only over a new connection, which this
    // broker accepts only with the login.
    publisher.publish(settings, device, reading(2.5f));
    ASSERT_TRUE(broker.start());
    std::string state;
    EXPECT_TRUE(waitFor(
        [&] {
            state = broker.retained()["corvalis/T1/state"];
            return state.find("\"temperature\": 2.5,") != std::string::npos;
        },
        15s))
        << state << display.last("notice");
    // Notices about the lost connection are allowed here; one that speaks of a refusal would mean
    // the login was not sent again.
    EXPECT_EQ(display.last("notice").find("refused"), std::string::npos) << display.last("notice");
}

TEST_F(MqttPublisherTest, BadServerIsOneNoticeAndNothingElse) {
    MqttPublisher publisher(display);
    // The same bad setting three times over must be reported once, not once for each reading.
    for (int i = 0; i < 3; ++i) publisher.publish(settingsFor("hub:abc"), device, reading(1.0f));
    ASSERT_TRUE(waitFor([&] { return notices(display) > 0; }, 5s));
    // Gives a second notice time to appear before the count is taken.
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
    MqttDevice titled = device;
    // The literal is split because a hex escape takes in all hex digits that follow: written in
    // one piece, the "c" of "chshaus" would become part of \xe4. In Windows-1252 the byte E4 is
    // the letter ä and 80 is the euro sign.
    titled.title =
        "Gew\xe4"
        "chshaus \x80";
    publisher.configure(settingsFor(broker.address()), titled);
    std::map<std::string, std::string> configs;
    ASSERT_TRUE(waitFor(
        [&] {
            configs = broker.retained("homeassistant/#");
            return configs.size() == 8;
        },
        10s))
        << configs.size();
    for (const auto& [topic, payload] : configs) {
        // Converting text that is UTF-8 already is expected to change nothing, so equality here
        // shows that the payload needs no further conversion.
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
        // A display for each ID, so that the count of one does not run into the next.
        test::RecordingDisplay shown;
        {
            MqttPublisher publisher(shown);
            const MqttDevice named{.id = id, .title = "Shed"};
            for (int i = 0; i < 3; ++i)
                publisher.publish(settingsFor(broker.address()), named, reading(1.0f));
            ASSERT_TRUE(waitFor([&] { return notices(shown) > 0; }, 5s));
            std::this_thread::sleep_for(300ms);
        }
        // Checked after the publisher is destroyed, so neither a notice nor a message may come
        // from its closing either.
        EXPECT_EQ(notices(shown), 1);
        EXPECT_NE(shown.last("notice").find("cannot be used in a topic"), std::string::npos)
            << shown.last("notice");
        // The broker is shared by all three IDs, so it has to be empty after each of them.
        EXPECT_TRUE(broker.retained().empty());
    }
}

TEST_F(MqttPublisherTest, EmptyServerPublishesNothing) {
    MqttBroker broker;
    ASSERT_TRUE(broker.start());
    MqttPublisher publisher(display);
    publisher.publish(settingsFor(""), device, reading(1.0f));
    // There is no event to wait for when nothing should happen, so the test allows a fixed time in
    // which a message would have shown up.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(broker.retained().empty());
    // Unlike a malformed server, an empty one is no mistake to report: it leaves publishing off
    // without a notice.
    EXPECT_EQ(notices(display), 0);
}

}  // namespace
}  // namespace corvalis
