// The real program left alone, as it runs unattended: started on a disk
// that is full for a while, given a data log that is no file, asked to close
// while something is stuck, and running across the change to and from
// summer time. It is driven only through its files, its port and signals.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Poll.h"
#include "support/RawClient.h"
#include "support/SmallDisk.h"
#include "support/SmtpTestServer.h"
#include "support/TempFolder.h"

namespace corvalis::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds startBound = 20s;
// A close request ends the program within this, whatever it is doing.
constexpr std::chrono::milliseconds closeBound = 10s;

// How often a string stands in a text.
std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// The peak resident memory of a process in KiB, 0 when unknown.
std::uint64_t peakMemoryKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    return 0;
}

// Settings that start the server on port, on the loopback address only.
std::string startingIni(std::uint16_t port, const std::string& more = {}) {
    return "[ESP8266]\r\nPort=" + std::to_string(port) +
           "\r\nAuto=1\r\nUseThisIP=1\r\nIP=127.0.0.1\r\nID=T1\r\nChartTitle=Shed\r\n" + more;
}

std::string readingTarget(const char* temperature = "21.5") {
    return std::string("/?id=T1&leftaxis=") + temperature + "&rightaxis=3950&rssi=-67&interval=1";
}

class UnattendedProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(programFolder_);
        fs::create_directory(inRoot("runtime"));
        fs::permissions(inRoot("runtime"), fs::perms::owner_all);
        fs::create_directory(inRoot("home"));
    }

    void TearDown() override {
        child_.kill();
        if (HasFailure()) std::cout << "Program output:\n" << output() << "\n";
    }

    [[nodiscard]] std::string inRoot(const std::string& name) const {
        return root_.path() + "/" + name;
    }
    [[nodiscard]] std::string inProgram(const std::string& name) const {
        return programFolder_ + "/" + name;
    }
    [[nodiscard]] std::string output() const { return readFile(outputFile_); }

    // The program file in its folder, a copy of the one built.
    void install() const {
        fs::copy_file(CORVALIS_PROGRAM, inProgram("corvalis"));
        fs::permissions(inProgram("corvalis"), fs::perms::owner_all | fs::perms::group_read |
                                                   fs::perms::group_exec | fs::perms::others_read |
                                                   fs::perms::others_exec);
    }

    void write(const std::string& name, const std::string& bytes) const {
        fs::create_directories(fs::path(inProgram(name)).parent_path());
        std::ofstream(inProgram(name), std::ios::binary) << bytes;
    }

    void start(const std::vector<std::string>& extra = {}) {
        int out = ::open(outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(out, 0) << std::strerror(errno);
        std::vector<std::string> environment =
            programEnvironment(inRoot("config"), inRoot("runtime"), inRoot("home"));
        environment.insert(environment.end(), extra.begin(), extra.end());
        const bool started =
            child_.start(inProgram("corvalis"), environment, elsewhere_.path(), out);
        ::close(out);
        ASSERT_TRUE(started) << std::strerror(errno);
    }

    ::testing::AssertionResult listeningOn(std::uint16_t port,
                                           std::chrono::milliseconds bound = startBound) {
        bool up = waitFor([&] { return !child_.running() || accepting(port); }, bound);
        if (!child_.running()) return ::testing::AssertionFailure() << "the program ended";
        if (!up) return ::testing::AssertionFailure() << "nothing listens on port " << port;
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult saidSoon(const std::string& text) {
        if (waitFor([&] { return output().find(text) != std::string::npos; }, startBound))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the program never said: " << text;
    }

    // A close request as the system makes it; the program must be gone within
    // closeBound, having ended in order.
    ::testing::AssertionResult endsInOrderOn(int signal) {
        child_.signal(signal);
        return exitedWithZero(child_.waitForExit(closeBound));
    }

    TempFolder root_;
    TempFolder elsewhere_;
    std::string programFolder_ = root_.path() + "/program";
    std::string outputFile_ = elsewhere_.path() + "/output.log";
    // Goes before the folders: a disk mounted on one of them is unmounted.
    std::unique_ptr<SmallDisk> disk_;
    ChildProcess child_;
};

// A restart on a full disk: the chart page cannot be written, the error box
// says so once, and the same process listens within a minute and some
// seconds of the disk having room again, without anyone touching it.
TEST_F(UnattendedProgramTest, AStartOnAFullDiskListensOnceThereIsRoomAgain) {
    disk_ =
        std::make_unique<SmallDisk>(programFolder_, fs::file_size(CORVALIS_PROGRAM) + (16u << 20));
    install();
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    write("corvalis.ini", startingIni(port));
    write("Data/HCDataFile.txt", std::to_string(std::time(nullptr) - 120) + ";20.00;3.95;-67\r\n" +
                                     std::to_string(std::time(nullptr)) + ";20.50;3.95;-67\r\n");
    // The run before, which wrote the script files.
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(listeningOn(port));
    ASSERT_TRUE(endsInOrderOn(SIGTERM));

    disk_->fill();
    ASSERT_NO_FATAL_FAILURE(start());
    disk_->handOver(child_.pid());
    const std::string reason = std::strerror(disk_->fullError());
    ASSERT_TRUE(saidSoon(reason));
    EXPECT_NE(output().find("Cannot write the chart page"), std::string::npos) << output();
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(accepting(port)) << "listening on a full disk";

    const pid_t pid = child_.pid();
    disk_->makeRoom();
    ASSERT_TRUE(listeningOn(port, 70s));
    EXPECT_EQ(child_.pid(), pid) << "no restart";
    EXPECT_EQ(countOf(output(), reason), 1u) << "the error box comes once";
    EXPECT_EQ(get(port, readingTarget()).status, 200);
    EXPECT_NE(readFile(inProgram("HighChart.htm")).find("Date.UTC"), std::string::npos);
    EXPECT_TRUE(endsInOrderOn(SIGTERM));
}

// What can stand in the data log's place that is no file: a FIFO, which
// would hold every open and read, and a link to /dev/zero, which never ends.
struct NotAFile {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* described;
};

void PrintTo(const NotAFile& kind, std::ostream* out) {
    *out << kind.name;
}

const NotAFile notFiles[] = {
    {"FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
     "it is not a regular file (a FIFO)"},
    {"LinkToDevZero", [](const std::string& path) { fs::create_symlink("/dev/zero", path); },
     "it is not a regular file (a character device)"},
};

class NotAFileTest : public UnattendedProgramTest,
                     public ::testing::WithParamInterface<NotAFile> {};

// At start-up: the error box names the log and what it is, the window opens
// with the server stopped (as after any chart that cannot be built), the
// memory stays small, and SIGTERM ends it.
TEST_P(NotAFileTest, AsTheLogAtStartUpTheErrorBoxSaysWhatItIs) {
    install();
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    write("corvalis.ini", startingIni(port));
    fs::create_directory(inProgram("Data"));
    GetParam().make(inProgram("Data/HCDataFile.txt"));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(saidSoon(GetParam().described));
    EXPECT_NE(output().find(inProgram("Data/HCDataFile.txt")), std::string::npos) << output();
    EXPECT_TRUE(child_.running());
    EXPECT_LT(peakMemoryKiB(child_.pid()), 1024u * 1024u) << "more than a GiB";
    EXPECT_FALSE(accepting(port));
    EXPECT_TRUE(endsInOrderOn(SIGTERM));
}

// While running: the reading that meets it gets status 500 with the reason,
// so do the readings after it until the log is mended, and file requests are
// answered all the while, a FIFO in the folder included. SIGTERM ends it.
TEST_P(NotAFileTest, InTheLogsPlaceWhileRunningReadingsGet500AndFilesAreServed) {
    install();
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    write("corvalis.ini", startingIni(port));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(listeningOn(port));
    ASSERT_EQ(get(port, readingTarget()).status, 200);
    const std::string log = inProgram("Data/HCDataFile.txt");
    const std::string logged = readFile(log);

    // Swapped in whole, as another program would.
    GetParam().make(inProgram("Data/swap"));
    fs::rename(inProgram("Data/swap"), log);
    ASSERT_EQ(::mkfifo(inProgram("pipe").c_str(), 0644), 0);
    for (int reading = 0; reading < 2; ++reading) {
        const RawReply reply = get(port, readingTarget("22.0"));
        EXPECT_EQ(reply.status, 500) << reply.raw;
        EXPECT_NE(reply.body.find(GetParam().described), std::string::npos) << reply.body;
        EXPECT_NE(reply.body.find(log), std::string::npos) << reply.body;
    }
    EXPECT_EQ(get(port, "/HighChart.htm").status, 200);
    EXPECT_EQ(get(port, "/pipe").status, 404);
    EXPECT_EQ(get(port, "/Data/HCDataFile.txt").status, 404);
    EXPECT_LT(peakMemoryKiB(child_.pid()), 1024u * 1024u) << "more than a GiB";

    // Mended, the log takes readings again.
    fs::remove(log);
    write("Data/HCDataFile.txt", logged);
    EXPECT_EQ(get(port, readingTarget("23.0")).status, 200);
    EXPECT_NE(readFile(log).find(";23.0;"), std::string::npos);
    EXPECT_TRUE(endsInOrderOn(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(Kinds, NotAFileTest, ::testing::ValuesIn(notFiles),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace corvalis::test
