// What the network may take: capped connections, many clients, large bodies.

#include "ConcurrencySupport.h"
#include "support/Poll.h"

namespace corvalis::test {
namespace {

using namespace std::chrono_literals;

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

namespace corvalis::test {
namespace {

std::string readToTheEnd(int fd) {
    std::string reply;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return reply;
}

// Replies of a MiB each to clients that do not read: what they hold stays
// within each one's small share and the allowance; those that find no room
// are told so with 503, and a small reply still goes out at once.
TEST(ReplyBound, WaitingRepliesHoldNoMoreThanTheBound) {
    ServerLimits limits;
    limits.backlog = burstBacklog;
    limits.maxReplyBytes = 4 << 20;
    const std::string large(1 << 20, 'x');
    HttpServer server(
        [&large](const HttpRequest& request, HttpResponse& response) {
            response.body = request.Document == "/large" ? large : "small";
        },
        limits);
    ASSERT_FALSE(server.start({"127.0.0.1", 0}));
    constexpr int count = 40;
    std::vector<int> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(askWithoutReading(server.port(), "GET /large HTTP/1.1\r\n\r\n"));
        ASSERT_GE(clients.back(), 0);
    }
    const std::size_t bound = count * limits.smallReply + limits.maxReplyBytes;
    ASSERT_TRUE(waitFor([&] { return server.replyBytes() >= limits.maxReplyBytes; }, 5s))
        << server.replyBytes();
    EXPECT_EQ(get(server.port(), "/small").body, "small");
    EXPECT_LE(server.replyBytes(), bound);

    int whole = 0, refused = 0;
    for (int fd : clients) {
        const RawReply reply = parseReply(readToTheEnd(fd));
        if (reply.status == 200 && reply.body == large) ++whole;
        if (reply.status == 503) ++refused;
    }
    std::cout << whole << " whole replies, " << refused << " refused with 503\n";
    EXPECT_EQ(whole + refused, count);
    EXPECT_GE(whole, 3);
    EXPECT_LE(whole, 5);
    EXPECT_TRUE(server.stop());
}

}  // namespace
}  // namespace corvalis::test
