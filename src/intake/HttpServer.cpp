#include "intake/HttpServer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "intake/RequestParser.h"

namespace corvalis {

namespace {

using asio::ip::tcp;

// asio reports system errors in a category of its own that compares equal to
// no std::errc value, so the error numbers themselves are checked.
bool isOutOfDescriptors(const std::error_code& ec) {
    const auto& category = ec.category();
    if (category != asio::error::get_system_category() && category != std::system_category() &&
        category != std::generic_category())
        return false;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return true;
        default:
            return false;
    }
}

class Connection;

// An idle connection holds only a small read buffer; it grows while a
// request keeps filling it, up to the size of a file reply's chunk.
constexpr std::size_t firstReadSize = 1024;
constexpr std::size_t fileChunkSize = 65536;

}  // namespace

// Everything of one start of the server. Workers hold it too, so a worker
// that outlasts a stop never touches freed state. Handlers queued on the
// I/O context refer to it by plain pointer: the context lives inside it, so
// they can never run after it has gone, and it is not kept alive by itself.
struct HttpServer::Run : std::enable_shared_from_this<HttpServer::Run> {
    Run(Handler h, ServerLimits l) : handler(std::move(h)), limits(l), acceptor(io), backoff(io) {}

    Handler handler;
    ServerLimits limits;
    asio::io_context io;
    tcp::acceptor acceptor;
    asio::steady_timer backoff;
    std::thread ioThread;
    std::uint16_t port = 0;
    std::set<std::shared_ptr<Connection>> connections;  // I/O thread only

    std::mutex workerMutex;
    std::condition_variable workersDone;
    int activeWorkers = 0;
    bool stopping = false;
    std::deque<std::pair<std::shared_ptr<Connection>, HttpRequest>> pending;

    void accept();
    void submit(std::shared_ptr<Connection> connection, HttpRequest request);
    void spawnWorker(std::shared_ptr<Connection> connection, HttpRequest request);
    void closeAll();
};

namespace {

// One accepted connection: reads one request under a deadline, hands it to a
// worker, writes the worker's reply, then closes. What the bytes mean is the
// parser's business; the connection keeps the socket, the time and the writes.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(HttpServer::Run* run, tcp::socket socket)
        : run_(run),
          socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          parser_(run->limits.request),
          readBuffer_(firstReadSize) {}

    void begin() {
        armTimer(run_->limits.requestDeadline);
        read();
    }

    void close() {
        std::error_code ignored;
        stopTimer();
        socket_.close(ignored);
    }

    // Called on the I/O thread with a worker's finished reply.
    void reply(HttpResponse response) {
        if (!socket_.is_open()) return;
        response_ = std::move(response);
        head_ = replyHead(response_);
        if (!response_.sendBody) {
            write(asio::buffer(head_), [self = shared_from_this()] { self->finish(); });
        } else if (response_.file) {
            auto chunk = std::min<std::uint64_t>(response_.file->size(), fileChunkSize);
            fileChunk_.resize(static_cast<std::size_t>(chunk));
            write(asio::buffer(head_), [self = shared_from_this()] { self->sendFileChunk(); });
        } else {
            std::array<asio::const_buffer, 2> parts{asio::buffer(head_),
                                                    asio::buffer(response_.body)};
            write(parts, [self = shared_from_this()] { self->finish(); });
        }
    }

private:
    void armTimer(std::chrono::milliseconds after) {
        auto generation = ++timerGeneration_;
        timer_.expires_after(after);
        timer_.async_wait([weak = weak_from_this(), generation](const std::error_code& ec) {
            if (ec) return;
            // A wait that had already run out when it was cancelled or armed
            // anew still completes without an error; only the latest counts.
            auto self = weak.lock();
            if (self && self->timerGeneration_ == generation) self->drop();
        });
    }

    void stopTimer() {
        ++timerGeneration_;
        timer_.cancel();
    }

    // Ends the connection without a reply.
    void drop() {
        close();
        run_->connections.erase(shared_from_this());
    }

    void read() {
        socket_.async_read_some(
            asio::buffer(readBuffer_),
            [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                if (ec) return self->drop();
                self->take(n);
            });
    }

    void take(std::size_t n) {
        auto result = parser_.feed(std::string_view(readBuffer_.data(), n));
        if (result == ParseResult::Bad) return drop();
        if (result == ParseResult::NeedMore) {
            // A read that filled the buffer leaves more waiting behind it.
            if (n == readBuffer_.size() && readBuffer_.size() < fileChunkSize)
                readBuffer_.resize(readBuffer_.size() * 2);
            return read();
        }

        // Only the first request is handled; whatever follows it is ignored.
        stopTimer();
        readBuffer_.resize(firstReadSize);
        readBuffer_.shrink_to_fit();
        run_->submit(shared_from_this(), parser_.takeRequest());
    }

    template <typename Buffers, typename Next>
    void write(const Buffers& buffers, Next next) {
        armTimer(run_->limits.writeDeadline);
        asio::async_write(
            socket_, buffers,
            [self = shared_from_this(), next](const std::error_code& ec, std::size_t) {
                if (ec) return self->drop();
                next();
            });
    }

