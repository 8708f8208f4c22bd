// The worker limit, and stop while workers finish.

#include "ConcurrencySupport.h"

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

}  // namespace
}  // namespace corvalis::test
