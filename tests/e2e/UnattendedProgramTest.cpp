// The real program left alone, as it runs unattended: started on a disk
// that is full for a while, given a data log that is no file, asked to close
// while something is stuck, and running across the change to and from
// summer time. It is driven only through its files, its port and signals.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Poll.h"
#include "support/ProgramFixture.h"
#include "support/RawClient.h"
#include "support/SmallDisk.h"
#include "support/SmtpTestServer.h"
#include "support/TempFolder.h"

namespace corvalis::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

// The tests' AddressSanitizer options with one more, for the program's
// environment.
std::string withAsanOption(const std::string& option) {
    const char* options = std::getenv("ASAN_OPTIONS");
    return "ASAN_OPTIONS=" + (options ? std::string(options) + ":" : std::string()) + option;
}

// Settings that start the server on port, on the loopback address only, with
// the window minimised: the chart view then loads nothing, which these tests
// do not look at.
std::string startingIni(std::uint16_t port, const std::string& more = {}) {
    return "[ESP8266]\r\nPort=" + std::to_string(port) +
           "\r\nAuto=1\r\nUseThisIP=1\r\nIP=127.0.0.1\r\nID=T1\r\nChartTitle=Shed\r\n"
           "StartMinimized=1\r\n" +
           more;
}

std::string readingTarget(const char* temperature = "21.5") {
    return std::string("/?id=T1&leftaxis=") + temperature + "&rightaxis=3950&rssi=-67&interval=1";
}

// The program in a folder of its own below the root, installed by each test
// (after a small disk is mounted there, where one is).
class UnattendedProgramTest : public ProgramFixture {
protected:
    UnattendedProgramTest() : ProgramFixture("program") {}

    // A close request as the system makes it; the program must be gone within
    // closeBound, having ended in order.
    ::testing::AssertionResult endsInOrderOn(int signal) {
        return exitedWithZero(closeWith(signal, closeBound));
    }

    // Installs the program with settings that start it on a free port (more
    // added to them); the port, 0 when none could be had.
    std::uint16_t installOnFreePort(const std::string& more = {}) {
        install();
        const std::uint16_t port = freePort();
        if (port != 0) write("corvalis.ini", startingIni(port, more));
        return port;
    }

    // Goes before the folders: a disk mounted on one of them is unmounted.
    std::unique_ptr<SmallDisk> disk_;
};

