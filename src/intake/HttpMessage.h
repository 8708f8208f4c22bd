#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvalis {

// A request as the server hands it to the handler.
struct HttpRequest {
    std::string Command;              // the method, upper case
    std::string Target;               // the request target as sent
    std::string Document;             // the decoded path
    std::vector<std::string> Params;  // decoded "name=value" entries, in order
    std::string ContentType;
    std::string Body;
    std::string Peer;     // the sender's address, as the socket has it
    std::string Version;  // as the request line has it: "HTTP/1.1"
};

// A file opened for a reply. The descriptor is held until the reply has been
// sent, so the bytes sent are those of the file as it was opened.
class OpenFile {
public:
    OpenFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] std::uint64_t size() const { return size_; }

private:
    int fd_;
    std::uint64_t size_;
};

// A body made while it is sent, for one too large to be held whole: the
// server asks for the next part each time the one before has gone out, and
// sends the parts as chunks, so the length need not be known beforehand.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // Replaces out with the next part of the body, which may be empty when
    // the stream has nothing to give yet; false (and out empty): the body is
    // complete. A failure it throws cuts the reply off, and the client,
    // without the last chunk, knows that it was cut.
    virtual bool next(std::string& out) = 0;
    // The most this stream holds at once, its parts included.
    [[nodiscard]] virtual std::size_t mostHeld() const = 0;
};

// The reply being built. What the handler leaves alone keeps the defaults.
struct HttpResponse {
    int status = 200;
    std::string reason = "OK";
    std::string contentType = "text/html";
    std::string body;
    std::shared_ptr<OpenFile> file;      // when set, its bytes are the body
    std::shared_ptr<BodyStream> stream;  // when set, its parts are the body
    // When not empty, the client is asked to save the body under this name
    // (letters, digits, '-', '_' and '.' only).
    std::string attachmentName;
    bool sendBody = true;  // false for HEAD
    std::string location;  // a redirect's target, when not empty
    // Bytes that others hold, sent after body and before bodyEnd with no
    // copy: keep holds them until the reply has gone.
    std::vector<std::string_view> sharedPieces;
    std::shared_ptr<const void> keep;
    std::string bodyEnd;
};

// The type of a reply whose body is text the program made, which may hold
// what a client sent: never a page, so a value cannot run as a script on the
// program's own origin.
inline constexpr const char* plainTextType = "text/plain; charset=utf-8";

// Turns a reply into status 500 with the failure's message as its plain
// text body.
void setInternalServerError(HttpResponse& response, std::string message);

// The status line, headers and blank line of a reply. A stream's body goes
// as chunks, or, to a client that knows none (HTTP/1.0), as it is, ended by
// the close.
[[nodiscard]] std::string replyHead(const HttpResponse& response, bool chunked = true);

}  // namespace corvalis
