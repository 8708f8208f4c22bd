#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/IntakeFixture.h"

namespace corvalis::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Tests that open many connections in a burst from one thread can outrun the
// accept loop's wake-up; a full listen queue makes the kernel drop the SYN and
// the client try again a second later. A deeper queue keeps that kernel delay
// out of the timings.
constexpr int burstBacklog = 512;

// Where handlers wait until the test lets them on. It counts who arrived, who
// is inside and who has left, so the test can see how many ran at once.
class Gate {
public:
    // Called by a handler; returns once the gate is open or a pass is free.
    void pass() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        ++inside_;
        mostInside_ = std::max(mostInside_, inside_);
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_ || passes_ > 0; });
        if (!open_) --passes_;
        --inside_;
        ++left_;
        changed_.notify_all();
    }

    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

    void allow(int passes) {
        std::lock_guard lock(mutex_);
        passes_ += passes;
        changed_.notify_all();
    }

    [[nodiscard]] bool waitForArrivals(int count, Clock::duration timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return arrived_ >= count; });
    }

    [[nodiscard]] bool waitForLeavers(int count, Clock::duration timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return left_ >= count; });
    }

    [[nodiscard]] int arrived() const {
        std::lock_guard lock(mutex_);
        return arrived_;
    }

    [[nodiscard]] int mostInside() const {
        std::lock_guard lock(mutex_);
        return mostInside_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int passes_ = 0;
    int arrived_ = 0;
    int inside_ = 0;
    int mostInside_ = 0;
    int left_ = 0;
};

std::string readingRequest(std::string_view query) {
    std::string request = "GET /?";
    request += query;
    request += " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    return request;
}

std::string expectedReply(std::string_view left, std::string_view right) {
    std::string body = "\"ESP8266 Corvalis\" received: T1,  ";
    body += left;
    body += ",   ";
    body += right;
    return body;
}

std::vector<std::unique_ptr<RawClient>> openIdleConnections(std::uint16_t port, int count) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < count; ++i) {
        auto client = std::make_unique<RawClient>(port);
        if (!client->connected()) break;
        // Half of them stop in the middle of the request line.
        if (i % 2 == 1) client->send("GET /?id=T1&leftax");
        clients.push_back(std::move(client));
    }
    return clients;
}

// --- Many readings at once -------------------------------------------------

class ConcurrentReadings : public IntakeFixture {
protected:
    ConcurrentReadings() { limits.backlog = burstBacklog; }

    // What each handled reading left in LastReading; filled inside the
    // handler's hold of ReadingLock and read under it too.
    std::vector<std::pair<std::string, std::string>> recorded;
};

TEST_F(ConcurrentReadings, FiftySimultaneousReadingsAreEachTakenOnceWithTheirOwnValues) {
    constexpr int count = 50;
    settings.set(Setting::ID, "T1");
    plotAndSave = [this] {
        recorded.emplace_back(lastReading.LeftAxisText, lastReading.RightAxisText);
    };

    std::vector<std::pair<std::string, std::string>> sent;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < count; ++i) {
        sent.emplace_back(std::to_string(i) + ".25", std::to_string(3000 + i));
        clients.push_back(std::make_unique<RawClient>(port()));
        ASSERT_TRUE(clients.back()->connected());
    }

    std::vector<RawReply> replies(count);
    std::latch together(count);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < replies.size(); ++i) {
        threads.emplace_back([&, i] {
            auto request = readingRequest("id=T1&leftaxis=" + sent[i].first +
                                          "&rightaxis=" + sent[i].second + "&interval=5");
            together.arrive_and_wait();
            clients[i]->send(request);
            replies[i] = clients[i]->receive();
        });
    }
    for (auto& thread : threads) thread.join();

    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i].status, 200) << i;
        EXPECT_EQ(replies[i].body, expectedReply(sent[i].first, sent[i].second)) << i;
    }
    std::lock_guard lock(readingLock);
    auto got = recorded;
    std::sort(got.begin(), got.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(got, sent);
}

