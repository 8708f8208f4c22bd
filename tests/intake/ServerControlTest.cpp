/*
 * Drives the server's start and stop through one call, toggle, which starts a stopped server and
 * stops a listening one. The tests compare what the display was told with what a real client finds
 * at the port, so that the shown state and the real one are checked together. Failed starts must
 * leave the control stopped and able to start later. The last test holds a request inside its
 * handler with a gate, to see a stop that runs out of time and then one that succeeds.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "intake/ServerControl.h"
#include "support/RawClient.h"
#include "support/RecordingDisplay.h"

namespace corvalis::test {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

constexpr const char* portInUse = "Could not bind socket. Address and port are already in use.";

// Leaves the response as it was made, which the server sends with status 200.
void ignoreRequest(const HttpRequest&, HttpResponse&) {}

ServerStartFields onLoopback(std::string portText) {
    return {std::move(portText), true, "127.0.0.1"};
}

TEST(ServerControl, StartShowsTheBindingAndStopClosesThePort) {
    // The listener is a temporary, gone at the end of this statement, and so leaves its port free
    // to bind. A real number is needed because the status shows the port as typed.
    std::uint16_t free = LoopbackListener(1).port();
    ASSERT_NE(free, 0);
    const std::string portText = std::to_string(free);
    RecordingDisplay display;
    ServerControl control(ignoreRequest, display);

    control.toggle(onLoopback(portText));
    ASSERT_TRUE(control.listening());
    EXPECT_EQ(control.port(), free);
    EXPECT_THAT(
        display.calls(),
        UnorderedElementsAre(Pair("serverStatus", "  Server Listening on 127.0.0.1:" + portText),
                             Pair("listening", "true")));
    EXPECT_EQ(get(free, "/").status, 200);

    display.clear();
    // The same call with the same fields now stops the server, since it is listening.
    control.toggle(onLoopback(portText));
    EXPECT_FALSE(control.listening());
    EXPECT_THAT(display.calls(), UnorderedElementsAre(Pair("serverStatus", "Server Stopped"),
                                                      Pair("listening", "false")));
    EXPECT_FALSE(RawClient(free).connected());
}

TEST(ServerControl, WithoutUseThisIPItListensOnEveryInterface) {
    RecordingDisplay display;
    ServerControl control(ignoreRequest, display);
    // The typed address is not this host's, so using it would fail the start.
    control.toggle({"0", false, "192.0.2.1"});
    ASSERT_TRUE(control.listening());
    // The typed 0 is shown, not the port the system chose; port() gives that one.
    EXPECT_EQ(display.last("serverStatus"), "  Server Listening on 0.0.0.0:0");
    EXPECT_EQ(get(control.port(), "/").status, 200);
    EXPECT_TRUE(control.shutDown());
}

TEST(ServerControl, PortTextThatIsNoIntegerChangesNothing) {
    RecordingDisplay display;
    ServerControl control(ignoreRequest, display);
    control.toggle(onLoopback("abc"));
    EXPECT_FALSE(control.listening());
    // The port text is checked before anything else is shown: there is no "message" and no
    // "listening" call.
    EXPECT_THAT(display.calls(), ElementsAre(Pair("error", "'abc' is not a valid integer value")));
}

TEST(ServerControl, FailedStartShowsTheMessageAndStaysStopped) {
    LoopbackListener taken(1);
    ASSERT_NE(taken.port(), 0);
    const std::string takenPort = std::to_string(taken.port());
    struct Case {
        ServerStartFields fields;
        std::string message;  // empty: any message
    };
    // The address has to be a plain IPv4 one of this host. A host name, a number past 255, a
    // trailing blank, an IPv6 address and an empty text each fail the start.
    const Case cases[] = {
        {onLoopback(takenPort), portInUse},
        // Only bound, never sent to: a documentation address no host owns.
        {{"0", true, "192.0.2.1"}, "Cannot assign requested address"},
        {{"0", true, "localhost"}, ""},
        {{"0", true, "256.1.1.1"}, ""},
        {{"0", true, "127.0.0.1 "}, ""},
        {{"0", true, "::1"}, ""},
        {{"0", true, ""}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.fields.ipText + "':" + c.fields.portText);
        RecordingDisplay display;
        ServerControl control(ignoreRequest, display);
        control.toggle(c.fields);
        EXPECT_FALSE(control.listening());
        auto calls = display.calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].first, "message");
        if (c.message.empty())
            EXPECT_FALSE(calls[0].second.empty());
        else
            EXPECT_EQ(calls[0].second, c.message);
        EXPECT_THAT(calls[1], Pair("listening", "false"));
    }

    // Once the port is free the next click starts.
    RecordingDisplay display;
    ServerControl control(ignoreRequest, display);
    // The failed start does not count as listening, so the second toggle below on the same control
    // is a start and not a stop.
    control.toggle(onLoopback(takenPort));
    ASSERT_EQ(display.last("message"), portInUse);
    taken.close();
    control.toggle(onLoopback(takenPort));
    EXPECT_TRUE(control.listening());
    EXPECT_TRUE(control.shutDown());
}

// Holds a request's processing until the test lets it go.
class Gate {
public:
    // Waiting releases the mutex, so the test can get in to look or to open. A gate that is
    // already open lets the caller straight through.
    void hold() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    bool waitEntered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_; });
    }
    // Both waits share one condition variable, so each change wakes all waiters, and their
    // predicates sort out whom it concerns. Once open, the gate stays open.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

TEST(ServerControl, StopThatOutlastsTheWaitKeepsTheServerCountedAsListening) {
    // The handler owns the gate too: its worker outlives the first stop.
    auto gate = std::make_shared<Gate>();
    ServerLimits limits;
    limits.stopStep = std::chrono::milliseconds(50);
    // Short enough for the first stop to give up soon while the gate is still shut.
    limits.stopWait = std::chrono::milliseconds(500);
    RecordingDisplay display;
    ServerControl control([gate](const HttpRequest&, HttpResponse&) { gate->hold(); }, display,
                          limits);
    // Declared after the control and therefore destroyed before it: when an ASSERT leaves the test
    // early, the held worker is let go before the control is torn down.
    struct OpenOnExit {
        std::shared_ptr<Gate> gate;
        ~OpenOnExit() { gate->open(); }
    } openOnExit{gate};

    control.toggle(onLoopback("0"));
    ASSERT_TRUE(control.listening());
    const std::uint16_t port = control.port();
    RawClient reader(port);
    reader.send("GET /?id=T1&leftaxis=21.5 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The worker must be inside the handler before the stop, or there might be nothing to wait
    // for.
    ASSERT_TRUE(gate->waitEntered());

    display.clear();
    control.toggle(onLoopback("0"));
    EXPECT_THAT(display.calls(), ElementsAre(Pair("error", "Terminate Thread Timeout")));
    // Still counted as listening although the port is closed, so the next toggle tries the stop
    // again and does not start.
    EXPECT_TRUE(control.listening());
    EXPECT_FALSE(RawClient(port).connected());
    // The reading's connection went with the stop; its reply is lost.
    EXPECT_TRUE(reader.closedWithoutReply());

    gate->open();
    display.clear();
    control.toggle(onLoopback("0"));
    EXPECT_FALSE(control.listening());
    EXPECT_THAT(display.calls(), UnorderedElementsAre(Pair("serverStatus", "Server Stopped"),
                                                      Pair("listening", "false")));
}

}  // namespace
}  // namespace corvalis::test
