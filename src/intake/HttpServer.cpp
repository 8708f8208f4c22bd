#include "intake/HttpServer.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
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
// A chunk's size line and line ends, and the last chunk.
constexpr std::size_t chunkFraming = 32;

// How long a stop lets the replies of the last workers go out, at least.
constexpr std::chrono::milliseconds lastRepliesGrace{1000};

// What the connections of one start hold of their requests. Each may hold a
// small share on its own; beyond it they draw on one allowance together.
struct RequestBuffers {
    RequestBuffers(std::size_t small, std::size_t allowance)
        : smallShare(small), sharedAllowance(allowance) {}

    const std::size_t smallShare;
    const std::size_t sharedAllowance;
    std::atomic<std::size_t> held{0};   // all of it
    std::atomic<std::size_t> drawn{0};  // the parts beyond each small share
};

// One connection's part of RequestBuffers. It grows only on the I/O thread,
// so a check and the addition after it cannot race with another growth;
// the last owner of a connection, which may be a worker, gives it back.
class BufferCharge {
public:
    explicit BufferCharge(std::shared_ptr<RequestBuffers> buffers) : buffers_(std::move(buffers)) {}
    ~BufferCharge() { (void)set(0); }
    BufferCharge(const BufferCharge&) = delete;
    BufferCharge& operator=(const BufferCharge&) = delete;

    // Makes the charge bytes. False, with nothing changed, when the growth
    // would draw more than the shared allowance has left.
    [[nodiscard]] bool set(std::size_t bytes) {
        auto& b = *buffers_;
        auto drawnFor = [&](std::size_t n) { return n > b.smallShare ? n - b.smallShare : 0; };
        std::size_t before = drawnFor(bytes_), after = drawnFor(bytes);
        if (after > before) {
            if (b.drawn.load() + (after - before) > b.sharedAllowance) return false;
            b.drawn += after - before;
        } else {
            b.drawn -= before - after;
        }
        if (bytes > bytes_)
            b.held += bytes - bytes_;
        else
            b.held -= bytes_ - bytes;
        bytes_ = bytes;
        return true;
    }

private:
    std::shared_ptr<RequestBuffers> buffers_;
    std::size_t bytes_ = 0;
};

}  // namespace

// Everything of one start of the server. Workers hold it too, so a worker
// that outlasts a stop never touches freed state. Handlers queued on the
// I/O context refer to it by plain pointer: the context lives inside it, so
// they can never run after it has gone, and it is not kept alive by itself.
struct HttpServer::Run : std::enable_shared_from_this<HttpServer::Run> {
    Run(Handler h, ServerLimits l)
        : handler(std::move(h)),
          limits(l),
          buffers(std::make_shared<RequestBuffers>(l.smallRequest, l.maxBufferedBytes)),
          replyBuffers(std::make_shared<RequestBuffers>(l.smallReply, l.maxReplyBytes)),
          acceptor(io),
          backoff(io),
          closeTimer(io) {}

    Handler handler;
    ServerLimits limits;
    std::shared_ptr<RequestBuffers> buffers;
    std::shared_ptr<RequestBuffers> replyBuffers;  // the same rule for what replies hold
    asio::io_context io;
    // Keeps the I/O thread running once the acceptor is closed and no
    // connection is left, until closeAll.
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning{io.get_executor()};
    tcp::acceptor acceptor;
    asio::steady_timer backoff;
    asio::steady_timer closeTimer;  // the end of the wait for the last replies
    std::thread ioThread;
    std::uint16_t port = 0;
    std::set<std::shared_ptr<Connection>> connections;  // I/O thread only
    // The open connections that no worker has, the one waiting longest
    // first: the ones to give up when the cap is reached. I/O thread only.
    std::list<Connection*> waiting;
    // Connections whose request was taken and that have not yet sent their
    // reply; once a stop is closing, the last of them closes everything.
    // I/O thread only.
    int owing = 0;
    bool closing = false;

    std::mutex workerMutex;
    std::condition_variable workersDone;
    int activeWorkers = 0;
    bool stopping = false;
    std::deque<std::pair<std::shared_ptr<Connection>, HttpRequest>> pending;

    void accept();
    void submit(std::shared_ptr<Connection> connection, HttpRequest request);
    void spawnWorker(std::shared_ptr<Connection> connection, HttpRequest request);
    // The I/O thread's part of HttpServer::stopAccepting.
    void stopAccepting();
    // Closes everything once every taken request is answered, or at deadline.
    void closeOnceAnswered(std::chrono::steady_clock::time_point deadline);
    void answered();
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
          charge_(run->buffers),
          replyCharge_(run->replyBuffers),
          parser_(run->limits.request),
          readBuffer_(firstReadSize) {}

