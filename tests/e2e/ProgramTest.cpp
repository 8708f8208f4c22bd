// The real program, started the way a user starts it (support/ProgramFixture.h).

#include "e2e/ProgramTest.h"

namespace corvalis::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

}  // namespace

}  // namespace corvalis::test
