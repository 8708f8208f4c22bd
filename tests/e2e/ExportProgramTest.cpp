// The history as CSV through the real program: ranges of days, bad days,
// each transmitter's log, the columns read back by Python's csv module, a
// million-line log in bounded memory, and a log replaced while it is sent
// (support/ProgramFixture.h starts the program).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/ProcessMemory.h"
#include "support/ProgramFixture.h"
#include "support/RawClient.h"

namespace corvalis::test {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool underSanitizer = true;  // its allocator holds freed memory back
#else
constexpr bool underSanitizer = false;
#endif

// The first transmitter and two extra ones, the garage with no log.
std::string exportIni(std::uint16_t port) {
    return "[ESP8266]\r\nPort=" + std::to_string(port) +
           "\r\nUseThisIP=1\r\nIP=127.0.0.1\r\nID=T1\r\nChartTitle=Cellar\r\n"
           "[Extras]\r\nLivePage=1\r\nDevices=freezer,garage\r\nfreezer.ID=FZ1\r\n"
           "garage.ID=GA\r\n";
}

// Local wall-clock stamps, as the log counts: in Berlin's winter and summer.
// 2026-12-30 23:59:59, a day's first second, a lone CR ending a line of no
// numbers, a line with one value, a summer day; lines the program never
// wrote among them, and a last line not yet ended.
const std::string firstLog =
    "1798675199;20.50;3,70;-67\r\n"
    "1798675200;-3.5;3.71;-70\n"
    "garbage;1;2;3\r\n"
    "1798720205;abc;3.7x;--5\r"
    "1798790400;21\r\n"
    "1814433300;1e5;4;-1\r\n"
    "1814433360;22;3.6;-60";

const std::string header = "time,temperature_c,battery_v,rssi_dbm\r\n";
const std::string row1 = "2026-12-30T23:59:59+01:00,20.50,3.70,-67\r\n";
const std::string row2 = "2026-12-31T00:00:00+01:00,-3.5,3.71,-70\r\n";
const std::string row3 = "2026-12-31T12:30:05+01:00,,,\r\n";
const std::string row4 = "2027-01-01T08:00:00+01:00,21,,\r\n";
const std::string row5 = "2027-07-01T09:15:00+02:00,,4,-1\r\n";

class ExportProgramTest : public ProgramFixture {
protected:
    void startBerlin() {
        arguments_ = {"--service"};
        startOnFreePort(port_, exportIni, {"TZ=Europe/Berlin"});
    }

    std::uint16_t port_ = 0;
};

struct ExportCase {
    const char* query;
    int status;
    std::string body;
    const char* fileName;  // "" for none
};

// What Python's csv module reads of a body: each row's count of fields, the
// time as a true Unix time, and the values as floats.
std::string readByPython(const std::string& folder, const std::string& body) {
    const std::string csvFile = folder + "/export.csv";
    const std::string script = folder + "/read.py";
    std::ofstream(csvFile, std::ios::binary) << body;
    std::ofstream(script) << "import csv, datetime, sys\n"
                             "with open(sys.argv[1], newline='') as f:\n"
                             "    rows = list(csv.reader(f))\n"
                             "print('|'.join(rows[0]))\n"
                             "for r in rows[1:]:\n"
                             "    t = int(datetime.datetime.fromisoformat(r[0]).timestamp())\n"
                             "    values = ['' if v == '' else repr(float(v)) for v in r[1:]]\n"
                             "    print(len(r), t, *values, sep='|')\n";
    std::string out;
    std::FILE* python = ::popen(("/usr/bin/python3 " + script + " " + csvFile).c_str(), "r");
    if (python == nullptr) return "no python";
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, python)) > 0;)
        out.append(buffer, n);
    ::pclose(python);
    return out;
}