// Strangers at once: each ID is told of exactly once, however many of its
// readings arrive together.
TEST_F(ConcurrentReadings, SimultaneousStrangersAreEachToldOfOnce) {
    constexpr int count = 40;
    settings.set(Setting::ID, "T1");
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<RawClient>(port()));
        ASSERT_TRUE(clients.back()->connected());
    }
    std::latch together(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            auto request = readingRequest("id=S" + std::to_string(i % 4) + "&leftaxis=1");
            together.arrive_and_wait();
            clients[static_cast<std::size_t>(i)]->send(request);
            (void)clients[static_cast<std::size_t>(i)]->receive();
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<std::string> notices;
    for (const auto& [kind, text] : display.calls())
        if (kind == "notice") notices.push_back(text);
    std::sort(notices.begin(), notices.end());
    std::vector<std::string> expected;
    for (int i = 0; i < 4; ++i)
        expected.push_back("a reading from device 'S" + std::to_string(i) +
                           "' was ignored; the Device ID is 'T1'");
    EXPECT_EQ(notices, expected);
}

// --- A file request behind a reading ----------------------------------------

class HeldReading : public IntakeFixture {
protected:
    void SetUp() override {
        settings.set(Setting::ID, "T1");
        plotAndSave = [this] { gate.pass(); };
        IntakeFixture::SetUp();
    }
    void TearDown() override {
        gate.open();
        IntakeFixture::TearDown();
    }

    Gate gate;
};

TEST_F(HeldReading, AFileRequestWaitsUntilTheReadingIsDone) {
    std::string page;
    for (int i = 0; page.size() < 200000; ++i) page += "line " + std::to_string(i) + "\n";
    folder.write("chart.html", page);

    RawClient readingClient(port());
    readingClient.send(readingRequest("id=T1&leftaxis=21.5&rightaxis=3950"));
    ASSERT_TRUE(gate.waitForArrivals(1, 10s));

    RawClient fileClient(port());
    fileClient.send("GET /chart.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(fileClient.receive(300ms).raw, "");

    gate.open();
    auto file = fileClient.receive();
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.headers["content-length"], std::to_string(page.size()));
    EXPECT_TRUE(file.body == page) << "got " << file.body.size() << " of " << page.size();
    auto reading = readingClient.receive();
    EXPECT_EQ(reading.status, 200);
    EXPECT_EQ(reading.body, expectedReply("21.5", "3950"));
}

// --- Idle connections and the request deadline ------------------------------

class IdleConnections : public IntakeFixture {
protected:
    IdleConnections() { limits.backlog = burstBacklog; }
};

TEST_F(IdleConnections, ThreeHundredIdleConnectionsDoNotDelayAReading) {
    settings.set(Setting::ID, "T1");
    auto idle = openIdleConnections(port(), 300);
    ASSERT_EQ(idle.size(), 300u);

    auto started = Clock::now();
    auto reply = get(port(), "/?id=T1&leftaxis=19.5&rightaxis=3800");
    auto took = Clock::now() - started;
    EXPECT_EQ(reply.body, expectedReply("19.5", "3800"));
    EXPECT_LT(took, 1s);
}

TEST_F(IdleConnections, StopClosesThreeHundredIdleConnectionsWithinItsBound) {
    auto idle = openIdleConnections(port(), 300);
    ASSERT_EQ(idle.size(), 300u);
    // Once one request has been answered, every connection before it has
    // been accepted, so the stop below really has 300 connections to close.
    EXPECT_EQ(get(port(), "/missing.html").status, 404);

    auto started = Clock::now();
    EXPECT_TRUE(server->stop());
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_FALSE(server->running());
    for (auto& client : idle) EXPECT_TRUE(client->closedWithoutReply(2s));
}

class ShortDeadline : public IntakeFixture {
protected:
    ShortDeadline() { limits.requestDeadline = 300ms; }
    void TearDown() override {
        gate.open();
        IntakeFixture::TearDown();
    }

    Gate gate;
    std::atomic<int> plotted{0};
};

TEST_F(ShortDeadline, IdleConnectionsAreClosedAtTheDeadline) {
    auto started = Clock::now();
    RawClient silent(port());
    RawClient halfLine(port());
    halfLine.send("GET /index.ht");
    EXPECT_TRUE(silent.closedWithoutReply(5s));
    EXPECT_TRUE(halfLine.closedWithoutReply(5s));
    auto took = Clock::now() - started;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
}

