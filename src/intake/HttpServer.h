#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/Failure.h"
#include "intake/HttpMessage.h"
#include "intake/RequestParser.h"
#include "intake/ServerLimits.h"

namespace corvalis {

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
    [[nodiscard]] MaybeFailure start(const ServerBinding& binding);

    // Closes the listening socket, so that new connections are refused, and
    // takes no further request: connections still sending theirs are
    // closed, and requests still waiting for a worker are dropped. Requests
    // being handled go on and are answered. Returns once that is done.
    void stopAccepting();

    // Stops accepting, then waits for the workers and sends their replies,
    // then closes every connection. So a request is either answered or was
    // never handled. False when the workers outlast the wait: the server no
    // longer accepts but counts as running, and stop may be called again.
    [[nodiscard]] bool stop();

    [[nodiscard]] bool running() const { return run_ != nullptr; }
    // The port actually bound, which differs from the binding's for port 0.
    [[nodiscard]] std::uint16_t port() const;
    // The cap on open connections of the current start, 0 when stopped.
    [[nodiscard]] int connectionCap() const;
    // Bytes held now for requests not yet answered, read buffers included.
    [[nodiscard]] std::size_t bufferedBytes() const;
    // Bytes held now by replies waiting to be sent, not counting bytes
    // shared with others (HttpResponse::sharedPieces).
    [[nodiscard]] std::size_t replyBytes() const;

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