// A restart on a full disk: the chart page cannot be written, the error box
// says so once, and the same process listens within a minute and some
// seconds of the disk having room again, without anyone touching it.
TEST_F(UnattendedProgramTest, AStartOnAFullDiskListensOnceThereIsRoomAgain) {
    disk_ = std::make_unique<SmallDisk>(launcher_.programFolder(),
                                        fs::file_size(CORVALIS_PROGRAM) + (16u << 20));
    const std::uint16_t port = installOnFreePort();
    ASSERT_NE(port, 0);
    // A few readings; under the file size limit enough of them for a page
    // larger than the program's output, which still goes to a file.
    std::string log;
    const std::time_t now = std::time(nullptr);
    const int lines = disk_->mounted() ? 3 : 4000;
    for (std::time_t stamp = now - lines * 10; stamp < now; stamp += 10)
        log += std::to_string(stamp) + ";20.00;3.95;-67\r\n";
    write("Data/HCDataFile.txt", log);
    // The run before, which wrote the script files.
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(listeningOn(port));
    ASSERT_TRUE(endsInOrderOn(SIGTERM));

    disk_->fill(64 << 10);
    // Here the window shows the chart view for a minute, which loads the
    // page once there is room. In a sanitizer build QtWebEngine then frees
    // one of its own objects with the wrong size when the page goes with
    // the window; that is the library's, not this program's.
    ASSERT_NO_FATAL_FAILURE(start({withAsanOption("new_delete_type_mismatch=0")}));
    disk_->handOver(child_.pid());
    const std::string reason = std::strerror(disk_->fullError());
    ASSERT_TRUE(said(reason));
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

// Under a file size limit a write past it fails with EFBIG instead of ending
// the program: the reading that meets it gets status 500 with the reason,
// and once the limit is lifted the next reading is logged.
TEST_F(UnattendedProgramTest, UnderAFileSizeLimitAReadingFailsAndTheProgramGoesOn) {
    const std::uint16_t port = installOnFreePort();
    ASSERT_NE(port, 0);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(listeningOn(port));
    ASSERT_EQ(get(port, readingTarget()).status, 200);

    rlimit limit{};
    ASSERT_EQ(::prlimit(child_.pid(), RLIMIT_FSIZE, nullptr, &limit), 0);
    const rlimit small{16, limit.rlim_max};
    ASSERT_EQ(::prlimit(child_.pid(), RLIMIT_FSIZE, &small, nullptr), 0);
    const RawReply reply = get(port, readingTarget("22.0"));
    EXPECT_EQ(reply.status, 500) << reply.raw;
    EXPECT_NE(reply.body.find(std::strerror(EFBIG)), std::string::npos) << reply.body;
    ASSERT_TRUE(child_.running()) << describeStatus(*child_.waitForExit(0ms));

    ASSERT_EQ(::prlimit(child_.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    EXPECT_EQ(get(port, readingTarget("23.0")).status, 200);
    EXPECT_NE(readFile(inProgram("Data/HCDataFile.txt")).find(";23.0;"), std::string::npos);
    EXPECT_TRUE(endsInOrderOn(SIGTERM));
}

// A folder in which no file can be made: a read-only tmpfs where the test
// may mount one (root may write anywhere else), else a folder without write
// permission.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::string path) : path_(std::move(path)) {
        fs::create_directories(path_);
        if (::geteuid() == 0) {
            mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV,
                               "size=64k") == 0;
            return;
        }
        fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_exec);
    }
    ~ReadOnlyFolder() {
        std::error_code ignored;
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
        else
            fs::permissions(path_, fs::perms::owner_all, ignored);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    [[nodiscard]] bool readOnly() const { return mounted_ || ::geteuid() != 0; }
    [[nodiscard]] int error() const { return mounted_ ? EROFS : EACCES; }

private:
    std::string path_;
    bool mounted_ = false;
};

// The message of a Data folder in which no file can be made, for the cause.
std::string cannotWriteIn(const std::string& folder, int error) {
    return "Cannot write in the data folder " + folder + ": " + std::strerror(error);
}

// A Data folder that is a link to a folder not there yet (a disk not yet
// mounted) is said at start-up, with the server stopped; once the folder is
// there, start-up goes on by itself and the server listens.
TEST_F(UnattendedProgramTest, ADataFolderNotThereYetIsSaidAndStartUpGoesOnOnceItIs) {
    const std::uint16_t port = installOnFreePort();
    ASSERT_NE(port, 0);
    const std::string target = inRoot("disk/Data");
    fs::create_symlink(target, inProgram("Data"));
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string message = cannotWriteIn(inProgram("Data"), ENOENT);
    ASSERT_TRUE(said(message));
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(accepting(port)) << "listening without a Data folder";

    fs::create_directories(target);
    ASSERT_TRUE(listeningOn(port, 70s));
    EXPECT_EQ(get(port, readingTarget()).status, 200);
    EXPECT_NE(readFile(target + "/HCDataFile.txt").find(";21.5;"), std::string::npos);
    EXPECT_EQ(countOf(output(), message), 1u) << "the error box comes once";
    EXPECT_TRUE(endsInOrderOn(SIGTERM));
}

// A read-only Data folder is a lasting cause: said at start-up, the window
// opens with the server stopped, and a close request ends it in order.
TEST_F(UnattendedProgramTest, AReadOnlyDataFolderIsSaidAndTheServerStaysStopped) {
    const std::uint16_t port = installOnFreePort();
    ASSERT_NE(port, 0);
    const ReadOnlyFolder data(inProgram("Data"));
    if (!data.readOnly()) GTEST_SKIP() << "no read-only folder can be made here";
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(said(cannotWriteIn(inProgram("Data"), data.error())));
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(accepting(port));
    EXPECT_TRUE(endsInOrderOn(SIGTERM));
}