TEST_F(ShortDeadline, ARequestTrickledInSlowlyIsCutOffAtTheDeadline) {
    settings.set(Setting::ID, "T1");
    plotAndSave = [this] { ++plotted; };
    auto request = readingRequest("id=T1&leftaxis=1");
    auto started = Clock::now();
    RawClient client(port());
    bool closed = false;
    // Every byte comes well inside the deadline, but the whole request does
    // not: the deadline is for the request, not for each read.
    for (char c : request) {
        client.send(std::string_view(&c, 1));
        if (client.closedWithoutReply(50ms)) {
            closed = true;
            break;
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_EQ(plotted.load(), 0);
}

TEST_F(ShortDeadline, AReadingHandledPastTheDeadlineStillGetsItsReply) {
    settings.set(Setting::ID, "T1");
    plotAndSave = [this] { gate.pass(); };
    RawClient client(port());
    client.send(readingRequest("id=T1&leftaxis=7&rightaxis=3333"));
    ASSERT_TRUE(gate.waitForArrivals(1, 10s));
    // Twice the deadline passes while the reading is being handled.
    EXPECT_FALSE(client.closedWithoutReply(600ms));
    gate.open();
    auto reply = client.receive();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, expectedReply("7", "3333"));
}

// --- The worker limit --------------------------------------------------------

// A server of its own whose handler waits at the gate, so that the test
// decides when each request is done.
class HeldWorkers : public ::testing::Test {
protected:
    void start(ServerLimits limits) {
        limits.backlog = burstBacklog;
        server = std::make_unique<HttpServer>(
            [this](const HttpRequest& request, HttpResponse& response) {
                gate.pass();
                response.body = request.Target;
            },
            limits);
        auto failure = server->start({"127.0.0.1", 0});
        ASSERT_FALSE(failure) << *failure;
    }

    std::vector<std::unique_ptr<RawClient>> sendRequests(int count) {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<RawClient>(server->port()));
            clients.back()->send("GET /r" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
        }
        return clients;
    }

    void TearDown() override {
        gate.open();
        if (server) {
            EXPECT_TRUE(server->stop());
        }
    }

    Gate gate;
    std::unique_ptr<HttpServer> server;
};

TEST_F(HeldWorkers, RequestsBeyondTheWorkerLimitWaitAndAreAllAnswered) {
    ServerLimits limits;
    limits.maxWorkers = 4;
    start(limits);
    auto clients = sendRequests(10);

    ASSERT_TRUE(gate.waitForArrivals(4, 10s));
    // All ten requests are in by now; none past the fourth may start.
    EXPECT_FALSE(gate.waitForArrivals(5, 300ms));
    EXPECT_EQ(gate.mostInside(), 4);

    gate.open();
    for (std::size_t i = 0; i < clients.size(); ++i) {
        auto reply = clients[i]->receive();
        EXPECT_EQ(reply.status, 200) << i;
        EXPECT_EQ(reply.body, "/r" + std::to_string(i)) << i;
    }
    EXPECT_EQ(gate.arrived(), 10);
    EXPECT_LE(gate.mostInside(), 4);
}

TEST_F(HeldWorkers, StopWaitsForWorkersThatFinishOneAfterAnother) {
    constexpr int count = 30;
    ServerLimits limits;
    limits.stopStep = 250ms;
    limits.stopWait = 2s;
    start(limits);
    auto clients = sendRequests(count);
    ASSERT_TRUE(gate.waitForArrivals(count, 10s));

    // The workers end one by one, a few milliseconds apart, while stop
    // waits; together they take far less than the stop's bound.
    std::thread releaser([&] {
        // Stop closes every connection before it waits for the workers.
        (void)clients.front()->closedWithoutReply(10s);
        for (int i = 0; i < count; ++i) {
            gate.allow(1);
            if (!gate.waitForLeavers(i + 1, 10s)) break;
            std::this_thread::sleep_for(2ms);
        }
    });
    auto started = Clock::now();
    bool stopped = server->stop();
    auto took = Clock::now() - started;
    releaser.join();
    EXPECT_TRUE(stopped);
    EXPECT_LT(took, limits.stopWait);
    if (!stopped) {
        EXPECT_TRUE(server->stop());
    }
}

