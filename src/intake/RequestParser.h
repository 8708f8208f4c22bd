#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "intake/HttpMessage.h"
#include "intake/RequestDecoding.h"
#include "intake/ServerLimits.h"

namespace corvalis {

enum class ParseResult {
    NeedMore,  // nothing wrong so far, but the request is not all there
    Complete,  // the first request is in; later bytes are ignored
    Bad,       // the request cannot be taken: the connection ends without reply
};

// Reads one request head, and the body its Content-Length announces, from
// bytes as they arrive, in pieces of any size. It knows nothing of sockets
// or time, so the server, the tests and the fuzzer feed it alike.
//
// A line ends at LF, one CR before it dropped. The first line is the request
// line; it must hold a blank, and its method must be GET, POST or HEAD, the
// only ones the server answers. The head ends at the first empty line.
// Header lines without a ':' are ignored; of the rest only Content-Type and
// Content-Length count, the last of each winning. A Content-Length that is
// not all digits or exceeds the body limit is Bad. Without one there is no
// body.
class RequestParser {
public:
    explicit RequestParser(RequestLimits limits = {}) : limits_(limits) {}

    // Takes the next bytes. Once Complete or Bad, the answer stays and
    // further bytes are ignored.
    ParseResult feed(std::string_view bytes);

    [[nodiscard]] ParseResult result() const { return result_; }

    // The parts of a complete request.
    [[nodiscard]] const RequestLine& requestLine() const { return requestLine_; }
    [[nodiscard]] const std::string& contentType() const { return contentType_; }
    [[nodiscard]] const std::string& body() const { return body_; }

    // The complete request as the handler gets it. Moves the parts out.
    [[nodiscard]] HttpRequest takeRequest();

private:
    ParseResult headLine(std::string_view line);
    bool header(std::string_view line);
    ParseResult fail();

    RequestLimits limits_;
    ParseResult result_ = ParseResult::NeedMore;
    bool haveRequestLine_ = false;
    bool headDone_ = false;
    std::size_t headBytes_ = 0;  // of the lines already taken, line ends included
    std::string pending_;        // the start of a line whose end has not come yet
    RequestLine requestLine_;
    std::string contentType_;
    std::size_t bodyLength_ = 0;
    std::string body_;
};

}  // namespace corvalis
