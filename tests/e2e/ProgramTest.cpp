// The real program, started the way a user starts it (support/ProgramFixture.h).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Poll.h"
#include "support/ProgramFixture.h"
#include "support/RawClient.h"
#include "support/SmtpTestServer.h"
#include "support/TempFolder.h"
#include "transmitter/Transmitter.h"

namespace corvalis::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every key the program writes, as they stand in a file it wrote from
// nothing: by section, each section's keys in the order they are saved.
struct SavedKey {
    std::string_view section;
    std::string_view key;
};

constexpr std::array<SavedKey, 29> savedKeys{{
    {"ESP8266", "Port"},           {"ESP8266", "Auto"},       {"ESP8266", "IP"},
    {"ESP8266", "UseThisIP"},      {"ESP8266", "ID"},         {"ESP8266", "ChartTitle"},
    {"ESP8266", "Notify"},         {"ESP8266", "Volts"},      {"ESP8266", "cbHighTemp"},
    {"ESP8266", "HighTemp"},       {"ESP8266", "cbLowTemp"},  {"ESP8266", "LowTemp"},
    {"ESP8266", "MaxTemp"},        {"ESP8266", "MinTemp"},    {"ESP8266", "Days"},
    {"ESP8266", "Interval"},       {"ESP8266", "ResetVolts"}, {"ESP8266", "ResetHighTemp"},
    {"ESP8266", "ResetLowTemp"},   {"ESP8266", "Server"},     {"ESP8266", "Username"},
    {"ESP8266", "Password"},       {"ESP8266", "To"},         {"ESP8266", "From"},
    {"ESP8266", "TrimDays"},       {"ESP8266", "TrimData"},   {"ESP8266", "Minimize"},
    {"ESP8266", "StartMinimized"}, {"DataFile", "TrimTime"},
}};

// The file's shape: "[Section]" for each header and the name of each key,
// in file order.
std::vector<std::string> layoutOf(const std::string& text) {
    std::vector<std::string> layout;
    for (const auto& line : linesOf(text)) {
        if (line.starts_with('['))
            layout.push_back(line);
        else if (auto eq = line.find('='); eq != std::string::npos)
            layout.push_back(line.substr(0, eq));
    }
    return layout;
}

// Lines a user wrote by hand, which the program must leave as they are: a
// comment with Latin-1 letters, a tab and a trailing blank, and a key of
// its own with blanks around its '='.
const std::string handComment =
    "; Shed sensor, set up by h\xE9"
    "l\xE8ne\t \n";
const std::string handKey = "Legacy key = kept  as is \n";

// Settings that start the server on port, on the loopback address only.
std::string preparedIni(std::uint16_t port) {
    return handComment + "[ESP8266]\r\n" + "Port=" + std::to_string(port) +
           "\r\n"
           "Auto=1\r\n"
           "UseThisIP=1\r\n"
           "IP=127.0.0.1\r\n"
           "ID=T1\r\n" +
           handKey +
           "ChartTitle=Garden shed\r\n"
           "Days=3\r\n";
}

class ProgramTest : public ProgramFixture {
protected:
    // Starts the program with the prepared settings on a free port and waits
    // until it listens there.
    void startListening(std::uint16_t& port) { startOnFreePort(port, preparedIni); }
};