// --- Running out of descriptors ----------------------------------------------

// The soft limit on descriptors that leaves exactly `free` numbers unused
// below it. The limit bounds the numbers handed out, not how many are open,
// so descriptors already open below it count against it.
rlim_t limitLeaving(int free) {
    std::vector<int> open;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        int own = ::dirfd(dir);  // listed too, but free again once closed
        while (const dirent* entry = ::readdir(dir)) {
            int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd != own) open.push_back(fd);
        }
        ::closedir(dir);
    }
    std::sort(open.begin(), open.end());
    int limit = 0, below = 0;
    while (limit - below < free) {
        ++limit;
        below = static_cast<int>(std::lower_bound(open.begin(), open.end(), limit) - open.begin());
    }
    return static_cast<rlim_t>(limit);
}

// Lowers the soft limit on open descriptors and puts it back when it goes.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft) {
        ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { restore(); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    [[nodiscard]] bool lowered() const { return ok_; }
    void restore() {
        if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
        ok_ = false;
    }

private:
    rlimit saved_{};
    bool ok_ = false;
};

// A socket made while descriptors are still free and connected once they have
// run out, so that its connection waits on the server's accept.
class LateClient {
public:
    LateClient() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~LateClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    LateClient(const LateClient&) = delete;
    LateClient& operator=(const LateClient&) = delete;

    [[nodiscard]] bool connect(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd_ >= 0 &&
               ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Reads until the server closes or the time runs out.
    [[nodiscard]] RawReply receive(std::chrono::milliseconds timeout) {
        std::string raw;
        auto deadline = Clock::now() + timeout;
        char buffer[4096];
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            raw.append(buffer, static_cast<std::size_t>(n));
        }
        return parseReply(std::move(raw));
    }

private:
    int fd_;
};

std::chrono::nanoseconds processCpuTime() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

class OutOfDescriptors : public IntakeFixture {
protected:
    // The connection made after the descriptors ran out must find room in
    // the listen queue, whatever the fillers left there unaccepted.
    OutOfDescriptors() { limits.backlog = burstBacklog; }
};

TEST_F(OutOfDescriptors, TheServerGoesOnAcceptingOnceDescriptorsAreFreeAgain) {
    settings.set(Setting::ID, "T1");
    std::vector<std::unique_ptr<RawClient>> fillers;
    LateClient late;
    {
        DescriptorLimit limit(limitLeaving(16));
        ASSERT_TRUE(limit.lowered());
        for (;;) {
            auto client = std::make_unique<RawClient>(port());
            if (!client->connected()) break;
            fillers.push_back(std::move(client));
            ASSERT_LT(fillers.size(), 100u) << "the lowered limit did not hold";
        }
        ASSERT_TRUE(late.connect(port()));
        late.send(readingRequest("id=T1&leftaxis=5.5&rightaxis=3100"));
        // No descriptor is left for the server to accept this connection, and
        // while it waits for one it must not spin on the failing accept.
        auto cpuBefore = processCpuTime();
        EXPECT_EQ(late.receive(300ms).raw, "");
        EXPECT_LT(processCpuTime() - cpuBefore, 100ms);
    }
    fillers.clear();

    auto reply = late.receive(5000ms);
    EXPECT_EQ(reply.body, expectedReply("5.5", "3100"));
    auto started = Clock::now();
    auto next = get(port(), "/?id=T1&leftaxis=6.5&rightaxis=3200");
    EXPECT_EQ(next.body, expectedReply("6.5", "3200"));
    EXPECT_LT(Clock::now() - started, 3s);
}

// --- What the network may take --------------------------------------------

// Descriptors the process has open now.
int openDescriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(dir);
    }
    return count - 1;  // the listing's own
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool underSanitizer = true;
#else
constexpr bool underSanitizer = false;
#endif

// A "Vm..." line of /proc/self/status, in bytes.
std::size_t memoryFigure(std::string_view name) {
    std::string status = readFile("/proc/self/status");
    auto at = status.find(std::string(name) + ":");
    if (at == std::string::npos) return 0;
    return std::strtoull(status.c_str() + at + name.size() + 1, nullptr, 10) * 1024;
}