    void begin() {
        enterWaiting();
        if (!charge_.set(readBuffer_.size())) return drop();
        armTimer(run_->limits.requestDeadline);
        read();
    }

    void close() {
        std::error_code ignored;
        stopTimer();
        socket_.close(ignored);
        leaveWaiting();
        (void)charge_.set(0);
        (void)replyCharge_.set(0);
        settle();
    }

    // Its request goes to a worker, now or once one is free: from here on
    // the client is owed a reply.
    void taken() {
        owesReply_ = true;
        ++run_->owing;
    }
    [[nodiscard]] bool owesReply() const { return owesReply_; }

    // Ends the connection without a reply.
    void drop() {
        close();
        run_->connections.erase(shared_from_this());
    }

    // Called on the I/O thread with a worker's finished reply.
    void reply(HttpResponse response) {
        if (!socket_.is_open()) return;
        // The request is done with; what is left is only the reply's, and
        // the connection may be given up for a newer one again.
        (void)charge_.set(readBuffer_.size());
        enterWaiting();
        response_ = std::move(response);
        head_ = replyHead(response_, chunked_);
        if (!replyCharge_.set(heldForReply())) {
            // Replies hold all they may: this one says so instead, which
            // fits the connection's own share.
            response_ = HttpResponse{};
            response_.status = 503;
            response_.reason = "Service Unavailable";
            response_.contentType = plainTextType;
            response_.body = "Too many replies are waiting to be sent; ask again later.";
            head_ = replyHead(response_, chunked_);
            (void)replyCharge_.set(heldForReply());
        }
        if (!response_.sendBody) {
            write(asio::buffer(head_), [self = shared_from_this()] { self->finish(); });
        } else if (response_.stream) {
            write(asio::buffer(head_), [self = shared_from_this()] { self->sendStreamPart(); });
        } else if (response_.file) {
            auto chunk = std::min<std::uint64_t>(response_.file->size(), fileChunkSize);
            fileChunk_.resize(static_cast<std::size_t>(chunk));
            write(asio::buffer(head_), [self = shared_from_this()] { self->sendFileChunk(); });
        } else {
            std::vector<asio::const_buffer> parts{asio::buffer(head_),
                                                  asio::buffer(response_.body)};
            for (auto piece : response_.sharedPieces)
                parts.push_back(asio::buffer(piece.data(), piece.size()));
            parts.push_back(asio::buffer(response_.bodyEnd));
            write(parts, [self = shared_from_this()] { self->finish(); });
        }
    }

private:
    void settle() {
        if (!owesReply_) return;
        owesReply_ = false;
        run_->answered();
    }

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

    // The bytes this reply holds of its own while it is sent.
    [[nodiscard]] std::size_t heldForReply() const {
        std::size_t held = head_.size();
        if (!response_.sendBody) return held;
        if (response_.stream) return held + response_.stream->mostHeld() + chunkFraming;
        if (response_.file)
            return held + static_cast<std::size_t>(
                              std::min<std::uint64_t>(response_.file->size(), fileChunkSize));
        return held + response_.body.size() + response_.bodyEnd.size();
    }

    void stopTimer() {
        ++timerGeneration_;
        timer_.cancel();
    }

    void enterWaiting() {
        leaveWaiting();
        waitingAt_ = run_->waiting.insert(run_->waiting.end(), this);
    }

