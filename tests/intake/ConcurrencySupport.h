#pragma once

// What the intake's concurrency tests share: a gate that holds handlers,
// the requests and replies of a reading, idle connections, a server whose
// workers wait at the gate, and a lowered descriptor limit.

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

using Clock = std::chrono::steady_clock;

// Tests that open many connections in a burst from one thread can outrun the
// accept loop's wake-up; a full listen queue makes the kernel drop the SYN and
// the client try again a second later. A deeper queue keeps that kernel delay
// out of the timings.
inline constexpr int burstBacklog = 512;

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

inline std::string readingRequest(std::string_view query) {
    std::string request = "GET /?";
    request += query;
    request += " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    return request;
}

inline std::string expectedReply(std::string_view left, std::string_view right) {
    std::string body = "\"ESP8266 Corvalis\" received: T1,  ";
    body += left;
    body += ",   ";
    body += right;
    return body;
}

inline std::vector<std::unique_ptr<RawClient>> openIdleConnections(std::uint16_t port, int count) {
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

}  // namespace corvalis::test
