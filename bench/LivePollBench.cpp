// A reading's round trip while phones poll the live page's readings: the
// real program, run as a service with a 100 000-line log (a minute apart,
// Days holding them all) and the live page on, is sent readings over HTTP
// on 127.0.0.1 with no poller, then with pollers that each ask again the
// moment an answer has come: as pages that open anew (every reading of the
// window each time) and as open pages (the readings after their position).
// The figure that matters is the median round trip beside the pollers
// against the one with none.
//
//   cmake -S . -B build-pbench -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-pbench --target live_poll_bench
//   build-pbench/bench/live_poll_bench [pollers, 20 unless given] [lines]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchLog.h"
#include "LiveService.h"
#include "core/Clock.h"
#include "core/FileNames.h"
#include "support/RawClient.h"
#include "support/TempFolder.h"

namespace {

using namespace std::chrono_literals;
using namespace corvalis;

constexpr int kReadings = 30;
constexpr auto kBetweenReadings = 100ms;

enum class Polling { none, wholeWindow, afterPosition };

const char* nameOf(Polling polling) {
    switch (polling) {
        case Polling::none:
            return "no poller";
        case Polling::wholeWindow:
            return "pages opening anew";
        case Polling::afterPosition:
            return "open pages";
    }
    return "";
}

// Asks for the whole window and reads the reply into a buffer it throws
// away, so that the poller's own work stays small beside the program's.
bool askWholeWindow(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answered = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const std::string_view request = "GET /readings.json HTTP/1.1\r\n\r\n";
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        static thread_local std::vector<char> sink(1 << 20);
        while (::recv(fd, sink.data(), sink.size(), 0) > 0) answered = true;
    }
    ::close(fd);
    return answered;
}

std::string nextOf(const std::string& answer) {
    const auto at = answer.find("\"next\":\"");
    if (at == std::string::npos) return {};
    return answer.substr(at + 8, answer.find('"', at + 8) - at - 8);
}

struct Figures {
    double medianMs = 0;
    double worstMs = 0;
    long polls = 0;
};

Figures measure(std::uint16_t port, Polling polling, int pollers) {
    std::atomic<bool> stop{false};
    std::atomic<long> polls{0};
    std::vector<std::thread> threads;
    if (polling != Polling::none) {
        for (int i = 0; i < pollers; ++i) {
            threads.emplace_back([&, polling] {
                std::string position;
                while (!stop) {
                    if (polling == Polling::wholeWindow) {
                        if (askWholeWindow(port)) ++polls;
                        continue;
                    }
                    position = nextOf(test::get(port, "/readings.json?after=" + position).body);
                    ++polls;
                }
            });
        }
        std::this_thread::sleep_for(300ms);
    }
    std::vector<double> trips;
    for (int k = 0; k < kReadings; ++k) {
        std::this_thread::sleep_for(kBetweenReadings);
        const auto start = std::chrono::steady_clock::now();
        const test::RawReply reply =
            test::get(port, "/?id=T1&leftaxis=21.5&rightaxis=3950&rssi=-67&interval=1");
        trips.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        if (reply.status != 200) throw std::runtime_error("a reading was not taken:\n" + reply.raw);
    }
    stop = true;
    for (auto& thread : threads) thread.join();
    std::sort(trips.begin(), trips.end());
    return {trips[trips.size() / 2], trips.back(), polls.load()};
}

}  // namespace

int main(int argc, char** argv) {
    const int pollers = argc > 1 ? std::atoi(argv[1]) : 20;
    const std::int64_t lines = argc > 2 ? std::atoll(argv[2]) : 100'000;
    try {
        bench::LiveService service(lines, localWallClockNow() - lines * 60,
                                   std::min<std::int64_t>(1000, lines / 1440 + 2));
        const std::uint16_t port = service.port();
        const std::size_t window = test::get(port, "/readings.json").body.size();

        std::printf("%lld log lines, %.1f MB of readings in the window, %d pollers, %d readings\n",
                    static_cast<long long>(lines), static_cast<double>(window) / 1e6, pollers,
                    kReadings);
        // The first readings warm the program up and are not counted; no
        // poller is measured before and after the others, the machine may
        // be busy with something else meanwhile.
        (void)measure(port, Polling::none, pollers);
        const Figures before = measure(port, Polling::none, pollers);
        const Figures whole = measure(port, Polling::wholeWindow, pollers);
        const Figures open = measure(port, Polling::afterPosition, pollers);
        const Figures after = measure(port, Polling::none, pollers);
        const double none = (before.medianMs + after.medianMs) / 2;
        const std::pair<Polling, Figures> rows[] = {{Polling::none, before},
                                                    {Polling::wholeWindow, whole},
                                                    {Polling::afterPosition, open},
                                                    {Polling::none, after}};
        for (const auto& [polling, f] : rows)
            std::printf("%-20s median %7.2f ms  worst %7.2f ms  %5.2fx none  %ld polls\n",
                        nameOf(polling), f.medianMs, f.worstMs, f.medianMs / none, f.polls);
        if (!service.close()) std::fprintf(stderr, "no end on SIGTERM\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "live_poll_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