// The service whose start-up retry fails for a lasting cause ends with the
// lasting status (3) and the message, as it does when the first try fails
// so.
TEST_F(UnattendedProgramTest, TheServiceEndsWithTheLastingStatusWhenARetryFailsSo) {
    arguments_ = {"--service"};
    const std::uint16_t port = installOnFreePort();
    ASSERT_NE(port, 0);
    const std::string target = inRoot("disk/Data");
    fs::create_symlink(target, inProgram("Data"));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(said(cannotWriteIn(inProgram("Data"), ENOENT)));
    EXPECT_TRUE(child_.running());

    const ReadOnlyFolder data(target);
    if (!data.readOnly()) GTEST_SKIP() << "no read-only folder can be made here";
    const std::optional<int> status = child_.waitForExit(75s);
    ASSERT_TRUE(status.has_value()) << "the service runs on without its server";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3) << describeStatus(*status);
    EXPECT_TRUE(said(cannotWriteIn(inProgram("Data"), data.error()), 0ms));
    EXPECT_FALSE(accepting(port));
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
    const std::uint16_t port = installOnFreePort();
    ASSERT_NE(port, 0);
    fs::create_directory(inProgram("Data"));
    GetParam().make(inProgram("Data/HCDataFile.txt"));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(said(GetParam().described));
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
    const std::uint16_t port = installOnFreePort();
    ASSERT_NE(port, 0);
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