class CappedConnections : public IntakeFixture {
protected:
    CappedConnections() {
        limits.backlog = burstBacklog;
        limits.maxConnections = 8;
    }
};

TEST_F(CappedConnections, ANewConnectionClosesTheOneThatWaitedLongest) {
    settings.set(Setting::ID, "T1");
    auto idle = openIdleConnections(port(), 20);
    ASSERT_EQ(idle.size(), 20u);
    // Connections are accepted in the order they were made, so the twelve
    // oldest had to make room for the eight newest.
    for (std::size_t i = 0; i < 12; ++i) EXPECT_TRUE(idle[i]->closedWithoutReply(5s)) << i;
    for (std::size_t i = 12; i < 20; ++i) EXPECT_FALSE(idle[i]->closedWithoutReply(50ms)) << i;

    auto reading = get(port(), "/?id=T1&leftaxis=8.5&rightaxis=3300");
    EXPECT_EQ(reading.body, expectedReply("8.5", "3300"));
    EXPECT_TRUE(idle[12]->closedWithoutReply(5s));
    // The ones left are whole connections still: the newest finishes its
    // request and gets its reply.
    EXPECT_FALSE(idle[13]->closedWithoutReply(50ms));
    idle[19]->send(readingRequest("id=T1&leftaxis=9.5&rightaxis=3400"));
    EXPECT_EQ(idle[19]->receive().body, expectedReply("9.5", "3400"));
}

TEST_F(HeldWorkers, ANewConnectionIsRefusedWhileEveryOpenOneIsBeingHandled) {
    ServerLimits limits;
    limits.maxWorkers = 4;
    limits.maxConnections = 4;
    start(limits);
    auto clients = sendRequests(4);
    ASSERT_TRUE(gate.waitForArrivals(4, 10s));

    RawClient refused(server->port());
    refused.send("GET /refused HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(refused.closedWithoutReply(5s));
    EXPECT_EQ(gate.arrived(), 4);

    gate.open();
    for (std::size_t i = 0; i < clients.size(); ++i)
        EXPECT_EQ(clients[i]->receive().body, "/r" + std::to_string(i)) << i;
    auto later = exchange(server->port(), "GET /later HTTP/1.1\r\n\r\n");
    EXPECT_EQ(later.status, 200);
    EXPECT_EQ(later.body, "/later");
}

// Many clients that never finish their requests, with the soft descriptor
// limit set to a known value before the server starts; the clients' own
// descriptors count against the same limit, since they live in this process.
struct ManyClients {
    const char* name;
    rlim_t softLimit;
    int clients;
    int expectedCap;
};

void PrintTo(const ManyClients& c, std::ostream* out) {
    *out << c.name;
}

class ManyClientsTest : public IntakeFixture, public ::testing::WithParamInterface<ManyClients> {
protected:
    ManyClientsTest() { limits.backlog = burstBacklog; }

    void SetUp() override {
        rlimit now{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
        if (now.rlim_max != RLIM_INFINITY && now.rlim_max < GetParam().softLimit)
            GTEST_SKIP() << "the hard descriptor limit " << now.rlim_max << " is below "
                         << GetParam().softLimit;
        limit.emplace(GetParam().softLimit);
        ASSERT_TRUE(limit->lowered());
        IntakeFixture::SetUp();
    }

    void TearDown() override {
        IntakeFixture::TearDown();
        limit.reset();
    }

    std::optional<DescriptorLimit> limit;
};

TEST_P(ManyClientsTest, AReadingIsAnsweredAndTheServerKeepsWithinItsShareOfDescriptors) {
    const auto& c = GetParam();
    settings.set(Setting::ID, "T1");
    EXPECT_EQ(server->connectionCap(), c.expectedCap);
    const int before = openDescriptors();

    auto clients = openIdleConnections(port(), c.clients);
    ASSERT_EQ(clients.size(), static_cast<std::size_t>(c.clients));
    // The slow half keeps sending a byte now and then, as a client on a bad
    // link does, while the other half sits idle.
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done) {
            for (std::size_t i = 1; i < clients.size(); i += 2) clients[i]->send("x");
            std::this_thread::sleep_for(100ms);
        }
    });

    auto started = Clock::now();
    auto reply = get(port(), "/?id=T1&leftaxis=12.5&rightaxis=3600");
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, expectedReply("12.5", "3600"));
    std::cout << "reading answered in " << took.count() << " ms beside " << c.clients
              << " clients\n";

    // Every client was accepted before the reading, so the server has all it
    // will take of them; without a cap it would hold one for each.
    const int serverSide = openDescriptors() - before - c.clients;
    EXPECT_LE(serverSide, c.expectedCap);
    done = true;
    trickle.join();
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ManyClientsTest,
    ::testing::Values(ManyClients{"ThreeHundredUnderALimitOf512", 512, 300, 128},
                      ManyClients{"SixHundredUnderALimitOf1024", 1024, 600, 256},
                      ManyClients{"AThousandUnderALimitOf2048", 2048, 1000, 512}),
    [](const ::testing::TestParamInfo<ManyClients>& test) { return std::string(test.param.name); });

