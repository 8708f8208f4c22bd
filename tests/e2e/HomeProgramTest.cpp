// The real program publishing to a real MQTT broker.

#include <regex>

#include "e2e/ProgramTest.h"
#include "support/MqttBroker.h"
#include "support/RawClient.h"

namespace corvalis::test {

namespace {

using namespace std::chrono_literals;

std::string withBroker(std::uint16_t port, const MqttBroker& broker) {
    return preparedIni(port) + "[Extras]\r\nMqttServer=" + broker.address() +
           "\r\nMqttTopic=home\r\n";
}

// A reading as the transmitter sends it; the reply's status.
int sendReading(std::uint16_t port, const std::string& query) {
    RawClient client(port);
    client.send("GET /?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return client.receive(10s).status;
}

class HomeProgramTest : public ProgramTest {
protected:
    // The retained message of topic, once it has that payload.
    ::testing::AssertionResult holds(const std::string& topic, const std::string& payload,
                                     std::chrono::milliseconds bound = 20s) {
        std::string seen;
        if (waitFor(
                [&] {
                    seen = broker.retained(topic)[topic];
                    return seen == payload;
                },
                bound))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << topic << " holds \"" << seen << "\", not \"" << payload << "\"; output:\n"
               << output();
    }

    MqttBroker broker;
};

TEST_F(HomeProgramTest, ReadingIsPublishedAndTheWillTellsOfTheKill) {
    ASSERT_TRUE(broker.start());
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(
        startOnFreePort(port, [this](std::uint16_t p) { return withBroker(p, broker); }));
    // Online from the start, before any reading.
    EXPECT_TRUE(holds("home/T1/availability", "online"));

    ASSERT_EQ(sendReading(port, "id=T1&leftaxis=-5.5&rightaxis=3950&rssi=-67&interval=5"), 200);
    std::string state;
    ASSERT_TRUE(waitFor(
        [&] {
            state = broker.retained("home/T1/state")["home/T1/state"];
            return !state.empty();
        },
        20s))
        << output();
    const std::regex expected(
        R"(\{"temperature": -5\.5, "battery": 3\.95, "rssi": -67, "interval": 5, )"
        R"("time": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d"\})");
    EXPECT_TRUE(std::regex_match(state, expected)) << state;
    EXPECT_TRUE(holds("home/T1/lockout/battery", "OFF"));
    const auto discovery = broker.retained("homeassistant/#");
    EXPECT_EQ(discovery.size(), 8u);
    const std::string temperature =
        discovery.count("homeassistant/sensor/corvalis_T1_temperature/config")
            ? discovery.at("homeassistant/sensor/corvalis_T1_temperature/config")
            : "";
    EXPECT_NE(temperature.find(R"("state_topic": "home/T1/state")"), std::string::npos)
        << temperature;
    EXPECT_NE(temperature.find(R"("name": "Garden shed")"), std::string::npos) << temperature;

    child_.kill();
    EXPECT_TRUE(holds("home/T1/availability", "offline"));
}

TEST_F(HomeProgramTest, ReadingsAreAnsweredWhileTheBrokerIsAwayAndTheLastIsPublishedAfter) {
    ASSERT_TRUE(broker.start());
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(
        startOnFreePort(port, [this](std::uint16_t p) { return withBroker(p, broker); }));
    ASSERT_TRUE(holds("home/T1/availability", "online"));

    broker.stop();
    for (const char* t : {"1.5", "2.5", "3.5"})
        EXPECT_EQ(sendReading(port, std::string("id=T1&leftaxis=") + t + "&rightaxis=3900"), 200);
    ASSERT_TRUE(broker.start());
    std::string state;
    EXPECT_TRUE(waitFor(
        [&] {
            state = broker.retained("home/T1/state")["home/T1/state"];
            return state.starts_with(R"({"temperature": 3.5, "battery": 3.9, )");
        },
        30s))
        << state << output();
    EXPECT_TRUE(holds("home/T1/availability", "online"));
    // Readings go on as before.
    EXPECT_EQ(sendReading(port, "id=T1&leftaxis=4.5&rightaxis=3900"), 200);
    EXPECT_TRUE(said("MQTT: lost the broker"));
}

TEST_F(HomeProgramTest, ACleanCloseSaysOffline) {
    ASSERT_TRUE(broker.start());
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(
        startOnFreePort(port, [this](std::uint16_t p) { return withBroker(p, broker); }));
    ASSERT_TRUE(holds("home/T1/availability", "online"));
    ASSERT_EQ(sendReading(port, "id=T1&leftaxis=4.5&rightaxis=3900"), 200);
    EXPECT_TRUE(exitedWithZero(closeWith(SIGTERM)));
    EXPECT_EQ(broker.retained("home/T1/availability")["home/T1/availability"], "offline");
    // Said by the program itself before it went, not by the will.
    EXPECT_NE(broker.log().find("Client corvalis-T1 disconnected."), std::string::npos)
        << broker.log();
    EXPECT_NE(broker.retained("home/T1/state")["home/T1/state"].find("\"temperature\": 4.5,"),
              std::string::npos);
}

TEST_F(HomeProgramTest, BadServerIsOneLineAndReadingsGoOn) {
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(startOnFreePort(port, [](std::uint16_t p) {
        return preparedIni(p) + "[Extras]\r\nMqttServer=hub:port\r\n";
    }));
    EXPECT_EQ(sendReading(port, "id=T1&leftaxis=4.5&rightaxis=3900"), 200);
    EXPECT_EQ(sendReading(port, "id=T1&leftaxis=5.5&rightaxis=3900"), 200);
    ASSERT_TRUE(said("MQTT server \"hub:port\""));
    const std::string text = output();
    const std::string line = "MQTT server \"hub:port\"";
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;
}

}  // namespace

}  // namespace corvalis::test