TEST_F(ProgramTest, ServesReadingsAndFilesOnItsConfiguredPort) {
    root_.write("hello.txt", "served from the program folder");
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(startListening(port));

    auto reading = get(port, "/?id=T1&leftaxis=21.5&rightaxis=3950&rssi=-67&interval=5");
    EXPECT_EQ(reading.status, 200) << reading.raw;
    EXPECT_EQ(reading.body, "\"ESP8266 Corvalis\" received: T1,  21.5,   3950");

    auto stranger = get(port, "/?id=T2&leftaxis=30.0&rightaxis=3000&rssi=-50&interval=5");
    EXPECT_EQ(stranger.status, 200) << stranger.raw;
    EXPECT_EQ(stranger.body, "");

    // A file beside the program is served, so the 404s below come from the
    // files themselves and not from a server that serves nothing.
    auto file = get(port, "/hello.txt");
    EXPECT_EQ(file.status, 200) << file.raw;
    EXPECT_EQ(file.body, "served from the program folder");

    EXPECT_EQ(get(port, "/missing.htm").status, 404);
    auto settings = get(port, "/corvalis.ini");
    EXPECT_EQ(settings.status, 404);
    EXPECT_EQ(settings.raw.find("ID=T1"), std::string::npos) << settings.raw;
}

// Alerts as a user sets them up: mails reach a real SMTP server with their
// exact subjects, in order, once for each condition arising.
TEST_F(ProgramTest, MailsEachAlertOnceWhenItsConditionArises) {
    SmtpTestServer smtp;
    ASSERT_NE(smtp.port(), 0);
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    writeIni(preparedIni(port) + "Notify=1\r\nVolts=3.3\r\nResetVolts=3.6\r\n" +
             "cbHighTemp=1\r\nHighTemp=30\r\nResetHighTemp=2\r\n" +
             "cbLowTemp=1\r\nLowTemp=5\r\nResetLowTemp=2\r\n" + "Server=" + smtp.address() +
             "\r\nFrom=shed@example.org\r\nTo=Me <me@example.org>\r\n");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(listeningOn(port));

    const struct {
        const char* temperature;
        const char* millivolts;
    } readings[] = {
        {"21.5", "3950"},  // nothing
        {"31.0", "3950"},  // high
        {"32.0", "3950"},  // still high: locked out
        {"27.0", "3200"},  // high clears (below 28); battery low
        {"-1.5", "3100"},  // low temperature, below zero; battery still locked out
        {"2.5", "3100"},   // still low: locked out
        {"31.5", "3700"},  // battery clears, high again
    };
    for (const auto& r : readings) {
        const std::string target = std::string("/?id=T1&leftaxis=") + r.temperature +
                                   "&rightaxis=" + r.millivolts + "&rssi=-60&interval=5";
        EXPECT_EQ(get(port, target).status, 200) << target;
    }
    const std::vector<std::string> subjects = subjectsOf(smtp);
    EXPECT_EQ(subjects, (std::vector<std::string>{
                            "Garden shed Garden shed High temperature (31.0)",
                            "Garden shed Garden shed Low battery voltage (3.20v)",
                            "Garden shed Garden shed Low temperature (-1.5)",
                            "Garden shed Garden shed High temperature (31.5)",
                        }));
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
}

// A close from the system ends the program even when the settings cannot be
// written, and the failure is printed, since no one may see its box.
TEST_F(ProgramTest, ASignalEndsTheProgramWhenTheSettingsCannotBeSaved) {
    // A folder where the settings file should be: it can be neither read nor
    // replaced, even by root.
    fs::create_directory(iniFile());
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(startedUp());
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
    const std::string output = readFile(outputFile());
    EXPECT_NE(output.find("Corvalis: Unable to write to"), std::string::npos) << output;
}