TEST_F(ExportProgramTest, GivesTheLinesOfTheDaysAskedForAsCsv) {
    write("Data/HCDataFile.txt", firstLog);
    write("Data/freezer/HCDataFile.txt", "1798675200;-18.25;3.65;-71\r\n");
    ASSERT_NO_FATAL_FAILURE(startBerlin());
    const std::string all = header + row1 + row2 + row3 + row4 + row5;
    const ExportCase cases[] = {
        {"", 200, all, "readings.csv"},
        {"?from=&to=", 200, all, "readings.csv"},
        {"?from=2026-12-31", 200, header + row2 + row3 + row4 + row5,
         "readings_from-2026-12-31.csv"},
        {"?to=2026-12-31", 200, header + row1 + row2 + row3, "readings_to-2026-12-31.csv"},
        {"?from=2026-12-31&to=2026-12-31", 200, header + row2 + row3,
         "readings_from-2026-12-31_to-2026-12-31.csv"},
        {"?from=2027-01-02&to=2027-06-30", 200, header,
         "readings_from-2027-01-02_to-2027-06-30.csv"},
        {"?from=2028-02-29", 200, header, "readings_from-2028-02-29.csv"},
        {"?device=freezer", 200, header + "2026-12-31T00:00:00+01:00,-18.25,3.65,-71\r\n",
         "readings-freezer.csv"},
        {"?device=garage&to=2027-01-01", 200, header, "readings-garage_to-2027-01-01.csv"},
        {"?device=&from=2027-07-01", 200, header + row5, "readings_from-2027-07-01.csv"},
        {"?device=Freezer", 404, "No transmitter has that key", ""},
        {"?from=2026-12-32", 400, "from must be a day as YYYY-MM-DD", ""},
        {"?from=2027-02-29", 400, "from must be a day as YYYY-MM-DD", ""},
        {"?from=20261231", 400, "from must be a day as YYYY-MM-DD", ""},
        {"?from=2026-12-31x", 400, "from must be a day as YYYY-MM-DD", ""},
        {"?to=2026-1-01", 400, "to must be a day as YYYY-MM-DD", ""},
        {"?to=yesterday", 400, "to must be a day as YYYY-MM-DD", ""},
        {"?from=2027-01-02&to=2027-01-01", 400, "from must not be after to", ""},
    };
    for (const ExportCase& c : cases) {
        const std::string target = std::string("/export.csv") + c.query;
        const RawReply reply = get(port_, target);
        EXPECT_EQ(reply.status, c.status) << target << "\n" << reply.raw;
        EXPECT_EQ(reply.body, c.body) << target;
        EXPECT_TRUE(reply.complete) << target;
        if (c.status != 200) continue;
        EXPECT_EQ(reply.headers.at("content-type"), "text/csv; charset=utf-8") << target;
        EXPECT_EQ(reply.headers.at("content-disposition"),
                  std::string("attachment; filename=\"") + c.fileName + "\"")
            << target;
    }
    // HEAD: the head alone.
    const RawReply head = get(port_, "/export.csv?from=2026-12-31", "HEAD");
    EXPECT_EQ(head.status, 200) << head.raw;
    EXPECT_TRUE(head.raw.ends_with("\r\n\r\n")) << head.raw;
    EXPECT_EQ(head.body, "");

    // Read back as a spreadsheet would: the true moments of Berlin's winter
    // (UTC+1) and summer (UTC+2), the values as numbers.
    EXPECT_EQ(readByPython(root_.path(), all),
              "time|temperature_c|battery_v|rssi_dbm\n"
              "4|1798671599|20.5|3.7|-67.0\n"
              "4|1798671600|-3.5|3.71|-70.0\n"
              "4|1798716605|||\n"
              "4|1798786800|21.0||\n"
              "4|1814426100||4.0|-1.0\n");
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
}