    void sendFileChunk() {
        auto size = response_.file->size();
        if (sent_ >= size) return finish();
        auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(fileChunk_.size(), size - sent_));
        auto got =
            ::pread(response_.file->fd(), fileChunk_.data(), want, static_cast<off_t>(sent_));
        // A file cut short while it is sent cannot make up its promised
        // length, so the connection ends and the client sees a short reply.
        if (got <= 0) return drop();
        sent_ += static_cast<std::uint64_t>(got);
        write(asio::buffer(fileChunk_.data(), static_cast<std::size_t>(got)),
              [self = shared_from_this()] { self->sendFileChunk(); });
    }

    // Half-closes and waits briefly for the client to close, so that bytes it
    // sent after its request cannot turn the close into a reset that loses
    // the reply.
    void finish() {
        std::vector<char>().swap(fileChunk_);
        std::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        armTimer(std::chrono::milliseconds(2000));
        drain();
    }

    void drain() {
        socket_.async_read_some(
            asio::buffer(readBuffer_),
            [self = shared_from_this()](const std::error_code& ec, std::size_t) {
                if (ec) return self->drop();
                self->drain();
            });
    }

    HttpServer::Run* run_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    std::uint64_t timerGeneration_ = 0;
    RequestParser parser_;
    std::vector<char> readBuffer_;
    std::vector<char> fileChunk_;  // only while a file is sent
    HttpResponse response_;
    std::string head_;
    std::uint64_t sent_ = 0;
};

}  // namespace

void HttpServer::Run::accept() {
    acceptor.async_accept([self = this](const std::error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors: back off and go on, so that the server
            // recovers once connections have closed.
            if (isOutOfDescriptors(ec)) {
                self->backoff.expires_after(std::chrono::milliseconds(100));
                self->backoff.async_wait([self](const std::error_code& e) {
                    if (!e) self->accept();
                });
                return;
            }
            return self->accept();
        }
        auto connection = std::make_shared<Connection>(self, std::move(socket));
        self->connections.insert(connection);
        connection->begin();
        self->accept();
    });
}

void HttpServer::Run::submit(std::shared_ptr<Connection> connection, HttpRequest request) {
    std::lock_guard lock(workerMutex);
    if (stopping) return;
    if (activeWorkers >= limits.maxWorkers) {
        pending.emplace_back(std::move(connection), std::move(request));
        return;
    }
    ++activeWorkers;
    spawnWorker(std::move(connection), std::move(request));
}

// Called with workerMutex held; the count already includes the new worker.
void HttpServer::Run::spawnWorker(std::shared_ptr<Connection> connection, HttpRequest request) {
    auto work = [self = shared_from_this(), connection = connection,
                 request = std::move(request)]() mutable {
        HttpResponse response;
        try {
            self->handler(request, response);
        } catch (const std::exception& e) {
            response = HttpResponse{};
            setInternalServerError(response, e.what());
        } catch (...) {
            // Anything else escaping the thread would end the program.
            response = HttpResponse{};
            setInternalServerError(response, "Unknown error");
        }
        asio::post(self->io, [connection, response = std::move(response)]() mutable {
            connection->reply(std::move(response));
        });
        connection.reset();

        std::lock_guard lock(self->workerMutex);
        if (!self->stopping && !self->pending.empty()) {
            auto next = std::move(self->pending.front());
            self->pending.pop_front();
            self->spawnWorker(std::move(next.first), std::move(next.second));
        } else {
            --self->activeWorkers;
            self->workersDone.notify_all();
        }
    };
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error&) {
        // No thread to be had: this request goes unanswered, the server goes on.
        --activeWorkers;
        workersDone.notify_all();
        asio::post(io, [this, connection] {
            connection->close();
            connections.erase(connection);
        });
    }
}

void HttpServer::Run::closeAll() {
    std::error_code ignored;
    acceptor.close(ignored);
    backoff.cancel();
    for (const auto& connection : connections) connection->close();
    connections.clear();
    io.stop();
}

HttpServer::HttpServer(Handler handler, ServerLimits limits)
    : handler_(std::move(handler)), limits_(limits) {}

HttpServer::~HttpServer() {
    if (run_) (void)stop();
}

std::uint16_t HttpServer::port() const {
    return run_ ? run_->port : 0;
}

std::optional<std::string> HttpServer::start(const ServerBinding& binding) {
    if (run_) return std::string("The server is already running");
    if (binding.port < 0 || binding.port > 65535)
        return "Port " + std::to_string(binding.port) + " is not between 0 and 65535";
    std::error_code ec;
    auto address = asio::ip::make_address_v4(binding.ip, ec);
    if (ec) return "'" + binding.ip + "' is not a valid IPv4 address";

    auto run = std::make_shared<Run>(handler_, limits_);
    tcp::endpoint endpoint(address, static_cast<std::uint16_t>(binding.port));
    run->acceptor.open(endpoint.protocol(), ec);
    if (!ec) run->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) run->acceptor.bind(endpoint, ec);
    if (!ec) run->acceptor.listen(limits_.backlog, ec);
    if (ec) {
        if (ec == asio::error::address_in_use)
            return std::string("Could not bind socket. Address and port are already in use.");
        return ec.message();
    }
    run->port = run->acceptor.local_endpoint(ec).port();
    run->accept();
    run->ioThread = std::thread([run] { run->io.run(); });
    run_ = std::move(run);
    return std::nullopt;
}

bool HttpServer::stop() {
    if (!run_) return true;
    auto run = run_;
    if (run->ioThread.joinable()) {
        asio::post(run->io, [run] { run->closeAll(); });
        run->ioThread.join();
    }
    std::unique_lock lock(run->workerMutex);
    run->stopping = true;
    run->pending.clear();
    // Measured on the clock: every worker that ends wakes this wait early,
    // so counting steps would give up long before stopWait has passed.
    const auto deadline = std::chrono::steady_clock::now() + run->limits.stopWait;
    while (run->activeWorkers > 0) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        run->workersDone.wait_until(lock, std::min(deadline, now + run->limits.stopStep));
    }
    lock.unlock();
    run_.reset();
    return true;
}

}  // namespace corvalis
