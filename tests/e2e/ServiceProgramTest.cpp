#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/Clock.h"
#include "support/ChildProcess.h"
#include "support/CoreDumpPages.h"
#include "support/MqttBroker.h"
#include "support/Poll.h"
#include "support/ProcessMemory.h"
#include "support/ProgramFixture.h"
#include "support/RawClient.h"
#include "support/Windows1252Settings.h"

namespace corvalis::test {

namespace {

using namespace std::chrono_literals;

// The processes the program has started and not yet reaped.
std::vector<std::string> childrenOf(pid_t parent) {
    std::vector<std::string> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string stat = readFile(entry.path().string() + "/stat");
        // pid (comm) state ppid ...; comm may hold blanks and brackets.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        const auto open = stat.find('(');
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == parent) children.push_back(stat.substr(open + 1, close - open - 1));
    }
    return children;
}

// Settings that say nothing of "Start server automatically".
std::string serviceIni(std::uint16_t port, const std::string& address = "127.0.0.1") {
    return "[ESP8266]\r\nPort=" + std::to_string(port) + "\r\nUseThisIP=1\r\nIP=" + address +
           "\r\nID=T1\r\nChartTitle=Cellar\r\n";
}

class ServiceProgramTest : public ProgramFixture {
protected:
    void SetUp() override {
        ProgramFixture::SetUp();
        arguments_ = {"--service"};
    }
};

TEST_F(ServiceProgramTest, ServesWithoutWindowOrBrowserEngineAndSavesSettingsOnSigterm) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    writeIni(serviceIni(port));
    ASSERT_NO_FATAL_FAILURE(start());
    // Started although the settings never asked for it.
    ASSERT_TRUE(listeningOn(port));

    auto reading = get(port, "/?id=T1&leftaxis=21.5&rightaxis=3950&rssi=-67&interval=5");
    EXPECT_EQ(reading.status, 200) << reading.raw;
    EXPECT_EQ(reading.body, "\"ESP8266 Corvalis\" received: T1,  21.5,   3950");
    const std::string log = readFile(inRoot("Data/HCDataFile.txt"));
    EXPECT_NE(log.find("21.5"), std::string::npos) << log;
    // The chart page and its scripts are written and served as in the window.
    auto page = get(port, "/HighChart.htm");
    EXPECT_EQ(page.status, 200) << page.raw;
    EXPECT_NE(page.body.find("Cellar"), std::string::npos);
    EXPECT_EQ(get(port, "/js/highstock.js").status, 200);

    // The window's chart view would have started the browser engine's
    // helpers by now, and loaded the page after the reading.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(childrenOf(child_.pid()), std::vector<std::string>{});

    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
    const std::string saved = savedIni();
    EXPECT_EQ(iniValue(saved, "ESP8266", "Port"), std::to_string(port)) << saved;
    // What the user chose is saved as it was: the service starts the server
    // without writing that choice into the file.
    EXPECT_EQ(iniValue(saved, "ESP8266", "Auto"), "0") << saved;
    EXPECT_EQ(iniValue(saved, "ESP8266", "ChartTitle"), "Cellar") << saved;
    EXPECT_TRUE(iniValue(saved, "DataFile", "TrimTime")) << saved;
    EXPECT_EQ(readFile(outputFile()), "");
}

// A text of letters and digits, made anew at each run, so that nothing but
// the program can hold it.
std::string freshText(const std::string& prefix) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    std::string text = prefix;
    for (int i = 0; i < 20; ++i) text += letters[random() % (sizeof letters - 1)];
    return text;
}

// The old stored form of a password: every byte complemented.
std::string oldForm(const std::string& password) {
    std::string stored = password;
    for (char& c : stored) c = static_cast<char>(255 - static_cast<unsigned char>(c));
    return stored;
}

std::string utf16(const std::string& ascii) {
    std::string wide;
    for (char c : ascii) wide += std::string{c, '\0'};
    return wide;
}

