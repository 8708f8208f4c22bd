#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvalis::test {

// A reply as read off the wire.
struct RawReply {
    std::string raw;  // every byte received
    int status = 0;   // 0 when nothing came
    std::string reason;
    std::map<std::string, std::string> headers;  // names lower case
    std::string body;                            // a chunked one decoded
    // False for a chunked body cut off before its last chunk.
    bool complete = true;
};

// A plain TCP client on 127.0.0.1, independent of the server's own code.
class RawClient {
public:
    explicit RawClient(std::uint16_t port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    [[nodiscard]] bool connected() const { return fd_ >= 0; }
    void send(std::string_view bytes);
    // Reads until the server closes or the time runs out.
    [[nodiscard]] RawReply receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the server closed without sending anything.
    [[nodiscard]] bool closedWithoutReply(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    int fd_ = -1;
};

// Sends one request and returns the reply.
[[nodiscard]] RawReply exchange(std::uint16_t port, std::string_view request);
// A GET of target with HTTP/1.1 and a Host header.
[[nodiscard]] RawReply get(std::uint16_t port, std::string_view target,
                           std::string_view method = "GET");

[[nodiscard]] RawReply parseReply(std::string raw);

// A client that sends request and reads nothing yet: its receive buffer is
// kept small, so that the reply waits in the server rather than in this
// process's kernel buffers. The socket, which the caller closes; -1 when it
// could not connect or send.
[[nodiscard]] int askWithoutReading(std::uint16_t port, std::string_view request);

// A socket listening on 127.0.0.1 on a port the host picked; port 0 when it
// could not be had. Nothing is accepted unless the test does so itself.
class LoopbackListener {
public:
    explicit LoopbackListener(int backlog = 4);
    ~LoopbackListener() { close(); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // The next connection's socket, which the caller closes; -1 when none
    // came within timeout.
    [[nodiscard]] int accept(std::chrono::milliseconds timeout) const;
    void close();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port no one holds for the moment, on any address, from just below the
// range the host hands out by itself (so that no socket bound to port 0 or
// client connection elsewhere is given it meanwhile); never the same twice
// in one process.
[[nodiscard]] std::uint16_t freePort();

// A TCP socket bound to 127.0.0.1:port (0 for any free port), or -1.
[[nodiscard]] int boundSocket(std::uint16_t port);

}  // namespace corvalis::test
