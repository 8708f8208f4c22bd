#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvalis::test {

// A small HTTP receiver on 127.0.0.1, on a free port, that records every
// request it reads to the end of its body. It answers each with 200, or,
// when made silent, never answers and keeps the connection open until it is
// destroyed: a push service that hangs.
class WebhookTestServer {
public:
    enum class Answer { ok, never };
    explicit WebhookTestServer(Answer answer = Answer::ok);
    ~WebhookTestServer();
    WebhookTestServer(const WebhookTestServer&) = delete;
    WebhookTestServer& operator=(const WebhookTestServer&) = delete;

    // 0 when it could not listen.
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string url(const std::string& path = "/alerts") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    struct Request {
        std::string method;
        std::string target;
        // Names in lower case, values as received, each header's last.
        std::map<std::string, std::string> headers;
        std::string body;
    };
    [[nodiscard]] std::vector<Request> requests() const;
    // Waits, bounded, until count requests have come.
    [[nodiscard]] bool waitForRequests(std::size_t count,
                                       std::chrono::milliseconds bound = std::chrono::seconds(10));

private:
    void serve();
    void take(int connection);

    Answer answer_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::vector<int> held_;  // connections left unanswered
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace corvalis::test