// As the page template, at a start without a log and swapped in while
// running: each reading is logged and answered 200, the build's failure is
// said once (again after a build that succeeded), and the page stays as it
// was until the template is mended.
TEST_P(NotAFileTest, AsTheTemplateTheBuildsFailureIsSaidAndReadingsAreLogged) {
    const std::uint16_t port = installOnFreePort();
    ASSERT_NE(port, 0);
    const std::string userTemplate = inProgram("HighChart-template.htm");
    const std::string failure =
        "Cannot open the chart template " + userTemplate + ": " + GetParam().described;
    GetParam().make(userTemplate);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(listeningOn(port));
    for (const char* temperature : {"21.0", "21.5"})
        EXPECT_EQ(get(port, readingTarget(temperature)).status, 200);
    EXPECT_TRUE(said(failure));
    EXPECT_EQ(countOf(output(), failure), 1u) << output();
    EXPECT_NE(readFile(inProgram("Data/HCDataFile.txt")).find(";21.5;"), std::string::npos);
    EXPECT_FALSE(fs::exists(inProgram("HighChart.htm")));

    fs::remove(userTemplate);
    EXPECT_EQ(get(port, readingTarget("22.0")).status, 200);
    const std::string page = readFile(inProgram("HighChart.htm"));
    EXPECT_NE(page.find("Date.UTC"), std::string::npos);

    GetParam().make(inProgram("swap"));
    fs::rename(inProgram("swap"), userTemplate);
    EXPECT_EQ(get(port, readingTarget("22.5")).status, 200);
    EXPECT_TRUE(waitFor([&] { return countOf(output(), failure) == 2; }, startBound)) << output();
    EXPECT_NE(readFile(inProgram("Data/HCDataFile.txt")).find(";22.5;"), std::string::npos);
    EXPECT_EQ(readFile(inProgram("HighChart.htm")), page);
    EXPECT_TRUE(endsInOrderOn(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(Kinds, NotAFileTest, ::testing::ValuesIn(notFiles),
                         [](const auto& test) { return std::string(test.param.name); });

// The program's small files of its own, which it reads whole at start-up.
struct OwnFile {
    const char* name;
    bool isKey;  // the password's key, else the settings file
    const char* said;
};

const OwnFile ownFiles[] = {
    {"SettingsFile", false, "Cannot read the settings from "},
    {"KeyFile", true, "Cannot read the password's key from "},
};

void PrintTo(const OwnFile& file, std::ostream* out) {
    *out << file.name;
}

class OwnFileTest : public UnattendedProgramTest,
                    public ::testing::WithParamInterface<std::tuple<OwnFile, NotAFile>> {};

// Start-up says which file it is and what stands there, and goes on with
// what it has (the defaults, the password kept as stored); the memory stays
// small, SIGTERM ends the window in order, and the file is still what it was.
TEST_P(OwnFileTest, AsTheSettingsOrKeyFileItIsSaidAndLeftAsItIs) {
    const auto& [own, kind] = GetParam();
    install();
    // A protected password, so that its key is read.
    write("corvalis.ini",
          "[ESP8266]\r\nChartTitle=Shed\r\nStartMinimized=1\r\nPassword=secretbox:" +
              std::string(64, 'A') + "\r\n");
    const std::string path = own.isKey ? configFolder() + "/corvalis/key" : iniFile();
    fs::remove(path);
    fs::create_directories(fs::path(path).parent_path());
    kind.make(path);
    const auto before = fs::symlink_status(path).type();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(said(std::string(own.said) + path + ": " + kind.described)) << output();
    EXPECT_TRUE(child_.running());
    EXPECT_LT(peakMemoryKiB(child_.pid()), 1024u * 1024u) << "more than a GiB";
    EXPECT_TRUE(endsInOrderOn(SIGTERM)) << output();
    EXPECT_EQ(fs::symlink_status(path).type(), before) << "written over";
}

INSTANTIATE_TEST_SUITE_P(Files, OwnFileTest,
                         ::testing::Combine(::testing::ValuesIn(ownFiles),
                                            ::testing::ValuesIn(notFiles)),
                         [](const auto& test) {
                             return std::string(std::get<0>(test.param).name) +
                                    std::get<1>(test.param).name;
                         });

// The program under libfaketime, in Berlin's time zone: all its clocks, the
// steady one included, start at the UTC moment given and run speed times as
// fast, and its sleeps and timeouts shrink alike, so that its timers keep
// their fake-time periods.
std::vector<std::string> fakeTimeFrom(std::time_t utcStart, int speed) {
    const std::string library = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    const std::time_t offset = utcStart - std::time(nullptr);
    return {"LD_PRELOAD=" + library,
            "FAKETIME=" + std::string(offset >= 0 ? "+" : "") + std::to_string(offset) + " x" +
                std::to_string(speed),
            "TZ=Europe/Berlin",
            // libfaketime comes before a sanitizer build's own runtime.
            withAsanOption("verify_asan_link_order=0")};
}

constexpr int speed = 10;
// One minute of the program's time, in the test's.
constexpr std::chrono::milliseconds fakeMinute{60000 / speed};

// The stamps of the data log's lines: local wall-clock seconds.
std::vector<std::int64_t> stampsOf(const std::string& log) {
    std::vector<std::int64_t> stamps;
    std::size_t start = 0;
    while (start < log.size()) {
        auto end = log.find("\r\n", start);
        if (end == std::string::npos) break;
        stamps.push_back(std::stoll(log.substr(start, log.find(';', start) - start)));
        start = end + 2;
    }
    return stamps;
}

class SummerTimeTest : public UnattendedProgramTest {
protected:
    // Starts the program at utcStart with the no-reading alert at 5 minutes
    // and its resume mail, mailing to smtp.
    void startAt(std::time_t utcStart) {
        ASSERT_NE(smtp.port(), 0);
        install();
        port = freePort();
        ASSERT_NE(port, 0);
        write("corvalis.ini",
              startingIni(port, "Server=" + smtp.address() +
                                    "\r\nFrom=shed@example.org\r\nTo=me@example.org\r\n"
                                    "[Extras]\r\nNoReading=1\r\nNoReadingMinutes=5\r\n"
                                    "NoReadingResumed=1\r\n"));
        ASSERT_TRUE(fs::exists("/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"))
            << "libfaketime is not installed (Debian package faketime)";
        ASSERT_NO_FATAL_FAILURE(start(fakeTimeFrom(utcStart, speed)));
        ASSERT_TRUE(listeningOn(port));
    }

    // A reading each minute of the program's time, count of them.
    void readEachMinute(int count) {
        for (int i = 0; i < count; ++i) {
            if (i > 0) std::this_thread::sleep_for(fakeMinute);
            const RawReply reply = get(port, readingTarget());
            ASSERT_EQ(reply.status, 200) << reply.raw;
        }
    }

    SmtpTestServer smtp;
    std::uint16_t port = 0;
};

// Spring: at 02:00 the wall clock jumps to 03:00. Readings every minute
// across it are no silence: no alert and no resume mail.
TEST_F(SummerTimeTest, ReadingsEveryMinuteAcrossTheSpringChangeRaiseNoAlert) {
    ASSERT_NO_FATAL_FAILURE(startAt(1806195480));  // 2027-03-28 00:58 UTC, 01:58 in Berlin
    ASSERT_NO_FATAL_FAILURE(readEachMinute(5));
    std::this_thread::sleep_for(fakeMinute);
    const auto stamps = stampsOf(readFile(inProgram("Data/HCDataFile.txt")));
    ASSERT_EQ(stamps.size(), 5u);
    bool jumped = false;
    for (std::size_t i = 1; i < stamps.size(); ++i)
        jumped = jumped || stamps[i] - stamps[i - 1] > 3600;
    ASSERT_TRUE(jumped) << "the readings did not cross the change";
    EXPECT_EQ(subjectsOf(smtp), std::vector<std::string>{});
    EXPECT_TRUE(endsInOrderOn(SIGTERM));
}

// Autumn: at 03:00 the wall clock goes back to 02:00. The transmitter falls
// silent just before; the alert comes five minutes after its last reading,
// not an hour and five minutes, and quotes that reading's wall-clock time.
TEST_F(SummerTimeTest, SilenceAcrossTheAutumnChangeIsMailedOnTime) {
    ASSERT_NO_FATAL_FAILURE(startAt(1824944160));  // 2027-10-31 00:56 UTC, 02:56 summer time
    ASSERT_NO_FATAL_FAILURE(readEachMinute(3));
    const auto silentSince = std::chrono::steady_clock::now();
    const auto stamps = stampsOf(readFile(inProgram("Data/HCDataFile.txt")));
    ASSERT_EQ(stamps.size(), 3u);
    const std::int64_t last = stamps.back() % 86400;
    char lastAt[8];
    std::snprintf(lastAt, sizeof lastAt, "%02d:%02d", static_cast<int>(last / 3600),
                  static_cast<int>(last / 60 % 60));
    // Summer time still, so that the silence crosses the change.
    ASSERT_EQ(std::string(lastAt).substr(0, 4), "02:5") << lastAt;

    // Ten minutes of the program's time at most, far less than sixty-five.
    ASSERT_TRUE(waitFor([&] { return !smtp.messages().empty(); }, 10 * fakeMinute))
        << "no alert ten minutes after the last reading";
    const auto waited = std::chrono::steady_clock::now() - silentSince;
    EXPECT_GE(waited, 4 * fakeMinute) << "the alert came before five minutes of silence";
    EXPECT_EQ(subjectsOf(smtp),
              std::vector<std::string>{std::string("Shed Shed No reading for 5 minutes (last at ") +
                                       lastAt + ")"});
    EXPECT_TRUE(endsInOrderOn(SIGTERM));
}

// The live page asks for the readings after the position its last answer
// gave. Under libfaketime in Berlin, readings ten seconds apart across each
// change of clock reach it each once, in the order they were taken, though
// the log's local stamps jump an hour ahead in spring and back in autumn.
struct ClockChange {
    const char* name;
    std::time_t changeUtc;
    bool backwards;
};

class LivePageClockTest : public UnattendedProgramTest,
                          public ::testing::WithParamInterface<ClockChange> {};

TEST_P(LivePageClockTest, EachReadingReachesThePageOnceAcrossTheChange) {
    const std::uint16_t port = installOnFreePort("[Extras]\r\nLivePage=1\r\n");
    ASSERT_NE(port, 0);
    ASSERT_TRUE(fs::exists("/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"))
        << "libfaketime is not installed (Debian package faketime)";
    // Two fake minutes before the change: the program's clock runs from its
    // start, and a sanitizer build on a busy machine can take a good part of
    // that to listen.
    ASSERT_NO_FATAL_FAILURE(start(fakeTimeFrom(GetParam().changeUtc - 120, speed)));
    ASSERT_TRUE(listeningOn(port));

    auto nextOf = [](const std::string& answer) {
        const auto at = answer.find("\"next\":\"") + 8;
        return answer.substr(at, answer.find('"', at) - at);
    };
    const RawReply first = get(port, "/readings.json?after=");
    ASSERT_EQ(first.status, 200) << first.raw;
    EXPECT_NE(first.body.find("\"rows\":[]"), std::string::npos) << first.body;
    std::string position = nextOf(first.body);
    std::vector<std::int64_t> stamps;
    // Readings ten fake seconds apart until three have come after the change.
    bool changed = false;
    int afterTheChange = 0;
    for (int i = 0; i < 40 && afterTheChange < 3; ++i) {
        if (i > 0) std::this_thread::sleep_for(fakeMinute / 6);
        const std::string temperature = std::to_string(10 + i) + ".5";
        ASSERT_EQ(get(port, readingTarget(temperature.c_str())).status, 200);
        const RawReply answer = get(port, "/readings.json?after=" + position);
        ASSERT_EQ(answer.status, 200) << answer.raw;
        const std::string row = ",\"restart\":false,\"rows\":[[";
        const auto at = answer.body.find(row);
        ASSERT_NE(at, std::string::npos) << "reading " << i << ": " << answer.body;
        const std::string rest = answer.body.substr(at + row.size());
        const auto comma = rest.find(',');
        EXPECT_EQ(rest.substr(comma), "," + temperature + ",3.95,-67]]}")
            << "reading " << i << ": one row, the one just taken: " << answer.body;
        stamps.push_back(std::stoll(rest.substr(0, comma)) / 1000);
        position = nextOf(answer.body);
        const std::size_t n = stamps.size();
        changed =
            changed || (n > 1 && (GetParam().backwards ? stamps[n - 1] < stamps[n - 2]
                                                       : stamps[n - 1] - stamps[n - 2] > 3000));
        if (changed) ++afterTheChange;
    }
    EXPECT_EQ(stampsOf(readFile(inProgram("Data/HCDataFile.txt"))), stamps);
    EXPECT_TRUE(changed) << "the readings did not cross the change";
    EXPECT_TRUE(endsInOrderOn(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(Changes, LivePageClockTest,
                         ::testing::Values(
                             // 2027-03-28 01:00 UTC: 02:00 in Berlin becomes 03:00.
                             ClockChange{"Spring", 1806195600, false},
                             // 2027-10-31 01:00 UTC: 03:00 in Berlin becomes 02:00.
                             ClockChange{"Autumn", 1824944400, true}),
                         [](const auto& test) { return std::string(test.param.name); });

// A reading whose alert mail waits on a mail server that never answers holds
// the reading path; a close request still ends the program within 10 s.
TEST_F(UnattendedProgramTest, ASignalEndsTheProgramWhileAReadingWaitsOnTheMailServer) {
    // Connections are taken by the system and never answered.
    const int silent = boundSocket(0);
    ASSERT_GE(silent, 0);
    ASSERT_EQ(::listen(silent, 16), 0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t mailPort = ntohs(address.sin_port);

    const std::uint16_t port = installOnFreePort(
        "cbHighTemp=1\r\nHighTemp=30\r\nServer=127.0.0.1:" + std::to_string(mailPort) +
        "\r\nFrom=shed@example.org\r\nTo=me@example.org\r\n");
    ASSERT_NE(port, 0);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(listeningOn(port));
    auto reading =
        std::async(std::launch::async, [port] { return get(port, readingTarget("31.0")); });
    ASSERT_EQ(reading.wait_for(1s), std::future_status::timeout) << "the mail did not wait";

    child_.signal(SIGTERM);
    const std::optional<int> status = child_.waitForExit(closeBound);
    ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status)) << describeStatus(*status);
    (void)reading.get();
    ::close(silent);
}

}  // namespace
}  // namespace corvalis::test