class LargeBodies : public IntakeFixture {
protected:
    LargeBodies() { limits.backlog = burstBacklog; }
};

TEST_F(LargeBodies, ThreeHundredLargeBodiesStayWithinTheBufferBound) {
    constexpr int count = 300;
    settings.set(Setting::ID, "T1");
    const std::size_t bound = count * limits.smallRequest + limits.maxBufferedBytes;
    const std::size_t residentBefore = memoryFigure("VmRSS");
    // Starts the peak afresh, so that VmHWM below is this test's.
    {
        std::FILE* clear = std::fopen("/proc/self/clear_refs", "w");
        ASSERT_NE(clear, nullptr);
        std::fputs("5", clear);
        std::fclose(clear);
    }

    // Each announces a body of 64 KiB, the largest taken, and stops just
    // short of its end.
    constexpr std::size_t bodySize = 64 << 10;
    const std::string head =
        "POST /form.htm HTTP/1.1\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n";
    const std::string body(bodySize - 100, 'b');
    std::atomic<bool> done{false};
    std::atomic<std::size_t> mostBuffered{0};
    std::thread watch([&] {
        while (!done) {
            auto now = server->bufferedBytes();
            if (now > mostBuffered) mostBuffered = now;
            std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<RawClient>(port()));
        ASSERT_TRUE(clients.back()->connected());
        clients.back()->send(head);
        clients.back()->send(body);
    }
    // Those that found no room have been closed by now.
    int closed = 0;
    for (auto& client : clients) closed += client->closedWithoutReply(20ms) ? 1 : 0;

    // A reading and a small form post still get through.
    auto reading = get(port(), "/?id=T1&leftaxis=14.5&rightaxis=3700");
    EXPECT_EQ(reading.body, expectedReply("14.5", "3700"));
    auto form = exchange(
        port(), "POST /form.htm HTTP/1.1\r\nContent-Length: 2048\r\n\r\n" + std::string(2048, 'f'));
    EXPECT_EQ(form.status, 404);
    done = true;
    watch.join();

    const std::size_t peak = memoryFigure("VmHWM");
    std::cout << closed << " of " << count << " closed; at most " << mostBuffered.load() / 1024
              << " KiB held for requests (bound " << bound / 1024 << " KiB); resident peak "
              << (peak - std::min(peak, residentBefore)) / 1024 << " KiB above the start\n";
    EXPECT_GT(closed, 0);
    EXPECT_LE(mostBuffered.load(), bound);
    // Twice the bound leaves room for what the allocator keeps besides;
    // without the bound the bodies alone would take far more. A sanitizer's
    // allocator holds freed memory back, so there the figure says nothing.
    if (!underSanitizer) {
        EXPECT_LT(peak - std::min(peak, residentBefore), 2 * bound);
    }

    // A body larger than the limit is refused from its head.
    RawClient tooLarge(port());
    tooLarge.send("POST /form.htm HTTP/1.1\r\nContent-Length: " +
                  std::to_string(limits.request.maxBody + 1) + "\r\n\r\n");
    EXPECT_TRUE(tooLarge.closedWithoutReply(5s));
}

}  // namespace
}  // namespace corvalis::test
