// The real program publishing to a real MQTT broker.

#include <unistd.h>

#include <atomic>
#include <climits>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "e2e/ProgramTest.h"
#include "support/MqttBroker.h"
#include "support/RawClient.h"

namespace corvalis::test {

namespace {

using namespace std::chrono_literals;

// Runs the program against an MQTT broker that the tests start, stop and query, and judges it by
// the messages the broker retains, the broker's log and the program's own output. A settings text
// is built for a port, the program starts on it, readings go in as plain HTTP GETs, and the
// retained topics are polled until they hold what is expected. Publishing may lag behind the HTTP
// reply, so values are read without polling mainly once the program has exited or a later message
// has been seen. A kill brings out the broker's will, while SIGTERM lets the program say its own
// goodbye.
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

// The broker is a member, so the settings lambdas capture this and ask for its address when they
// are called. The fixture does not start it: a test that needs it calls broker.start() before the
// program starts.
class HomeProgramTest : public ProgramTest {
protected:
    // The retained message of topic, once it has that payload.
    ::testing::AssertionResult holds(const std::string& topic, const std::string& payload,
                                     std::chrono::milliseconds bound = 20s) {
        // Lives outside the lambda so that the failure message can show the last value polled.
        std::string seen;
        if (waitFor(
                [&] {
                    // The map's [] turns an absent topic into an empty string, so a topic not yet
                    // published just fails the comparison and is polled again. An empty payload
                    // would therefore match an absent topic too.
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
    // The port is settled inside startOnFreePort, which is why the settings come as a function of
    // it. The macro is needed because a fatal assertion in a helper leaves only the helper, and
    // the test would run on without a program.
    ASSERT_NO_FATAL_FAILURE(
        startOnFreePort(port, [this](std::uint16_t p) { return withBroker(p, broker); }));
    // Online from the start, before any reading.
    EXPECT_TRUE(holds("home/status", "online"));
    EXPECT_TRUE(holds("home/T1/availability", "online"));

    ASSERT_EQ(sendReading(port, "id=T1&leftaxis=-5.5&rightaxis=3950&rssi=-67&interval=5"), 200);
    std::string state;
    // The 200 may arrive before the broker has the message, so the state is polled; the last text
    // polled stays in state for the match below.
    ASSERT_TRUE(waitFor(
        [&] {
            state = broker.retained("home/T1/state")["home/T1/state"];
            return !state.empty();
        },
        20s))
        << output();
    // The right axis comes out divided by 1000, so 3950 becomes 3.95. regex_match takes the whole
    // payload, so an extra or reordered field fails, as does a time without a numeric offset.
    const std::regex expected(
        R"(\{"temperature": -5\.5, "battery": 3\.95, "rssi": -67, "interval": 5, )"
        R"("time": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d"\})");
    EXPECT_TRUE(std::regex_match(state, expected)) << state;
    EXPECT_TRUE(holds("home/T1/lockout/battery", "OFF"));
    const auto discovery = broker.retained("homeassistant/#");
    EXPECT_EQ(discovery.size(), 8u);
    // Looking with count before at keeps a missing topic from throwing: the text is then empty and
    // the searches below fail with a readable message.
    const std::string temperature =
        discovery.count("homeassistant/sensor/corvalis_home_T1_temperature/config")
            ? discovery.at("homeassistant/sensor/corvalis_home_T1_temperature/config")
            : "";
    EXPECT_NE(temperature.find(R"("state_topic": "home/T1/state")"), std::string::npos)
        << temperature;
    EXPECT_NE(temperature.find(R"("name": "Garden shed")"), std::string::npos) << temperature;

    // With mode "all" the hub needs "online" on both topics, so the single will on home/status is
    // enough to make each transmitter unavailable.
    EXPECT_NE(temperature.find(R"("availability": [{"topic": "home/status"}, )"
                               R"({"topic": "home/T1/availability"}], "availability_mode": "all")"),
              std::string::npos)
        << temperature;

    // The will speaks for the program; the transmitter's own word stays, and
    // the hub, which wants both, shows it unavailable.
    child_.kill();
    // A killed process sends no DISCONNECT, and that is when an MQTT broker publishes the will.
    EXPECT_TRUE(holds("home/status", "offline"));
    // One read is enough, as the program is dead and can publish nothing more.
    EXPECT_EQ(broker.retained("home/T1/availability")["home/T1/availability"], "online");
}

TEST_F(HomeProgramTest, ReadingsAreAnsweredWhileTheBrokerIsAwayAndTheLastIsPublishedAfter) {
    ASSERT_TRUE(broker.start());
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(
        startOnFreePort(port, [this](std::uint16_t p) { return withBroker(p, broker); }));
    ASSERT_TRUE(holds("home/T1/availability", "online"));

    // The program keeps running from here on without its broker; the three readings must still get
    // their 200.
    broker.stop();
    for (const char* t : {"1.5", "2.5", "3.5"})
        EXPECT_EQ(sendReading(port, std::string("id=T1&leftaxis=") + t + "&rightaxis=3900"), 200);
    ASSERT_TRUE(broker.start());
    std::string state;
    // An older state does not end the wait, only the last of the three readings does: 3.5, with
    // 3900 shown as 3.9. The longer bound leaves time for the program to connect again.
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
    // Waiting for "online" makes sure there is a connection to close cleanly.
    ASSERT_TRUE(holds("home/T1/availability", "online"));
    ASSERT_EQ(sendReading(port, "id=T1&leftaxis=4.5&rightaxis=3900"), 200);
    // Nothing waits between the reading and the signal, so the state checked at the end must have
    // been delivered before the program exited. After the exit the topics can be read once,
    // without polling.
    EXPECT_TRUE(exitedWithZero(closeWith(SIGTERM)));
    EXPECT_EQ(broker.retained("home/T1/availability")["home/T1/availability"], "offline");
    EXPECT_EQ(broker.retained("home/status")["home/status"], "offline");
    // Said by the program itself before it went, not by the will.
    EXPECT_NE(broker.log().find("Client corvalis-home-T1 disconnected."), std::string::npos)
        << broker.log();
    EXPECT_NE(broker.retained("home/T1/state")["home/T1/state"].find("\"temperature\": 4.5,"),
              std::string::npos);
}

// The first transmitter T1 ("Garden shed") and two of [Extras] Devices.
std::string withThreeTransmitters(std::uint16_t port, const MqttBroker& broker) {
    // The keys can simply be appended because withBroker ends inside [Extras]. The garage gets no
    // ChartTitle on purpose: its title is then expected to be its name in Devices.
    return withBroker(port, broker) +
           "Devices=freezer,garage\r\nfreezer.ID=FZ1\r\nfreezer.ChartTitle=Freezer\r\n"
           "garage.ID=GA\r\n";
}

// The temperature is text because the same characters go into the query and are looked for in the
// JSON.
struct Published {
    const char* id;
    const char* title;
    const char* temperature;
};
constexpr Published threeTransmitters[] = {
    {"T1", "Garden shed", "4.5"},
    {"FZ1", "Freezer", "-18.5"},
    {"GA", "garage", "9.5"},
};

// Every transmitter is a device of its own in the hub, on the one
// connection, whose will speaks for all three.
TEST_F(HomeProgramTest, ThreeTransmittersAreThreeDevicesUnderOneWill) {
    ASSERT_TRUE(broker.start());
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(startOnFreePort(
        port, [this](std::uint16_t p) { return withThreeTransmitters(p, broker); }));
    ASSERT_TRUE(holds("home/status", "online"));
    for (const Published& p : threeTransmitters)
        EXPECT_TRUE(holds(std::string("home/") + p.id + "/availability", "online"));

    std::map<std::string, std::string> configs;
    ASSERT_TRUE(waitFor(
        [&] {
            configs = broker.retained("homeassistant/#");
            // Three transmitters with eight configs each. The test is for equality, so a surplus
            // config also runs into the timeout.
            return configs.size() == 24;
        },
        20s))
        << configs.size() << output();
    // The raw string needs a delimiter of its own, as the pattern contains a parenthesis followed
    // by a quote, which would end a plain one.
    const std::regex uniqueId(R"re("unique_id": "([^"]*)")re");
    std::set<std::string> uniqueIds;
    for (const Published& p : threeTransmitters) {
        SCOPED_TRACE(p.id);
        const std::string node = std::string("corvalis_home_") + p.id;
        const std::string availability =
            std::string(R"("availability": [{"topic": "home/status"}, {"topic": "home/)") + p.id +
            R"(/availability"}], "availability_mode": "all")";
        const std::string device =
            R"("device": {"identifiers": [")" + node + R"("], "name": ")" + p.title + '"';
        int found = 0;
        for (const auto& [topic, payload] : configs) {
            // The slash and the underscore close the ID off on both sides: "/corvalis_home_T1_"
            // does not match a topic of an ID such as T10.
            if (topic.find('/' + node + '_') == std::string::npos) continue;
            ++found;
            EXPECT_NE(payload.find(availability), std::string::npos) << topic << ": " << payload;
            EXPECT_NE(payload.find(device), std::string::npos) << topic << ": " << payload;
            // Only the start of the topic is compared, up to the slash after the ID, so a config
            // may point to any topic under its own transmitter.
            EXPECT_NE(payload.find(std::string(R"("state_topic": "home/)") + p.id + '/'),
                      std::string::npos)
                << topic << ": " << payload;
            std::smatch match;
            ASSERT_TRUE(std::regex_search(payload, match, uniqueId)) << payload;
            // The set outlives the loop over the transmitters, so an ID repeated between two
            // devices is caught as well as one repeated within a device.
            EXPECT_TRUE(uniqueIds.insert(match[1].str()).second) << match[1].str();
        }
        EXPECT_EQ(found, 8);
    }
    EXPECT_EQ(uniqueIds.size(), 24u);

    // All three readings are sent before any state is checked, so one that landed in another's
    // topic would show.
    for (const Published& p : threeTransmitters)
        ASSERT_EQ(sendReading(port, std::string("id=") + p.id + "&leftaxis=" + p.temperature +
                                        "&rightaxis=3900&rssi=-60&interval=5"),
                  200);
    for (const Published& p : threeTransmitters) {
        const std::string topic = std::string("home/") + p.id + "/state";
        std::string state;
        EXPECT_TRUE(waitFor(
            [&] {
                state = broker.retained(topic)[topic];
                return state.starts_with(std::string(R"({"temperature": )") + p.temperature + ", ");
            },
            20s))
            << topic << " holds " << state;
        EXPECT_TRUE(holds(std::string("home/") + p.id + "/lockout/battery", "OFF"));
    }

    // Killed: the will says so for all three; their own word stays.
    child_.kill();
    EXPECT_TRUE(holds("home/status", "offline"));
    for (const Published& p : threeTransmitters)
        EXPECT_EQ(broker.retained(std::string("home/") + p.id +
                                  "/availability")[std::string("home/") + p.id + "/availability"],
                  "online")
            << p.id;

    // Started again and closed cleanly: online, then offline, by the program
    // itself for the program and for each transmitter.
    ASSERT_NO_FATAL_FAILURE(startOnFreePort(
        port, [this](std::uint16_t p) { return withThreeTransmitters(p, broker); }));
    // The will left "offline" retained here, so "online" can only come from the new run.
    ASSERT_TRUE(holds("home/status", "online"));
    EXPECT_TRUE(exitedWithZero(closeWith(SIGTERM)));
    const auto after = broker.retained("home/#");
    EXPECT_EQ(after.count("home/status") ? after.at("home/status") : "", "offline");
    for (const Published& p : threeTransmitters) {
        const std::string topic = std::string("home/") + p.id + "/availability";
        EXPECT_EQ(after.count(topic) ? after.at(topic) : "", "offline") << topic;
    }
    const std::string log = broker.log();
    EXPECT_NE(log.find("Client corvalis-home-T1 disconnected."), std::string::npos) << log;
    // One connection each run, the killed one's and the clean one's.
    const std::string connected = " as corvalis-home-T1 (";
    // The broker has run through both starts, so its log covers them both. A connection for each
    // transmitter would make six, and a reconnection would also push the count over two.
    std::size_t connections = 0;
    for (std::size_t at = log.find(connected); at != std::string::npos;
         at = log.find(connected, at + 1))
        ++connections;
    EXPECT_EQ(connections, 2u) << log;
}

TEST_F(HomeProgramTest, BadServerIsOneLineAndReadingsGoOn) {
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(startOnFreePort(port, [](std::uint16_t p) {
        return preparedIni(p) + "[Extras]\r\nMqttServer=hub:port\r\n";
    }));
    // Two readings, so that a message repeated at each reading would appear twice.
    EXPECT_EQ(sendReading(port, "id=T1&leftaxis=4.5&rightaxis=3900"), 200);
    EXPECT_EQ(sendReading(port, "id=T1&leftaxis=5.5&rightaxis=3900"), 200);
    ASSERT_TRUE(said("MQTT server \"hub:port\""));
    const std::string text = output();
    const std::string line = "MQTT server \"hub:port\"";
    // First and last occurrence are the same only if there is one. With none both would be npos
    // and equal too, which is why the line is asserted first.
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;
}

// A Device ID that no topic can hold: libmosquitto refused the non-UTF-8
// one only after closing descriptor 0, at every reading, while that was one
// of the program's sockets; the wildcards published nothing and said
// nothing. The program runs as the service, which keeps the ID's bytes as
// the settings file has them (the window's field would make them UTF-8),
// and is started without standard input, as a careless launcher may, so
// that descriptor 0 is free for its own files at start.
struct UnusableId {
    const char* name;
    const char* id;    // in the settings file
    // Percent-encoded, since a bare + in a query can be read as a space and a # would begin a
    // fragment.
    const char* sent;  // in the query
};

// GoogleTest finds this by argument-dependent lookup and shows the name instead of the struct's
// raw bytes.
void PrintTo(const UnusableId& c, std::ostream* os) {
    *os << c.name;
}

class HomeProgramIdTest : public HomeProgramTest,
                          public ::testing::WithParamInterface<UnusableId> {};

TEST_P(HomeProgramIdTest, IsSaidOnceAndEveryReadingOfManyClientsIsAnsweredAndLogged) {
    const UnusableId& c = GetParam();
    ASSERT_TRUE(broker.start());
    arguments_ = {"--service"};
    child_.closeStandardInput = true;
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(startOnFreePort(port, [&](std::uint16_t p) {
        std::string ini = withBroker(p, broker);
        // 7 is the length of "ID=T1" with its line end. The ID goes in byte for byte, so 0x81
        // reaches the file unencoded.
        ini.replace(ini.find("ID=T1\r\n"), 7, std::string("ID=") + c.id + "\r\n");
        return ini;
    }));
    char input[PATH_MAX] = {};
    const std::string fd0 = "/proc/" + std::to_string(child_.pid()) + "/fd/0";
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it. The link
    // must exist although the program was started without standard input.
    ASSERT_GT(::readlink(fd0.c_str(), input, sizeof input - 1), 0);
    EXPECT_STREQ(input, "/dev/null");

    constexpr int clients = 20;
    constexpr int readingsEach = 6;
    std::atomic<int> answered{0};
    // One slot for each thread, sized beforehand, so the threads write without a lock; only the
    // shared counter has to be atomic.
    std::vector<std::string> failures(clients);
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; ++k) {
        // k is copied because the loop changes it; the rest is captured by reference and stays
        // alive until the joins. Thread 3 sends 3.0 to 3.5 as its temperatures.
        threads.emplace_back([&, k] {
            for (int i = 0; i < readingsEach; ++i) {
                RawClient client(port);
                client.send(std::string("GET /?id=") + c.sent + "&leftaxis=" + std::to_string(k) +
                            "." + std::to_string(i) +
                            "&rightaxis=3900&rssi=-60&interval=5 HTTP/1.1\r\n\r\n");
                const auto reply = client.receive(30s);
                if (reply.status == 200 &&
                    reply.body.starts_with("\"ESP8266 Corvalis\" received: "))
                    ++answered;
                else
                    failures[static_cast<std::size_t>(k)] +=
                        reply.raw.empty() ? "(no reply) " : reply.raw + " ";
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), clients * readingsEach);
    for (const auto& f : failures) EXPECT_EQ(f, "");

    // 20 clients with 6 readings each make 120 lines: an ID unusable for MQTT must cost no log
    // line, and none may be doubled.
    const std::string log = readFile(inProgram("Data/HCDataFile.txt"));
    std::size_t lines = 0;
    for (std::size_t at = log.find("\r\n"); at != std::string::npos; at = log.find("\r\n", at + 2))
        ++lines;
    EXPECT_EQ(lines, static_cast<std::size_t>(clients * readingsEach));

    const std::string notice = "MQTT: the Device ID \"";
    ASSERT_TRUE(said(notice + c.name + "\" cannot be used in a topic"));
    const std::string text = output();
    // The search text stops before the ID, so a second notice about any ID would be found.
    EXPECT_EQ(text.find(notice), text.rfind(notice)) << text;
    EXPECT_EQ(text.find("Bad file descriptor"), std::string::npos) << text;
    // Nothing reached the broker, not even "online".
    EXPECT_TRUE(broker.retained().empty());
    EXPECT_TRUE(exitedWithZero(closeWith(SIGTERM)));
}

// The cases are named by index because GoogleTest allows only letters, digits and underscores in
// such names, which rules out the IDs.
INSTANTIATE_TEST_SUITE_P(Ids, HomeProgramIdTest,
                         ::testing::Values(UnusableId{"T\\u0081", "T\x81", "T%81"},
                                           UnusableId{"T+1", "T+1", "T%2B1"},
                                           UnusableId{"T#1", "T#1", "T%231"}),
                         [](const auto& testInfo) { return std::to_string(testInfo.index); });

}  // namespace

}  // namespace corvalis::test