// The board's stand-in against the real program: each reading is answered
// and logged with the values it sent.
TEST_F(ProgramTest, TheTransmitterSimulatorsReadingsAreAnsweredAndLogged) {
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(startListening(port));

    const std::string command = std::string(CORVALIS_TRANSMITTER) +
                                " --count 3 --every 0 --seed 7 --start-temp 19.5"
                                " --battery-mv 3900 127.0.0.1:" +
                                std::to_string(port);
    std::string printed;
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char chunk[512];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, out)) printed.append(chunk, n);
    EXPECT_EQ(::pclose(out), 0) << printed;

    TransmitterOptions options;
    options.everySeconds = 0;
    options.seed = 7;
    options.startTemp = 19.5;
    options.batteryMillivolts = 3900;
    SimulatedBoard board(options);
    std::string expectedOutput;
    std::vector<std::string> expectedFields;
    for (int i = 0; i < 3; ++i) {
        const SimulatedReading r = board.next();
        expectedOutput += "200 \"ESP8266 Corvalis\" received: T1,  " + r.temperature + ",   " +
                          std::to_string(r.millivolts) + "\n";
        char volts[16];
        std::snprintf(volts, sizeof volts, "%.2f", r.millivolts / 1000.0);
        expectedFields.push_back(";" + r.temperature + ";" + volts + ";" + std::to_string(r.rssi) +
                                 "\r");
    }
    EXPECT_EQ(printed, expectedOutput);
    const std::string log = readFile(inRoot("Data/HCDataFile.txt"));
    std::size_t at = 0;
    for (const auto& fields : expectedFields) {
        at = log.find(fields, at);
        EXPECT_NE(at, std::string::npos) << fields << " in\n" << log;
    }

    // Nobody listens any more: the simulator says so and fails.
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
    const std::string refused = std::string(CORVALIS_TRANSMITTER) +
                                " --count 1 127.0.0.1:" + std::to_string(port) + " 2>/dev/null";
    EXPECT_NE(std::system(refused.c_str()), 0);
}

TEST_F(ProgramTest, CreatesItsFoldersBesideItselfNotInTheCurrentFolder) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(startedUp());
    EXPECT_TRUE(fs::is_directory(inRoot("Data")));
    EXPECT_TRUE(fs::is_directory(inRoot("js")));
    EXPECT_FALSE(fs::exists(elsewhere_.path() + "/Data"));
    EXPECT_FALSE(fs::exists(elsewhere_.path() + "/js"));
}

struct CloseSignal {
    int number;
    const char* name;
};

void PrintTo(const CloseSignal& signal, std::ostream* out) {
    *out << signal.name;
}

class CloseSignalTest : public ProgramTest, public ::testing::WithParamInterface<CloseSignal> {};

// Started without a settings file, the program writes every key in its
// save order, each section's keys together.
TEST_P(CloseSignalTest, SavesEverySettingAndExitsCleanly) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(startedUp());
    ASSERT_TRUE(exitedWithZero(closeWith(GetParam().number)));

    std::vector<std::string> expected;
    std::string_view section;
    for (const auto& saved : savedKeys) {
        if (saved.section != section) {
            section = saved.section;
            expected.push_back("[" + std::string(section) + "]");
        }
        expected.emplace_back(saved.key);
    }
    EXPECT_EQ(layoutOf(savedIni()), expected) << savedIni();
}

INSTANTIATE_TEST_SUITE_P(Signals, CloseSignalTest,
                         ::testing::Values(CloseSignal{SIGTERM, "SIGTERM"},
                                           CloseSignal{SIGINT, "SIGINT"},
                                           CloseSignal{SIGHUP, "SIGHUP"}),
                         [](const ::testing::TestParamInfo<CloseSignal>& test) {
                             return std::string(test.param.name);
                         });

TEST_F(ProgramTest, KeepsPreparedSettingsAndHandWrittenLinesWhenSaving) {
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(startListening(port));
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));

    const std::string saved = savedIni();
    const std::pair<std::string_view, std::string> prepared[] = {
        {"Port", std::to_string(port)},
        {"Auto", "1"},
        {"UseThisIP", "1"},
        {"IP", "127.0.0.1"},
        {"ID", "T1"},
        {"ChartTitle", "Garden shed"},
        {"Days", "3"},
    };
    for (const auto& [key, value] : prepared)
        EXPECT_EQ(iniValue(saved, "ESP8266", key), value) << key << " in\n" << saved;
    for (const auto& key : savedKeys)
        EXPECT_TRUE(iniValue(saved, key.section, key.key)) << key.key << " missing in\n" << saved;

    EXPECT_TRUE(saved.starts_with(handComment)) << saved;
    auto at = saved.find("\n" + handKey);
    EXPECT_NE(at, std::string::npos) << saved;
    EXPECT_EQ(saved.rfind("\n" + handKey), at) << saved;
}

