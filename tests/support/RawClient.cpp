#include "support/RawClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

namespace corvalis::test {

namespace {

sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

int askWithoutReading(std::uint16_t port, std::string_view request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before connect, because TCP settles the window scaling it offers while connecting. A
    // request the single send takes only in part counts as a failure, so requests here should be
    // short.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const sockaddr_in address = loopbackAddress(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A failed connect leaves fd_ at -1. The other methods check for that: send then does nothing and
// receive returns a reply with status 0.
RawClient::RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in address = loopbackAddress(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

void RawClient::send(std::string_view bytes) {
    // send may take only part of the bytes, so the rest goes round again. MSG_NOSIGNAL turns a
    // closed connection into an error instead of a SIGPIPE that would end the test process. The
    // error is not reported, and what the server answered before closing can still be read by
    // receive.
    while (fd_ >= 0 && !bytes.empty()) {
        auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

RawReply RawClient::receive(std::chrono::milliseconds timeout) {
    std::string raw;
    // One deadline for the whole reply: a server that trickles bytes cannot extend the wait with
    // each of them.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (fd_ >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Also keeps a negative number from poll, which would take it as a wait without end.
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        auto n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    return parseReply(std::move(raw));
}

// A reset counts as closed, just like an orderly end; silence until the timeout does not. If the
// server did send something, its first byte is consumed here and missing from a later receive.
bool RawClient::closedWithoutReply(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
}

RawReply exchange(std::uint16_t port, std::string_view request) {
    RawClient client(port);
    client.send(request);
    return client.receive();
}

// The request does not ask for the connection to be closed, so the answer is returned once the
// server closes it or receive's default time has passed.
RawReply get(std::uint16_t port, std::string_view target, std::string_view method) {
    std::string request(method);
    request += " ";
    request += target;
    request += " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    return exchange(port, request);
}

// Binds to port 0 and lets getsockname write the port the host chose back into address. If any
// step fails, port_ stays 0.
LoopbackListener::LoopbackListener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(0);
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, raw, length) == 0 && ::listen(fd_, backlog) == 0 &&
        ::getsockname(fd_, raw, &length) == 0)
        port_ = ntohs(address.sin_port);
}

int LoopbackListener::accept(std::chrono::milliseconds timeout) const {
    pollfd ready{fd_, POLLIN, 0};
    if (fd_ < 0 || ::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

// Resetting fd_ makes a second call harmless; the destructor calls this again after a test has
// closed the listener itself.
void LoopbackListener::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

// Binds a socket to port on any address (0: one the host picks) and closes
// it again; the port it had, or 0 when the port was taken.
std::uint16_t bindAndRelease(std::uint16_t port) {
    // The socket never listens or connects, so no connection lingers on the port once it is
    // closed.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    socklen_t length = sizeof address;
    std::uint16_t bound = 0;
    if (::bind(fd, raw, length) == 0 && ::getsockname(fd, raw, &length) == 0)
        bound = ntohs(address.sin_port);
    ::close(fd);
    return bound;
}

}  // namespace

std::uint16_t freePort() {
    // The host hands out the ports of its own range to every socket bound
    // to port 0 and to every outgoing connection: a test server of another
    // test, or one of its clients, could be given such a port between this
    // answer and the bind it is meant for, and the test would then talk to
    // someone else's server. So the port comes from just below that range,
    // which only tests that asked here use, and is not given twice by one
    // process.
    int lowest = 32768;
    // Both defaults stand when the file cannot be opened, since a failed stream leaves its targets
    // untouched.
    int highest = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lowest >> highest;
    // With lowest at 32768 the candidates are 20768 to 32767. The floor of 1024 keeps out the
    // ports that usually need privileges.
    const int from = std::max(lowest - 12000, 1024);
    static std::mutex givenMutex;
    static std::set<std::uint16_t> given;
    static std::mt19937 pick{std::random_device{}()};
    // Guards given and pick, which all threads of the process share, and makes the check and the
    // insert one step.
    std::lock_guard lock(givenMutex);
    if (lowest - from >= 1000) {
        std::uniform_int_distribution<int> below(from, lowest - 1);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const auto port = static_cast<std::uint16_t>(below(pick));
            // A port that was handed out earlier or is held by someone costs one attempt. After
            // 200 of them the host's choice at the end is used.
            if (!given.contains(port) && bindAndRelease(port) == port) {
                given.insert(port);
                return port;
            }
        }
    }
    // No room below the range: any port the host picks.
    return bindAndRelease(0);
}

RawReply parseReply(std::string raw) {
    RawReply reply;
    reply.raw = std::move(raw);
    auto headEnd = reply.raw.find("\r\n\r\n");
    // Without the blank line that ends the head, only raw is filled and status stays 0.
    if (headEnd == std::string::npos) return reply;
    std::string_view head(reply.raw.data(), headEnd);
    auto lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    auto firstBlank = statusLine.find(' ');
    if (firstBlank == std::string_view::npos) return reply;
    // In "HTTP/1.1 200 OK" the first blank is at 8, the status takes 9 to 11 and the reason starts
    // at 13.
    reply.status = std::atoi(std::string(statusLine.substr(firstBlank + 1, 3)).c_str());
    if (statusLine.size() > firstBlank + 5)
        reply.reason = std::string(statusLine.substr(firstBlank + 5));
    // lineEnd moves on before the colon is looked for, so skipping a line without one cannot stall
    // the loop.
    while (lineEnd != std::string_view::npos) {
        auto start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        auto line = head.substr(
            start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        // tolower is defined only for unsigned char values and EOF, hence the inner cast.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        // When a header is repeated, the last value wins.
        reply.headers[name] = std::string(value);
    }
    reply.body = reply.raw.substr(headEnd + 4);
    if (const auto coding = reply.headers.find("transfer-encoding");
        coding != reply.headers.end() && coding->second == "chunked") {
        std::string chunked = std::move(reply.body);
        reply.body.clear();
        reply.complete = false;
        std::size_t at = 0;
        // For "5\r\nhello\r\n0\r\n\r\n" the first size ends at 1, five bytes are taken from 3, and
        // at becomes 10. There the size is 0 and the closing blank line sets complete. Leaving the
        // loop any other way keeps complete false.
        for (;;) {
            const auto sizeEnd = chunked.find("\r\n", at);
            if (sizeEnd == std::string::npos) break;
            // stoul stops at the first character that is no hex digit, so an extension after ';'
            // is ignored; a line without a leading number makes it throw.
            const std::size_t size = std::stoul(chunked.substr(at, sizeEnd - at), nullptr, 16);
            if (size == 0) {
                reply.complete = chunked.compare(sizeEnd, 4, "\r\n\r\n") == 0;
                break;
            }
            // A chunk cut short still gives the body the part that arrived.
            if (chunked.size() < sizeEnd + 2 + size + 2) {
                reply.body.append(chunked, sizeEnd + 2);
                break;
            }
            reply.body.append(chunked, sizeEnd + 2, size);
            at = sizeEnd + 2 + size + 2;
        }
    }
    return reply;
}

// The socket is bound but not listening: it holds the port against other binds, while connections
// to it are refused until the caller calls listen.
int boundSocket(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address = loopbackAddress(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace corvalis::test