// A million lines in a log of their own (27 MB; 42 MB of CSV): the program's
// resident memory stays within a few blocks of what it was.
TEST_F(ExportProgramTest, AMillionLinesAreSentInBoundedMemory) {
    std::string log;
    log.reserve(28'000'000);
    constexpr std::int64_t lines = 1'000'000;
    const std::int64_t first = 1'798'675'200;  // 2026-12-31
    for (std::int64_t k = 0; k < lines; ++k)
        log += std::to_string(first + 60 * k) + ";" + std::to_string(15 + k % 10) + ".50;3,70;-" +
               std::to_string(50 + k % 31) + "\r\n";
    write("Data/freezer/HCDataFile.txt", log);
    std::string().swap(log);
    ASSERT_NO_FATAL_FAILURE(startBerlin());

    const pid_t pid = child_.pid();
    const std::size_t before = memoryKiB(pid, "VmRSS");
    ASSERT_TRUE(clearPeak(pid));
    const RawReply reply = get(port_, "/export.csv?device=freezer");
    const std::size_t peak = memoryKiB(pid, "VmHWM");
    ASSERT_EQ(reply.status, 200);
    ASSERT_TRUE(reply.complete);
    std::cout << "1M-line export: " << reply.body.size() / 1024 / 1024
              << " MiB of CSV; resident peak " << (peak - std::min(peak, before))
              << " KiB above the start\n";
    if (!underSanitizer) {
        EXPECT_LT(peak - std::min(peak, before), 8u * 1024u);
    }
    std::size_t rows = 0;
    for (std::size_t at = 0; (at = reply.body.find('\n', at)) != std::string::npos; ++at) ++rows;
    EXPECT_EQ(rows, lines + 1);
    EXPECT_TRUE(reply.body.starts_with(header + "2026-12-31T00:00:00+01:00,15.50,3.70,-50\r\n"));
    // 2028-11-24 10:39, a million minutes on.
    EXPECT_TRUE(reply.body.ends_with("2028-11-24T10:39:00+01:00,24.50,3.70,-51\r\n"))
        << reply.body.substr(reply.body.size() - 100);
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
}

// Up to limit bytes more of the reply, until the program closes.
std::string receive(int fd, std::size_t limit = std::string::npos) {
    std::string reply;
    char buffer[4096];
    while (reply.size() < limit) {
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, limit - reply.size()), 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply;
}

// The daily trim puts a new log in the old one's place while a client is
// still taking its export: the client gets the old log whole, not a line
// torn between the two, and a reading taken meanwhile is answered at once.
TEST_F(ExportProgramTest, ALogReplacedWhileItIsSentIsSentWholeAsItWas) {
    std::string log;
    const std::int64_t first = 1'798'675'200;  // 2026-12-31
    for (std::int64_t k = 0; k < 100'000; ++k)
        log += std::to_string(first + 60 * k) + ";" + std::to_string(k % 40 - 10) + ".25;3.70;-" +
               std::to_string(50 + k % 31) + "\r\n";
    write("Data/HCDataFile.txt", log);
    ASSERT_NO_FATAL_FAILURE(startBerlin());
    const RawReply whole = get(port_, "/export.csv");
    ASSERT_EQ(whole.status, 200);
    ASSERT_TRUE(whole.complete);
    ASSERT_GT(whole.body.size(), 4'000'000u);

    const int client = askWithoutReading(port_, "GET /export.csv HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_GE(client, 0);
    std::string raw = receive(client, 8192);
    ASSERT_EQ(raw.size(), 8192u);
    // The trim's way: the kept lines written to a new file, renamed over the
    // log.
    write("Data/.HCDataFile.txt.new", "1798675200;1.25;3.70;-60\r\n");
    std::filesystem::rename(inProgram("Data/.HCDataFile.txt.new"),
                            inProgram("Data/HCDataFile.txt"));
    const auto sent = std::chrono::steady_clock::now();
    const RawReply reading = get(port_, "/?id=T1&leftaxis=19.5&rightaxis=3950&rssi=-60&interval=5");
    EXPECT_EQ(reading.status, 200) << reading.raw;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);

    raw += receive(client);
    ::close(client);
    const RawReply slow = parseReply(raw);
    EXPECT_EQ(slow.status, 200);
    EXPECT_TRUE(slow.complete);
    EXPECT_EQ(slow.body.size(), whole.body.size());
    EXPECT_TRUE(slow.body == whole.body) << "the old log, whole";

    // The next export is the new log, the reading's line with it.
    const std::string next = get(port_, "/export.csv").body;
    EXPECT_TRUE(next.starts_with(header + "2026-12-31T00:00:00+01:00,1.25,3.70,-60\r\n")) << next;
    EXPECT_TRUE(next.ends_with(",19.5,3.95,-60\r\n")) << next;
    EXPECT_EQ(std::count(next.begin(), next.end(), '\n'), 3);
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
}

}  // namespace
}  // namespace corvalis::test