    void leaveWaiting() {
        if (waitingAt_) run_->waiting.erase(*waitingAt_);
        waitingAt_.reset();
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
        // The parser keeps at most what it is fed, so what was fed is charged.
        fed_ += n;
        if (!charge_.set(readBuffer_.size() + fed_)) return drop();
        auto result = parser_.feed(std::string_view(readBuffer_.data(), n));
        if (result == ParseResult::Bad) return drop();
        if (result == ParseResult::NeedMore) {
            // A read that filled the buffer leaves more waiting behind it;
            // without room to grow, the buffer just takes it in more reads.
            auto size = readBuffer_.size();
            if (n == size && size < fileChunkSize && charge_.set(2 * size + fed_))
                readBuffer_.resize(2 * size);
            return read();
        }

        // Only the first request is handled; whatever follows it is ignored.
        stopTimer();
        leaveWaiting();
        readBuffer_.resize(firstReadSize);
        readBuffer_.shrink_to_fit();
        (void)charge_.set(readBuffer_.size() + fed_);
        HttpRequest request = parser_.takeRequest();
        chunked_ = request.Version != "HTTP/1.0";
        std::error_code noPeer;
        const auto peer = socket_.remote_endpoint(noPeer);
        if (!noPeer) request.Peer = peer.address().to_string();
        run_->submit(shared_from_this(), std::move(request));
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

    // The stream's next part as a chunk; the stream's end as the last chunk.
    void sendStreamPart() {
        bool more = false;
        try {
            more = response_.stream->next(streamPart_);
        } catch (...) {
            // Without the last chunk the client knows the body is cut short.
            return drop();
        }
        if (!more && !chunked_) return finish();
        if (!more) {
            static constexpr std::string_view lastChunk = "0\r\n\r\n";
            return write(asio::buffer(lastChunk.data(), lastChunk.size()),
                         [self = shared_from_this()] { self->finish(); });
        }
        if (streamPart_.empty()) {
            // An empty chunk would end the body. The next part is asked for
            // once the other connections have had their turn; the time the
            // stream takes is not the client's, so no write deadline runs.
            stopTimer();
            return asio::post(socket_.get_executor(), [self = shared_from_this()] {
                if (self->socket_.is_open()) self->sendStreamPart();
            });
        }
        if (!chunked_) {
            return write(asio::buffer(streamPart_),
                         [self = shared_from_this()] { self->sendStreamPart(); });
        }
        char size[20];
        const auto written = std::to_chars(size, size + sizeof size, streamPart_.size(), 16);
        chunkHead_.assign(size, written.ptr);
        chunkHead_ += "\r\n";
        static constexpr std::string_view chunkEnd = "\r\n";
        const std::array<asio::const_buffer, 3> parts{
            asio::buffer(chunkHead_), asio::buffer(streamPart_),
            asio::buffer(chunkEnd.data(), chunkEnd.size())};
        write(parts, [self = shared_from_this()] { self->sendStreamPart(); });
    }

    // Half-closes and waits briefly for the client to close, so that bytes it
    // sent after its request cannot turn the close into a reset that loses
    // the reply.
    void finish() {
        std::vector<char>().swap(fileChunk_);
        std::string().swap(streamPart_);
        response_ = HttpResponse{};
        std::string().swap(head_);
        (void)replyCharge_.set(0);
        std::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        armTimer(std::chrono::milliseconds(2000));
        drain();
        settle();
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
    std::optional<std::list<Connection*>::iterator> waitingAt_;
    BufferCharge charge_;
    BufferCharge replyCharge_;
    std::size_t fed_ = 0;
    RequestParser parser_;
    std::vector<char> readBuffer_;
    std::vector<char> fileChunk_;  // only while a file is sent
    std::string streamPart_;       // only while a stream is sent
    std::string chunkHead_;
    bool chunked_ = true;  // false for a client of HTTP/1.0
    HttpResponse response_;
    std::string head_;
    std::uint64_t sent_ = 0;
    bool owesReply_ = false;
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
        // Full: the connection that has waited longest without a worker
        // makes room, so that idle or slow clients cannot keep a reading
        // out. When every one is being handled, the new one is refused.
        if (self->connections.size() >= static_cast<std::size_t>(self->limits.maxConnections)) {
            if (self->waiting.empty()) {
                std::error_code ignored;
                socket.close(ignored);
                return self->accept();
            }
            self->waiting.front()->drop();
        }
        // The system would let each connection's send buffer grow to
        // megabytes for a client that does not read; a fixed one keeps what
        // waits there bounded as well.
        std::error_code ignored;
        socket.set_option(
            asio::socket_base::send_buffer_size(static_cast<int>(self->limits.socketSendBuffer)),
            ignored);
        auto connection = std::make_shared<Connection>(self, std::move(socket));
        self->connections.insert(connection);
        connection->begin();
        self->accept();
    });
}

void HttpServer::Run::submit(std::shared_ptr<Connection> connection, HttpRequest request) {
    std::unique_lock lock(workerMutex);
    if (stopping) {
        // A read that was complete just before accepting stopped.
        lock.unlock();
        connection->drop();
        return;
    }
    connection->taken();
    if (activeWorkers >= limits.maxWorkers) {
        pending.emplace_back(std::move(connection), std::move(request));
        return;
    }
    ++activeWorkers;
    spawnWorker(std::move(connection), std::move(request));
}