TEST_F(ProgramTest, KeepsRunningWhenItsPortIsTaken) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    int taken = boundSocket(port);
    ASSERT_GE(taken, 0) << std::strerror(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{taken};
    ASSERT_EQ(::listen(taken, 4), 0) << std::strerror(errno);

    writeIni(preparedIni(port));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(startedUp());
    // Failing to listen is shown to the user; the program carries on.
    const std::string refused = "Corvalis: Could not bind socket.";
    ASSERT_TRUE(waitFor(
        [&] {
            return !child_.running() || readFile(outputFile()).find(refused) != std::string::npos;
        },
        startBound))
        << "no failure to listen was shown";
    EXPECT_FALSE(waitFor([this] { return !child_.running(); }, 2s))
        << "the program ended while its port was taken";

    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
    EXPECT_EQ(iniValue(savedIni(), "ESP8266", "Port"), std::to_string(port)) << savedIni();
    EXPECT_TRUE(iniValue(savedIni(), "DataFile", "TrimTime")) << savedIni();
}

TEST_F(ProgramTest, StoresAnOldStylePasswordInProtectedFormWithAPrivateKey) {
    // Older files hold the password with every byte b written as 255 - b.
    const std::string plain = "s3cret";
    std::string complemented = plain;
    for (char& c : complemented) c = static_cast<char>(255 - static_cast<unsigned char>(c));
    writeIni("[ESP8266]\r\nPassword=" + complemented + "\r\n");

    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(startedUp());
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));

    // The values are never printed: a failure must not show a password.
    auto stored = iniValue(savedIni(), "ESP8266", "Password");
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->empty());
    EXPECT_TRUE(*stored != complemented) << "still in the complemented form";
    EXPECT_TRUE(stored->find(plain) == std::string::npos) << "stored in plain text";
    EXPECT_TRUE(stored->starts_with("secretbox:")) << "not in the protected form";

    struct stat key {};
    const std::string keyFile = configFolder() + "/corvalis/key";
    ASSERT_EQ(::stat(keyFile.c_str(), &key), 0) << keyFile << ": " << std::strerror(errno);
    EXPECT_TRUE(S_ISREG(key.st_mode));
    EXPECT_EQ(key.st_mode & 07777, 0600u);
}

// --- Killed at any moment ----------------------------------------------------

// The stream's readings are told apart by their signal strength, which the
// log keeps exactly as it was sent.
std::string streamTarget(int number) {
    return "/?id=T1&leftaxis=20.5&rightaxis=3700&rssi=-" + std::to_string(number) + "&interval=1";
}

constexpr std::string_view streamConfirmation = "\"ESP8266 Corvalis\" received: T1,  20.5,   3700";

// Sends readings one after another, numbered from first, until stopped; a
// number is used up once its request has gone out, answered or not.
class ReadingStream {
public:
    ReadingStream(std::uint16_t port, int first)
        : next_(first), thread_([this, port] { run(port); }) {}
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
            client.send("GET " + streamTarget(number) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            auto reply = client.receive(5s);
            if (reply.status == 200 && reply.body == streamConfirmation) {
                answered_.push_back(number);
                anyAnswered_ = true;
            }
        }
    }

    std::atomic<bool> stop_{false};
    int next_;
    std::vector<int> answered_;
    std::atomic<bool> anyAnswered_{false};
    std::thread thread_;
};

// Every line whole, no reading in it twice, and every answered one there.
::testing::AssertionResult logHolds(const std::string& path, const std::set<int>& answered) {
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
        if (fields.size() != 4 || !digits(fields[0]) || fields[1] != "20.5" ||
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

}  // namespace

}  // namespace corvalis::test
