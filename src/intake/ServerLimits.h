#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace corvalis {

// How much of a request the server takes before it gives up on it.
struct RequestLimits {
    // Characters of one request or header line, without its line end.
    std::size_t maxLine = 16384;
    // Bytes of the whole head, line ends and the blank line included.
    std::size_t maxHead = 1 << 20;
    // The largest Content-Length taken. The only bodies this server expects
    // are form posts of a few KiB.
    std::size_t maxBody = 64 << 10;
};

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
    // What one connection's reply may hold (head, body, a file's chunk)
    // without drawing on the shared allowance below; a reading's reply and a
    // file's chunk fit. Bytes shared by many replies (the live page's
    // readings) are held once, elsewhere, and not counted here.
    std::size_t smallReply = 66 << 10;
    // What all replies together may hold beyond their small share. A reply
    // that would need more than is left is answered 503 instead.
    std::size_t maxReplyBytes = 16 << 20;
    // Each connection's send buffer in the system (which doubles it for its
    // bookkeeping), instead of one that grows for a client that never reads.
    std::size_t socketSendBuffer = 64 << 10;
    RequestLimits request;
    int backlog = 15;
    std::chrono::milliseconds stopStep{250};
    std::chrono::milliseconds stopWait{5000};
};

}  // namespace corvalis