// Both passwords, read in their old form, stay only in the program's secret
// pages: no copy in plain text, in the old form or as UTF-16 is left in the
// memory a core dump holds, after start-up and a reading. The title, which
// the program keeps in plain memory, shows the search sees that memory.
TEST_F(ServiceProgramTest, NoPasswordIsLeftInMemoryACoreDumpHolds) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    const std::string mail = freshText("mail-");
    const std::string mqtt = freshText("mqtt-");
    MqttBroker broker("hub", mqtt);
    ASSERT_TRUE(broker.start());
    writeIni(serviceIni(port) + "Password=" + oldForm(mail) + "\r\n[Extras]\r\nMqttPassword=" +
             oldForm(mqtt) + "\r\nMqttServer=" + broker.address() + "\r\nMqttUser=hub\r\n");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(listeningOn(port));
    EXPECT_EQ(get(port, "/?id=T1&leftaxis=21.5&rightaxis=3950&rssi=-67&interval=5").status, 200);

    ASSERT_TRUE(waitFor([&] { return broker.retained().count("corvalis/T1/state") == 1; }, 10s));
    EXPECT_TRUE(dumpedMemoryHolds(child_.pid(), "Cellar"));
    for (const std::string& password : {mail, mqtt}) {
        SCOPED_TRACE(password);
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer keeps freed memory as it was for a while, and
        // libmosquitto frees its copy of the login without overwriting it.
        if (password == mqtt) continue;
#endif
        EXPECT_FALSE(dumpedMemoryHolds(child_.pid(), password));
        EXPECT_FALSE(dumpedMemoryHolds(child_.pid(), oldForm(password)));
        EXPECT_FALSE(dumpedMemoryHolds(child_.pid(), utf16(password)));
    }
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
    EXPECT_TRUE(iniValue(savedIni(), "ESP8266", "Password").value_or("").starts_with("secretbox:"));
}

// A settings file of a program that writes the ANSI code page, saved with a
// byte order mark: the page shows its title as meant, and two runs in a row
// leave the file as it was.
TEST_F(ServiceProgramTest, TextsInWindows1252ReachThePageAndAreSavedAsTheyWere) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    const std::string prepared = byteOrderMark + "[ESP8266]\r\nPort=" + std::to_string(port) +
                                 "\r\nUseThisIP=1\r\nIP=127.0.0.1\r\nID=T1\r\n" + storedTextLines();
    writeIni(prepared);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first run" : "second run");
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_TRUE(listeningOn(port));
        EXPECT_EQ(get(port, "/?id=T1&leftaxis=21.5&rightaxis=3950&rssi=-67&interval=5").status,
                  200);
        auto page = get(port, "/HighChart.htm");
        EXPECT_NE(page.body.find(pageTitle), std::string::npos) << page.raw.substr(0, 400);
        ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
        const std::string saved = savedIni();
        EXPECT_TRUE(saved.starts_with(prepared)) << saved;
        EXPECT_EQ(saved.find("[ESP8266]", prepared.size()), std::string::npos) << saved;
    }
}

// How a service is kept from coming up.
enum class Obstacle { portTaken, addressNotOurs, noPortPrivilege, portNotANumber, logIsAFolder };

struct ServerFailure {
    const char* name;
    Obstacle obstacle;
    std::string message;  // the one line, after "Corvalis: "; FOLDER for the program's
    int status;
};

void PrintTo(const ServerFailure& failure, std::ostream* out) {
    *out << failure.name;
}