// Called with workerMutex held; the count already includes the new worker.
void HttpServer::Run::spawnWorker(std::shared_ptr<Connection> connection, HttpRequest request) {
    auto work = [self = shared_from_this(), connection = std::move(connection),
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

void HttpServer::Run::stopAccepting() {
    std::error_code ignored;
    acceptor.close(ignored);
    backoff.cancel();
    std::deque<std::pair<std::shared_ptr<Connection>, HttpRequest>> dropped;
    {
        std::lock_guard lock(workerMutex);
        stopping = true;
        dropped.swap(pending);
    }
    // Never handled, so they are closed without a reply, like connections
    // that have not sent their whole request yet.
    for (auto& [connection, request] : dropped) connection->drop();
    std::vector<std::shared_ptr<Connection>> open(connections.begin(), connections.end());
    for (const auto& connection : open)
        if (!connection->owesReply()) connection->drop();
}

void HttpServer::Run::closeOnceAnswered(std::chrono::steady_clock::time_point deadline) {
    if (owing == 0 || std::chrono::steady_clock::now() >= deadline) return closeAll();
    closing = true;
    closeTimer.expires_at(deadline);
    closeTimer.async_wait([this](const std::error_code& ec) {
        if (!ec) closeAll();
    });
}

void HttpServer::Run::answered() {
    --owing;
    if (closing && owing == 0) closeAll();
}

void HttpServer::Run::closeAll() {
    closing = false;
    std::error_code ignored;
    acceptor.close(ignored);
    backoff.cancel();
    closeTimer.cancel();
    for (const auto& connection : connections) connection->close();
    connections.clear();
    keepRunning.reset();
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

int HttpServer::connectionCap() const {
    return run_ ? run_->limits.maxConnections : 0;
}

std::size_t HttpServer::bufferedBytes() const {
    return run_ ? run_->buffers->held.load() : 0;
}

std::size_t HttpServer::replyBytes() const {
    return run_ ? run_->replyBuffers->held.load() : 0;
}

int HttpServer::connectionCapFor(std::uint64_t softLimit) {
    return static_cast<int>(std::clamp<std::uint64_t>(softLimit / 4, 1, 512));
}

MaybeFailure HttpServer::start(const ServerBinding& binding) {
    if (run_) return Failure("The server is already running");
    if (binding.port < 0 || binding.port > 65535)
        return Failure("Port " + std::to_string(binding.port) + " is not between 0 and 65535",
                       EINVAL);
    std::error_code ec;
    auto address = asio::ip::make_address_v4(binding.ip, ec);
    if (ec) return Failure("'" + binding.ip + "' is not a valid IPv4 address", EINVAL);

    // The descriptor limit is taken afresh at each start, so a raised or
    // lowered limit counts from the next start.
    ServerLimits limits = limits_;
    if (limits.maxConnections <= 0) {
        rlimit descriptors{};
        limits.maxConnections = ::getrlimit(RLIMIT_NOFILE, &descriptors) == 0
                                    ? connectionCapFor(descriptors.rlim_cur)
                                    : connectionCapFor(1024);
    }
    auto run = std::make_shared<Run>(handler_, limits);
    tcp::endpoint endpoint(address, static_cast<std::uint16_t>(binding.port));
    run->acceptor.open(endpoint.protocol(), ec);
    if (!ec) run->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) run->acceptor.bind(endpoint, ec);
    if (!ec) run->acceptor.listen(limits_.backlog, ec);
    if (ec) {
        if (ec == asio::error::address_in_use)
            return Failure("Could not bind socket. Address and port are already in use.",
                           EADDRINUSE);
        // The socket's own "Permission denied" tells nobody that the port
        // is the cause, nor what to do about it.
        if (ec == asio::error::access_denied)
            return Failure("cannot listen on port " + std::to_string(binding.port) +
                               ": permission denied; ports below 1024 need root or the "
                               "CAP_NET_BIND_SERVICE capability; set Port in [ESP8266] (for "
                               "example 8080)",
                           EACCES);
        return Failure(ec.message(), ec.value());
    }
    run->port = run->acceptor.local_endpoint(ec).port();
    run->accept();
    run->ioThread = std::thread([run] { run->io.run(); });
    run_ = std::move(run);
    return std::nullopt;
}

void HttpServer::stopAccepting() {
    if (!run_ || !run_->ioThread.joinable()) return;
    auto run = run_;
    std::promise<void> done;
    asio::post(run->io, [run, &done] {
        run->stopAccepting();
        done.set_value();
    });
    done.get_future().wait();
}

bool HttpServer::stop() {
    if (!run_) return true;
    auto run = run_;
    // Measured on the clock: every worker that ends wakes this wait early,
    // so counting steps would give up long before stopWait has passed.
    const auto deadline = std::chrono::steady_clock::now() + run->limits.stopWait;
    stopAccepting();
    bool ended = true;
    {
        std::unique_lock lock(run->workerMutex);
        while (ended && run->activeWorkers > 0) {
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                ended = false;
            else
                run->workersDone.wait_until(lock, std::min(deadline, now + run->limits.stopStep));
        }
    }
    // The workers that ended have handed their replies to the I/O thread;
    // they go out before the connections close. What a worker that outlasted
    // the wait would send is cut off with the rest.
    if (run->ioThread.joinable()) {
        const auto repliesDue =
            ended ? std::max(deadline, std::chrono::steady_clock::now() + lastRepliesGrace)
                  : std::chrono::steady_clock::now();
        asio::post(run->io, [run, repliesDue] { run->closeOnceAnswered(repliesDue); });
        run->ioThread.join();
    }
    if (!ended) return false;
    run_.reset();
    return true;
}

}  // namespace corvalis
