// Idle connections and the request deadline.

#include "ConcurrencySupport.h"

namespace corvalis::test {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace corvalis::test
