/*
 * Builds one request from bytes that arrive in pieces: feed cuts the head into lines, headLine
 * acts on each in turn, and header keeps the two values that count. The empty line sets headDone_,
 * after which feed skips the line loop and fills the body. pending_ carries an unfinished line
 * from one call to the next. takeRequest belongs after Complete, and once, since it empties the
 * parts.
 */
#include "intake/RequestParser.h"

#include <charconv>

#include "core/Text.h"

namespace corvalis {

ParseResult RequestParser::feed(std::string_view bytes) {
    if (result_ != ParseResult::NeedMore) return result_;
    while (!headDone_) {
        auto newline = bytes.find('\n');
        // Without an LF, newline is npos and before is all of bytes.
        auto before = bytes.substr(0, newline);
        std::size_t lineBytes = pending_.size() + before.size();
        char last = !before.empty() ? before.back() : (pending_.empty() ? '\0' : pending_.back());
        // A CR at the end is the line end's when an LF follows it, in this
        // read or the next, so it does not count against the line.
        std::size_t lineChars = last == '\r' ? lineBytes - 1 : lineBytes;
        // Tested before the append below, so pending_ holds at most maxLine characters and one CR.
        if (lineChars > limits_.maxLine || headBytes_ + lineBytes > limits_.maxHead) return fail();
        if (newline == std::string_view::npos) {
            pending_.append(bytes);
            return result_;
        }

        std::string_view line = before;
        if (!pending_.empty()) {
            pending_.append(before);
            line = pending_;
        }
        if (last == '\r') line.remove_suffix(1);
        headBytes_ += lineBytes + 1;
        // The test above left out the LF: a line ending exactly at maxHead passes there and fails
        // here.
        if (headBytes_ > limits_.maxHead) return fail();
        bytes.remove_prefix(newline + 1);
        if (headLine(line) == ParseResult::Bad) return fail();
        // line may be a view into pending_, so this waits until headLine is done with it.
        pending_.clear();
    }

    // body_ never outgrows bodyLength_, so the subtraction cannot wrap; with length 0 the request
    // completes at once.
    body_.append(bytes.substr(0, bodyLength_ - body_.size()));
    if (body_.size() == bodyLength_) result_ = ParseResult::Complete;
    return result_;
}

ParseResult RequestParser::headLine(std::string_view line) {
    if (!haveRequestLine_) {
        auto parsed = parseRequestLine(line);
        if (!parsed) return ParseResult::Bad;
        const auto& method = parsed->method;
        if (method != "GET" && method != "POST" && method != "HEAD") return ParseResult::Bad;
        requestLine_ = std::move(*parsed);
        haveRequestLine_ = true;
    } else if (line.empty()) {
        headDone_ = true;
        // The head's lines are done with; a long one need not be kept for
        // the rest of the connection.
        std::string().swap(pending_);
    } else if (!header(line)) {
        return ParseResult::Bad;
    }
    return ParseResult::NeedMore;
}

bool RequestParser::header(std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    auto name = trimBlanks(line.substr(0, colon));
    auto value = trimBlanks(line.substr(colon + 1));
    if (equalsNoCase(name, "Content-Type")) {
        contentType_ = std::string(value);
    } else if (equalsNoCase(name, "Content-Length")) {
        std::size_t length = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        // "12a" parses as 12 and stops at the 'a', which the second test catches; an empty or
        // overflowing number sets ec.
        if (ec != std::errc() || end != value.data() + value.size()) return false;
        if (length > limits_.maxBody) return false;
        bodyLength_ = length;
    }
    return true;
}

ParseResult RequestParser::fail() {
    result_ = ParseResult::Bad;
    std::string().swap(pending_);
    std::string().swap(body_);
    return result_;
}

HttpRequest RequestParser::takeRequest() {
    HttpRequest request;
    request.ContentType = std::move(contentType_);
    request.Body = std::move(body_);
    decodeRequest(requestLine_, request);
    return request;
}

}  // namespace corvalis