class ServiceServerFailureTest : public ServiceProgramTest,
                                 public ::testing::WithParamInterface<ServerFailure> {
protected:
    // Started as a user is, who may not listen below port 1024: root's
    // program loses that capability on its way in.
    void startWithoutPortPrivilege() {
        if (::geteuid() != 0) {
            ASSERT_NO_FATAL_FAILURE(start());
            return;
        }
        const int output =
            ::open(outputFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(output, 0) << std::strerror(errno);
        std::vector<std::string> arguments{"--bounding-set=-net_bind_service", "--", programFile()};
        arguments.insert(arguments.end(), arguments_.begin(), arguments_.end());
        const bool started = child_.start("/usr/bin/setpriv", launcher_.environment(),
                                          elsewhere_.path(), output, arguments);
        ::close(output);
        ASSERT_TRUE(started);
    }
};

// A service manager restarts a program that ends with status 1; one that
// runs on without serving it leaves alone, and one that ends with the
// lasting status it need not restart, since waiting mends nothing.
TEST_P(ServiceServerFailureTest, EndsWithItsStatusAndTheMessage) {
    const ServerFailure& failure = GetParam();
    std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    int taken = -1;
    struct Closer {
        int& fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{taken};
    std::string address = "127.0.0.1";
    switch (failure.obstacle) {
        case Obstacle::portTaken:
            taken = boundSocket(port);
            ASSERT_GE(taken, 0) << std::strerror(errno);
            ASSERT_EQ(::listen(taken, 4), 0) << std::strerror(errno);
            break;
        case Obstacle::addressNotOurs:
            // An address of the documentation range, never this machine's.
            address = "192.0.2.1";
            break;
        case Obstacle::noPortPrivilege: {
            const std::string lowest = readFile("/proc/sys/net/ipv4/ip_unprivileged_port_start");
            if (!lowest.empty() && std::stoi(lowest) <= 80)
                GTEST_SKIP() << "this system lets anybody listen on port 80";
            port = 80;
            break;
        }
        case Obstacle::portNotANumber:
            break;
        case Obstacle::logIsAFolder:
            std::filesystem::create_directories(inProgram("Data/HCDataFile.txt"));
            break;
    }
    std::string ini = serviceIni(port, address);
    if (failure.obstacle == Obstacle::portNotANumber)
        ini.replace(ini.find("Port=") + 5, std::to_string(port).size(), "eighty");
    writeIni(ini);
    if (failure.obstacle == Obstacle::noPortPrivilege)
        ASSERT_NO_FATAL_FAILURE(startWithoutPortPrivilege());
    else
        ASSERT_NO_FATAL_FAILURE(start());
    const auto status = child_.waitForExit(exitBound);
    ASSERT_TRUE(status) << "the program runs on without its server";
    ASSERT_TRUE(WIFEXITED(*status)) << describeStatus(*status);
    EXPECT_EQ(WEXITSTATUS(*status), failure.status);
    std::string message = failure.message;
    if (const auto folder = message.find("FOLDER"); folder != std::string::npos)
        message.replace(folder, 6, launcher_.programFolder());
    EXPECT_EQ(readFile(outputFile()), "Corvalis: " + message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ServiceServerFailureTest,
    ::testing::Values(
        ServerFailure{"PortTaken", Obstacle::portTaken,
                      "Could not bind socket. Address and port are already in use.", 1},
        ServerFailure{"AddressNotOurs", Obstacle::addressNotOurs, "Cannot assign requested address",
                      1},
        ServerFailure{"NoPortPrivilege", Obstacle::noPortPrivilege,
                      "cannot listen on port 80: permission denied; ports below 1024 need root "
                      "or the CAP_NET_BIND_SERVICE capability; set Port in [ESP8266] (for "
                      "example 8080)",
                      3},
        ServerFailure{"PortNotANumber", Obstacle::portNotANumber,
                      "'eighty' is not a valid integer value.", 3},
        ServerFailure{"LogIsAFolder", Obstacle::logIsAFolder,
                      "Cannot open the data log FOLDER/Data/HCDataFile.txt: it is not a regular "
                      "file (a folder).",
                      3}),
    [](const ::testing::TestParamInfo<ServerFailure>& test) {
        return std::string(test.param.name);
    });

// The live page's readings through the real server, from a log written
// before the start.
TEST_F(ServiceProgramTest, ServesTheLivePagesReadingsWhileItIsOn) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    writeIni(serviceIni(port) + "Days=2\r\n[Extras]\r\nLivePage=1\r\n");
    // A live.htm of the user's own is never written over.
    root_.write("live.htm", "<p>my own page</p>");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(listeningOn(port));

    // No log yet.
    auto empty = get(port, "/readings.json");
    EXPECT_EQ(empty.status, 200) << empty.raw;
    EXPECT_EQ(empty.body, "[]");
    EXPECT_NE(empty.raw.find("Content-Type: application/json\r\n"), std::string::npos);

    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
    EXPECT_EQ(readFile(inRoot("live.htm")), "<p>my own page</p>");
    std::filesystem::remove(inRoot("live.htm"));
    root_.write("Data/HCDataFile.txt",
                "1000;20.50;3.70;-67\r\n"
                "87400;21.00;3.65;-70\r\n"
                "173800;-3.50;3.60;-71\r\n"
                "173860;-3.25;3.60;-72\r\n");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(listeningOn(port));

    const struct {
        std::string target;
        int status;
        std::string body;
    } cases[] = {
        // Within the chart's two days of the last line.
        {"/readings.json", 200,
         "[[87400000,21,3.65,-70],[173800000,-3.5,3.6,-71],[173860000,-3.25,3.6,-72]]"},
        {"/readings.json?since=173800000", 200, "[[173860000,-3.25,3.6,-72]]"},
        {"/readings.json?since=173860000", 200, "[]"},
        {"/readings.json?since=yesterday", 400, "since must be a time stamp in milliseconds"},
        {"/readings.json?since=", 400, "since must be a time stamp in milliseconds"},
    };
    for (const auto& c : cases) {
        auto reply = get(port, c.target);
        EXPECT_EQ(reply.status, c.status) << c.target << "\n" << reply.raw;
        EXPECT_EQ(reply.body, c.body) << c.target;
    }
    // A reading taken now comes after all of these.
    EXPECT_EQ(get(port, "/?id=T1&leftaxis=19.5&rightaxis=3950&rssi=-60&interval=5").status, 200);
    auto after = get(port, "/readings.json?since=173860000");
    EXPECT_TRUE(after.body.starts_with("[[") && after.body.ends_with(",19.5,3.95,-60]]"))
        << after.body;

    auto root = get(port, "/");
    EXPECT_EQ(root.status, 302) << root.raw;
    EXPECT_NE(root.raw.find("\r\nLocation: /live.htm\r\n"), std::string::npos) << root.raw;
    // Our own page, written since it was missing.
    auto page = get(port, "/live.htm");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("readings.json"), std::string::npos);
    EXPECT_NE(page.body.find("name=\"viewport\""), std::string::npos);
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
    EXPECT_EQ(iniValue(savedIni(), "Extras", "LivePage"), "1");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool underSanitizer = true;  // its allocator holds freed memory back
#else
constexpr bool underSanitizer = false;
#endif

// The whole reply on a client's socket, read until the program closes it.
std::string readAll(int fd) {
    std::string reply;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply;
}

// 500 clients ask for the readings of a 100,000-line log (2.9 MB each) and
// never read: they share one copy of the rows, so the program's memory
// stays within the bound of what replies hold, a reading is still answered,
// and each client gets the whole reply once it reads.
TEST_F(ServiceProgramTest, FiveHundredClientsThatNeverReadStayWithinTheReplyBound) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    writeIni(serviceIni(port) + "Days=100\r\n[Extras]\r\nLivePage=1\r\n");
    std::string log;
    // Up to a minute ago, so that the reading below only adds its row.
    const std::int64_t first = localWallClockNow() - 100'000 * 60;
    for (std::int64_t k = 0; k < 100'000; ++k)
        log +=
            std::to_string(first + 60 * k) + ";" + std::to_string(15 + k % 10) + ".50;3.70;-67\r\n";
    root_.write("Data/HCDataFile.txt", log);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(listeningOn(port));
    const std::string whole = get(port, "/readings.json").body;
    ASSERT_GT(whole.size(), 2'800'000u);

    const pid_t pid = child_.pid();
    const std::size_t before = memoryKiB(pid, "VmRSS");
    // The peak from here on.
    ASSERT_TRUE(clearPeak(pid));
    std::vector<int> clients;
    for (int i = 0; i < 500; ++i) {
        const int fd = askWithoutReading(port, "GET /readings.json HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_GE(fd, 0) << "client " << i;
        clients.push_back(fd);
        // Paced, so that the listening socket's short queue never overflows
        // into the system's one-second retries of a connect.
        std::this_thread::sleep_for(2ms);
    }
    const auto sent = std::chrono::steady_clock::now();
    const RawReply reading = get(port, "/?id=T1&leftaxis=19.5&rightaxis=3950&rssi=-60&interval=5");
    const auto roundTrip = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(reading.status, 200) << reading.raw;
    std::this_thread::sleep_for(1s);
    const std::size_t peak = memoryKiB(pid, "VmHWM");
    std::cout << "500 waiting replies: resident peak " << (peak - std::min(peak, before)) / 1024
              << " MiB above the start; a reading beside them in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(roundTrip).count()
              << " ms\n";
    // The README's bound for what replies and requests hold. Without the
    // shared rows the replies alone took 500 times 2.9 MB.
    if (!underSanitizer) {
        EXPECT_LT(peak - std::min(peak, before), 64u * 1024u);
    }

    // Each still gets its whole reply, the log as it was when it was
    // answered: before the reading or with its row.
    for (int i : {0, 250, 499}) {
        const RawReply reply = parseReply(readAll(clients[static_cast<std::size_t>(i)]));
        EXPECT_EQ(reply.status, 200) << "client " << i;
        const bool asItWas =
            reply.body == whole ||
            (reply.body.starts_with(whole.substr(0, whole.size() - 1) + ",[") &&
             reply.body.ends_with(",19.5,3.95,-60]]") && reply.body.size() < whole.size() + 40);
        EXPECT_TRUE(asItWas) << "client " << i << ": " << reply.body.size() << " bytes";
    }
    for (int fd : clients) ::close(fd);
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
}

TEST_F(ServiceProgramTest, WithoutTheLivePageItsAddressesAreFilesLikeAnyOther) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    writeIni(serviceIni(port));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(listeningOn(port));
    EXPECT_EQ(get(port, "/readings.json").status, 404);
    EXPECT_EQ(get(port, "/devices.json").status, 404);
    EXPECT_EQ(get(port, "/export.csv").status, 404);
    EXPECT_EQ(get(port, "/").status, 404);
    // With a query, a reading as ever: one from no known device, ignored.
    const RawReply asReading = get(port, "/export.csv?device=x&from=2026-01-01");
    EXPECT_EQ(asReading.status, 200) << asReading.raw;
    EXPECT_EQ(asReading.body, "");
    EXPECT_FALSE(std::filesystem::exists(inRoot("live.htm")));
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
    // Written only once changed, as the other Extras.
    EXPECT_FALSE(iniValue(savedIni(), "Extras", "LivePage")) << savedIni();
}

// In the window the browser engine starts, loads the chart page after a
// reading and ends; of all that only the program's own lines reach standard
// error, unless the user asked for the engine's.
struct EngineLogging {
    const char* name;
    std::vector<std::string> environment;
    bool engineLinesWanted;
};

void PrintTo(const EngineLogging& logging, std::ostream* out) {
    *out << logging.name;
}

class WindowLoggingTest : public ProgramFixture,
                          public ::testing::WithParamInterface<EngineLogging> {};

TEST_P(WindowLoggingTest, StandardErrorHoldsOnlyTheProgramsOwnLines) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    writeIni(serviceIni(port) + "Auto=1\r\n");
    ASSERT_NO_FATAL_FAILURE(start(GetParam().environment));
    ASSERT_TRUE(listeningOn(port));
    EXPECT_EQ(get(port, "/?id=T1&leftaxis=21.5&rightaxis=3950&rssi=-67&interval=5").status, 200);
    // The engine's helpers are up once the chart view has started it.
    ASSERT_TRUE(waitFor([this] { return !childrenOf(child_.pid()).empty(); }, startBound));
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));

    std::vector<std::string> foreign;
    for (const auto& line : linesOf(readFile(outputFile())))
        if (!line.empty() && !line.starts_with("Corvalis:")) foreign.push_back(line);
    if (GetParam().engineLinesWanted)
        EXPECT_FALSE(foreign.empty()) << "the user's logging rules were overridden";
    else
        EXPECT_EQ(foreign, std::vector<std::string>{}) << readFile(outputFile());
}

INSTANTIATE_TEST_SUITE_P(
    Rules, WindowLoggingTest,
    ::testing::Values(EngineLogging{"ProgramsOwn", {}, false},
                      EngineLogging{
                          "UsersRules", {"QT_LOGGING_RULES=qt.webenginecontext=true"}, true}),
    [](const ::testing::TestParamInfo<EngineLogging>& test) {
        return std::string(test.param.name);
    });

}  // namespace

}  // namespace corvalis::test
