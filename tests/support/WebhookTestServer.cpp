/*
 * Answers HTTP requests on the loopback address from one background thread and keeps what it
 * received for the test. serve() accepts a connection, and take() reads, records and answers it
 * before the next is accepted. requests_ is shared with the test's thread under mutex_, and
 * arrived_ wakes waitForRequests(). A byte in the wake_ pipe ends the thread; held_ needs no lock,
 * since the destructor reads it only after the join.
 */
#include "support/WebhookTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace corvalis::test {

namespace {

std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Reads what comes within the bound; false when the peer closed or nothing
// came in time.
bool readSome(int fd, std::string& into, int boundMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, boundMs) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

WebhookTestServer::WebhookTestServer(Answer answer) : answer_(answer) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // sin_port is 0, so bind() takes a free port and getsockname() writes it back into address.
    // Listening starts before the thread, so a client can connect as soon as the constructor
    // returns.
    if (listener_ < 0 || ::pipe(wake_) != 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

WebhookTestServer::~WebhookTestServer() {
    if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : held_) ::close(fd);
    for (int fd : {listener_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

std::vector<WebhookTestServer::Request> WebhookTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool WebhookTestServer::waitForRequests(std::size_t count, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, bound, [&] { return requests_.size() >= count; });
}

void WebhookTestServer::serve() {
    for (;;) {
        pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        // Checked before the listener, so a connection still waiting is not taken once the object
        // is going.
        if (p[1].revents != 0) return;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) take(connection);
    }
}

// One request: the head, then as many body bytes as Content-Length says.
void WebhookTestServer::take(int connection) {
    std::string data;
    // A peer that closes or stays silent for 5 seconds before the head is complete leaves no
    // request.
    std::size_t headEnd = std::string::npos;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos)
        if (!readSome(connection, data, 5000)) {
            ::close(connection);
            return;
        }
    Request request;
    const std::string head = data.substr(0, headEnd);
    std::size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    request.method = first.substr(0, first.find(' '));
    const std::size_t targetAt = first.find(' ') + 1;
    request.target = first.substr(targetAt, first.find(' ', targetAt) - targetAt);
    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        // For the last header line lineEnd is npos, and the count is then large enough to take the
        // rest of head.
        const std::string line = head.substr(start, lineEnd - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::size_t value = colon + 1;
        while (value < line.size() && line[value] == ' ') ++value;
        // Lower case lets content-length be found however the client wrote it; a repeated header
        // keeps its last value.
        request.headers[lowerCase(line.substr(0, colon))] = line.substr(value);
    }
    const std::size_t length =
        request.headers.contains("content-length")
            ? std::strtoul(request.headers["content-length"].c_str(), nullptr, 10)
            : 0;
    // 4 is the length of the \r\n\r\n after the head. With a head of 100 bytes, 110 bytes read and
    // a length of 20, 6 body bytes are there and 14 are still awaited. A body cut short is
    // recorded as far as it came.
    while (data.size() - headEnd - 4 < length)
        if (!readSome(connection, data, 5000)) break;
    request.body = data.substr(headEnd + 4, length);
    {
        // Recorded before the answer goes out, so a client that has its reply finds the request in
        // requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }
    arrived_.notify_all();
    if (answer_ == Answer::never) {
        // Stays open without an answer until the destructor closes it.
        held_.push_back(connection);
        return;
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)::write(connection, reply.data(), reply.size());
    ::close(connection);
}

}  // namespace corvalis::test
