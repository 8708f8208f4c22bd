// The real program killed at any moment while readings come in.

#include "e2e/ProgramTest.h"

namespace corvalis::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// --- Killed at any moment ----------------------------------------------------

// The stream's readings are told apart by their signal strength, which the
// log keeps exactly as it was sent; each transmitter's stream has a
// temperature of its own, so a line in the wrong log shows.
std::string streamTarget(int number, std::string_view id = "T1",
                         std::string_view temperature = "20.5") {
    return "/?id=" + std::string(id) + "&leftaxis=" + std::string(temperature) +
           "&rightaxis=3700&rssi=-" + std::to_string(number) + "&interval=1";
}

std::string confirmationOf(std::string_view id, std::string_view temperature) {
    return "\"ESP8266 Corvalis\" received: " + std::string(id) + ",  " + std::string(temperature) +
           ",   3700";
}

const std::string streamConfirmation = confirmationOf("T1", "20.5");

// Sends readings one after another, numbered from first, until stopped; a
// number is used up once its request has gone out, answered or not.
class ReadingStream {
public:
    ReadingStream(std::uint16_t port, int first, std::string id = "T1",
                  std::string temperature = "20.5")
        : next_(first),
          id_(std::move(id)),
          temperature_(std::move(temperature)),
          thread_([this, port] { run(port); }) {}
    ~ReadingStream() { stop(); }
    ReadingStream(const ReadingStream&) = delete;
    ReadingStream& operator=(const ReadingStream&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // After stop: the numbers answered with status 200 and the confirmation.
    [[nodiscard]] const std::vector<int>& answered() const { return answered_; }
    [[nodiscard]] int next() const { return next_; }
    // While it runs: whether a reading has been answered yet.
    [[nodiscard]] bool anyAnswered() const { return anyAnswered_; }

private:
    void run(std::uint16_t port) {
        while (!stop_) {
            RawClient client(port);
            if (!client.connected()) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            const int number = next_++;
            client.send("GET " + streamTarget(number, id_, temperature_) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            auto reply = client.receive(5s);
            if (reply.status == 200 && reply.body == confirmationOf(id_, temperature_)) {
                answered_.push_back(number);
                anyAnswered_ = true;
            }
        }
    }

    std::atomic<bool> stop_{false};
    int next_;
    std::string id_;
    std::string temperature_;
    std::vector<int> answered_;
    std::atomic<bool> anyAnswered_{false};
    std::thread thread_;
};

// Every line whole, no reading in it twice, and every answered one there.
::testing::AssertionResult logHolds(const std::string& path, const std::set<int>& answered,
                                    std::string_view temperature = "20.5") {
    if (!fs::exists(path)) {
        if (answered.empty()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "no log, but " << answered.size() << " readings were answered";
    }
    const std::string text = readFile(path);
    if (!text.empty() && !text.ends_with("\r\n"))
        return ::testing::AssertionFailure()
               << "the log ends inside a line: ..."
               << text.substr(text.size() - std::min<std::size_t>(text.size(), 60));
    std::set<int> logged;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find("\r\n", start);
        const std::string line = text.substr(start, end - start);
        start = end + 2;
        std::vector<std::string> fields;
        for (std::size_t from = 0;;) {
            auto semicolon = line.find(';', from);
            fields.push_back(line.substr(from, semicolon - from));
            if (semicolon == std::string::npos) break;
            from = semicolon + 1;
        }
        auto digits = [](std::string_view t) {
            return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
        };
        if (fields.size() != 4 || !digits(fields[0]) || fields[1] != temperature ||
            fields[2] != "3.70" || !fields[3].starts_with('-') ||
            !digits(std::string_view(fields[3]).substr(1)))
            return ::testing::AssertionFailure() << "a torn or foreign line: '" << line << "'";
        const int number = std::atoi(fields[3].c_str() + 1);
        if (!logged.insert(number).second)
            return ::testing::AssertionFailure() << "reading " << number << " is logged twice";
    }
    for (int number : answered)
        if (!logged.contains(number))
            return ::testing::AssertionFailure()
                   << "reading " << number << " was answered but is not in the log";
    return ::testing::AssertionSuccess();
}

// Absent, or the whole page: its closing tag and the line end after it.
::testing::AssertionResult pageIsWhole(const std::string& path) {
    if (!fs::exists(path)) return ::testing::AssertionSuccess();
    const std::string text = readFile(path);
    auto end = text.find_last_not_of(" \r\n");
    if (text.ends_with("\r\n") && end != std::string::npos &&
        std::string_view(text).substr(0, end + 1).ends_with("</html>"))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the page is torn: " << text.size() << " bytes ending '"
           << text.substr(text.size() - std::min<std::size_t>(text.size(), 40)) << "'";
}

::testing::AssertionResult settingsAreWhole(const std::string& path) {
    if (!fs::exists(path)) return ::testing::AssertionSuccess();
    const std::string text = readFile(path);
    for (const auto& key : savedKeys)
        if (!iniValue(text, key.section, key.key))
            return ::testing::AssertionFailure() << key.key << " is missing in\n" << text;
    return ::testing::AssertionSuccess();
}

// Killed with SIGKILL at random moments while readings stream in, and
// started again each time: nothing answered is lost, nothing is doubled,
// and no file is left torn.
TEST_F(ProgramTest, KeepsEveryAnsweredReadingAndWholeFilesWhenKilledAtAnyMoment) {
    constexpr int kills = 60;
    // A clean first run writes every key, so each check below has a whole
    // settings file to look at.
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(startListening(port));
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
    ASSERT_TRUE(settingsAreWhole(iniFile()));

    const std::string log = inRoot("Data/HCDataFile.txt");
    const std::string page = inRoot("HighChart.htm");
    std::mt19937 random(20261222);
    // Some kills count from the start and fall into start-up; the others
    // count from the run's first answer, so that they fall into the stream
    // of readings however long start-up takes on a busy machine.
    std::bernoulli_distribution inStartUp(0.25);
    std::uniform_int_distribution<int> killAfterMs(0, 400);
    std::set<int> answered;
    int next = 1;
    int killed = 0;
    for (; killed < kills; ++killed) {
        ASSERT_NO_FATAL_FAILURE(start());
        ReadingStream stream(port, next);
        if (!inStartUp(random)) {
            ASSERT_TRUE(
                waitFor([&] { return stream.anyAnswered() || !child_.running(); }, startBound) &&
                stream.anyAnswered())
                << "no reading answered in run " << killed + 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
        child_.kill();
        stream.stop();
        answered.insert(stream.answered().begin(), stream.answered().end());
        next = stream.next();

        ASSERT_TRUE(logHolds(log, answered)) << "after kill " << killed + 1;
        ASSERT_TRUE(pageIsWhole(page)) << "after kill " << killed + 1;
        ASSERT_TRUE(settingsAreWhole(iniFile())) << "after kill " << killed + 1;
    }

    // Afterwards the program starts and records as before.
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(listeningOn(port));
    auto last = get(port, streamTarget(next));
    EXPECT_EQ(last.status, 200) << last.raw;
    if (last.body == streamConfirmation) answered.insert(next);
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
    EXPECT_TRUE(logHolds(log, answered));
    EXPECT_TRUE(pageIsWhole(page));
    EXPECT_TRUE(settingsAreWhole(iniFile()));
    std::cout << killed << " kills, " << answered.size() << " of " << next
              << " readings answered\n";
    EXPECT_GT(answered.size(), static_cast<std::size_t>(killed));
}

// The same with three transmitters streaming at once: every answered
// reading is in its own transmitter's log exactly once, and no line is in
// another's.
TEST_F(ProgramTest, ThreeTransmittersKeepTheirOwnReadingsWhenKilledAtAnyMoment) {
    constexpr int kills = 20;
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(startOnFreePort(port, [](std::uint16_t free) {
        return preparedIni(free) +
               "[Extras]\r\nDevices=freezer,garage\r\nfreezer.ID=FZ1\r\ngarage.ID=GA\r\n";
    }));
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));

    struct Stream {
        const char* id;
        const char* temperature;
        std::string log;
        std::string page;
        std::set<int> answered;
        int next = 1;
    };
    std::vector<Stream> streams{
        {"T1", "20.5", inRoot("Data/HCDataFile.txt"), inRoot("HighChart.htm"), {}, 1},
        {"FZ1",
         "-18.5",
         inRoot("Data/freezer/HCDataFile.txt"),
         inRoot("HighChart_freezer.htm"),
         {},
         1},
        {"GA", "4.5", inRoot("Data/garage/HCDataFile.txt"), inRoot("HighChart_garage.htm"), {}, 1},
    };
    std::mt19937 random(20261225);
    std::uniform_int_distribution<int> killAfterMs(0, 400);
    for (int killed = 0; killed < kills; ++killed) {
        ASSERT_NO_FATAL_FAILURE(start());
        std::vector<std::unique_ptr<ReadingStream>> running;
        for (const Stream& stream : streams)
            running.push_back(
                std::make_unique<ReadingStream>(port, stream.next, stream.id, stream.temperature));
        auto allAnswered = [&running] {
            return std::all_of(running.begin(), running.end(),
                               [](const auto& r) { return r->anyAnswered(); });
        };
        ASSERT_TRUE(waitFor([&] { return allAnswered() || !child_.running(); }, startBound) &&
                    allAnswered())
            << "not every transmitter answered in run " << killed + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
        child_.kill();
        for (std::size_t i = 0; i < streams.size(); ++i) {
            running[i]->stop();
            streams[i].answered.insert(running[i]->answered().begin(),
                                       running[i]->answered().end());
            streams[i].next = running[i]->next();
        }
        for (const Stream& stream : streams) {
            ASSERT_TRUE(logHolds(stream.log, stream.answered, stream.temperature))
                << stream.id << " after kill " << killed + 1;
            ASSERT_TRUE(pageIsWhole(stream.page)) << stream.id << " after kill " << killed + 1;
        }
    }
    for (const Stream& stream : streams)
        EXPECT_GE(stream.answered.size(), static_cast<std::size_t>(kills)) << stream.id;
}

}  // namespace

}  // namespace corvalis::test