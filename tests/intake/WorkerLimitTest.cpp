// The worker limit, and stop while workers finish.

#include "ConcurrencySupport.h"
#include "support/Poll.h"

namespace corvalis::test {
namespace {

using namespace std::chrono_literals;

// --- The worker limit --------------------------------------------------------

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
    const std::uint16_t port = server->port();
    std::thread releaser([&] {
        // Stop refuses new connections before it waits for the workers.
        (void)waitFor([port] { return !RawClient(port).connected(); }, 10s);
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
    // What the workers were handling is answered, also while the server stops.
    for (std::size_t i = 0; i < clients.size(); ++i)
        EXPECT_EQ(clients[i]->receive(1s).status, 200) << i;
}

// A stop takes no request after it began: new connections are refused, a
// request not yet sent whole and one still waiting for a worker are closed
// unhandled. The requests being handled are answered before the end.
TEST_F(HeldWorkers, AStopAnswersWhatWasTakenAndTakesNothingMore) {
    ServerLimits limits;
    limits.maxWorkers = 2;
    start(limits);
    auto handled = sendRequests(3);
    ASSERT_TRUE(gate.waitForArrivals(2, 10s));
    RawClient halfSent(server->port());
    halfSent.send("GET /half HTTP/1.1\r\n");

    const std::uint16_t port = server->port();
    std::thread stopper([&] { EXPECT_TRUE(server->stop()); });
    EXPECT_TRUE(waitFor([port] { return !RawClient(port).connected(); }, 10s));
    EXPECT_TRUE(halfSent.closedWithoutReply());
    EXPECT_TRUE(handled[2]->closedWithoutReply());
    gate.open();
    stopper.join();
    for (std::size_t i = 0; i < 2; ++i) {
        auto reply = handled[i]->receive();
        EXPECT_EQ(reply.status, 200) << i;
        EXPECT_EQ(reply.body, "/r" + std::to_string(i)) << i;
    }
    EXPECT_EQ(gate.arrived(), 2);
}

}  // namespace
}  // namespace corvalis::test
