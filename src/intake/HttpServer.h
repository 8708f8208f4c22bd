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
    // Connections open at once, 0 for a share of the descriptor limit taken at
    // each start (see connectionCapFor). A new connection beyond it closes
    // the one that has waited longest without a worker, or is itself closed
    // when every open one is being handled.
    int maxConnections = 0;
    // What one connection may hold of its request (read buffer included)
    // without drawing on the shared allowance below; a reading fits easily.
    std::size_t smallRequest = 16 << 10;
    // What all connections together may hold beyond their small share. A
    // connection that would need more than is left is closed without reply.
    std::size_t maxBufferedBytes = 4 << 20;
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
    // The cap on open connections of the current start, 0 when stopped.
    [[nodiscard]] int connectionCap() const;
    // Bytes held now for requests not yet answered, read buffers included.
    [[nodiscard]] std::size_t bufferedBytes() const;

    // The connection cap for a soft descriptor limit: each connection may
    // hold a served file's descriptor too, and the rest of the program needs
    // its own, so connections get a quarter of the limit, at most 512.
    [[nodiscard]] static int connectionCapFor(std::uint64_t softLimit);

    struct Run;

private:
    Handler handler_;
    ServerLimits limits_;
    std::shared_ptr<Run> run_;
};

}  // namespace corvalis
