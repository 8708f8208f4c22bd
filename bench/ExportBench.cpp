// /export.csv of a large log through the whole program, side by side with
// the least it can cost: the real program, run as a service with a
// 1 000 000-line log (one reading a minute) and the live page on, is asked
// for the whole log as CSV over HTTP on 127.0.0.1, the reply read to its
// last chunk and thrown away. Each ask is timed against, in the same round,
// `cat` of the log into a pipe this process reads and throws away, plus the
// formatting of every line of the log (CsvRows, the rows the export gives)
// from memory. The figure that matters is the median export against the
// median of cat plus formatting.
//
//   cmake -S . -B build-pbench -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-pbench --target export_bench
//   build-pbench/bench/export_bench [lines, 1000000 unless given] [rounds, 7]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchLog.h"
#include "LiveService.h"
#include "chart/LogCsv.h"
#include "core/FileNames.h"
#include "support/RawClient.h"
#include "support/TempFolder.h"

namespace {

using namespace std::chrono_literals;
using namespace corvalis;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Asks for the whole log as CSV and reads the reply into a buffer it throws
// away: the bytes received, the reply's end checked.
std::size_t exportAll(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect");
    const std::string_view request = "GET /export.csv HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    static std::vector<char> sink(1 << 20);
    std::size_t received = 0;
    std::string last;
    for (ssize_t n; (n = ::recv(fd, sink.data(), sink.size(), 0)) > 0;) {
        received += static_cast<std::size_t>(n);
        last.append(sink.data(), static_cast<std::size_t>(n));
        if (last.size() > 16) last.erase(0, last.size() - 16);
    }
    ::close(fd);
    if (!last.ends_with("\r\n0\r\n\r\n")) throw std::runtime_error("the export was cut short");
    return received;
}

// cat of the log into a pipe, read and thrown away.
double catMs(const std::string& log) {
    const auto start = Clock::now();
    std::FILE* cat = ::popen(("cat '" + log + "'").c_str(), "r");
    if (cat == nullptr) throw std::runtime_error("cannot run cat");
    static std::vector<char> sink(1 << 20);
    while (std::fread(sink.data(), 1, sink.size(), cat) > 0) {
    }
    if (::pclose(cat) != 0) throw std::runtime_error("cat failed");
    return msSince(start);
}

// The rows of every line of the log, from memory, into a buffer of a part's
// size that is used again, as the export's is.
double formattingMs(const std::string& bytes, std::size_t& rowBytes) {
    const auto start = Clock::now();
    CsvRows rows({});
    std::string out;
    out.reserve(64 << 10);
    rowBytes = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t end = bytes.find('\n', at);
        std::string_view line(bytes.data() + at, end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        rows.append(out, line);
        at = end + 1;
        if (out.size() >= 16 << 10) {
            rowBytes += out.size();
            out.clear();
        }
    }
    rowBytes += out.size();
    return msSince(start);
}

// The export's own part: the log read and turned into parts as the
// program does, with no HTTP.
double logCsvMs(const std::string& log) {
    const auto start = Clock::now();
    LogCsv csv(log, {});
    std::string part;
    while (csv.next(part)) {
    }
    return msSince(start);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t lines = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    try {
        bench::LiveService service(lines, bench::kFirstStamp, 3);
        const std::string& logFile = service.logFile();
        const std::string bytes = test::readFile(logFile);
        const std::uint16_t port = service.port();

        // The first round warms the page cache and both sides up.
        std::size_t rowBytes = 0;
        (void)exportAll(port);
        (void)catMs(logFile);
        (void)formattingMs(bytes, rowBytes);
        std::vector<double> exports, cats, formats, ratios, own;
        std::size_t received = 0;
        for (int round = 0; round < rounds; ++round) {
            const auto start = Clock::now();
            received = exportAll(port);
            exports.push_back(msSince(start));
            cats.push_back(catMs(logFile));
            formats.push_back(formattingMs(bytes, rowBytes));
            ratios.push_back(exports.back() / (cats.back() + formats.back()));
            own.push_back(logCsvMs(logFile));
        }
        std::printf("%lld log lines (%.1f MB), %.1f MB of CSV (%.1f MB on the wire), %d rounds\n",
                    static_cast<long long>(lines), static_cast<double>(bytes.size()) / 1e6,
                    static_cast<double>(rowBytes) / 1e6, static_cast<double>(received) / 1e6,
                    rounds);
        std::printf("median: /export.csv %.1f ms; cat %.1f ms + formatting %.1f ms = %.1f ms\n",
                    median(exports), median(cats), median(formats), median(cats) + median(formats));
        std::printf("of the export: the log read and formatted without HTTP %.1f ms\n",
                    median(own));
        std::printf("median of each round's export / (cat + formatting): %.2fx (goal: 1.5x)\n",
                    median(ratios));
        (void)service.close();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "export_bench: %s\n", e.what());
        return 1;
    }
}
