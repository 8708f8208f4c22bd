#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "intake/HttpMessage.h"
#include "intake/RequestParser.h"

namespace corvalis {

// The server's one binding, made anew at each start.
struct ServerBinding {
    std::string ip;
    int port = 0;
};

struct ServerLimits {
    // A connection that has not delivered its whole request by then is closed.
    std::chrono::milliseconds requestDeadline{10000};
    // A reply that makes no progress for this long is abandoned.
    std::chrono::milliseconds writeDeadline{30000};
    // Requests handled at once; further complete requests wait for a worker.
    int maxWorkers = 128;
    RequestLimits request;
    int backlog = 15;
    std::chrono::milliseconds stopStep{250};
    std::chrono::milliseconds stopWait{5000};
};

// The HTTP server: one listening socket, requests read asynchronously with a
// deadline on one I/O thread, each complete request handled on a worker
// thread of its own, one request per connection, "Connection: close".
class HttpServer {
public:
    using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

    explicit HttpServer(Handler handler, ServerLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Opens the listening socket and starts accepting. Returns the failure's
    // message when it cannot.
    [[nodiscard]] std::optional<std::string> start(const ServerBinding& binding);

    // Stops accepting, closes the listening socket and every connection, then
    // waits for the workers. False when they outlast the wait: the server no
    // longer accepts but counts as running, and stop may be called again.
    [[nodiscard]] bool stop();

    [[nodiscard]] bool running() const { return run_ != nullptr; }
    // The port actually bound, which differs from the binding's for port 0.
    [[nodiscard]] std::uint16_t port() const;

    struct Run;

private:
    Handler handler_;
    ServerLimits limits_;
    std::shared_ptr<Run> run_;
};

}  // namespace corvalis
