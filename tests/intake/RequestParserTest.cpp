/*
 * Feeds sample requests to the parser and checks its answer and, for a complete request, the
 * target, content type and body. One parameterised test runs a table of requests and gives the
 * same bytes in one piece, cut in two and byte by byte, so that an answer that depends on where a
 * read ended shows up. A new parser is made for each way of cutting. Two further tests cover
 * feeding after the answer is given and the decoded request.
 */
#include "intake/RequestParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace corvalis {
namespace {

// Small limits, so that the head and body limits can be reached in a few
// bytes. The line limit is the server's own in the other cases.
constexpr RequestLimits small{20, 60, 10};

// The 14 bytes taken off are "GET ", the slash and " HTTP/1.1": 4 + 1 + 9. The line is then 16384
// bytes long, the longest one taken; its line end does not count.
const std::string targetAtLimit = "/" + std::string(16384 - 14, 'a');
const std::string lineAtLimit = "GET " + targetAtLimit + " HTTP/1.1";
// The name, colon and blank are 7 bytes, so this line too is 16384 long: headers share the request
// line's limit.
const std::string headerAtLimit = "X-Pad: " + std::string(16377, 'b');

struct Framing {
    const char* name;
    std::string bytes;
    ParseResult result;
    std::string target{};  // what a complete request holds
    std::string contentType{};
    std::string body{};
    RequestLimits limits{};
};

// Googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Framing. A failure then shows the case's name and not a dump of the struct.
void PrintTo(const Framing& c, std::ostream* os) {
    *os << c.name;
}

const ParseResult complete = ParseResult::Complete;
const ParseResult needMore = ParseResult::NeedMore;
const ParseResult bad = ParseResult::Bad;

// The strings used here are built at start-up in the order of their definition, so they must stay
// above the table. In CrThatIsNoLineEndCounts the CR after 16384 bytes could still begin a line
// end; the byte after it makes it part of the line, which is then too long. HeadOverTheLimit has
// one digit more than the case before it: 16 + 21 + 22 + 2 = 61. An unended line counts as well:
// 58 + 4 = 62.
const Framing framings[] = {
    // Line ends and the end of the head.
    {"CrLf", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", complete, "/x"},
    {"BareLf", "GET /x HTTP/1.0\nHost: a\n\n", complete, "/x"},
    {"CrInsideALine", "GET /a\rb HTTP/1.1\r\n\r\n", complete, "/a\rb"},
    {"HeadNotEnded", "GET /x HTTP/1.1\r\nHost: a\r\n", needMore},
    {"RequestLineNotEnded", "GET /x HTTP/1.1", needMore},
    {"NothingYet", "", needMore},
    {"OnlyTheFirstRequest", "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n", complete, "/1"},
    {"BytesAfterABadLineDoNotSaveIt", "GET\r\nGET /x HTTP/1.1\r\n\r\n", bad},

    // The request line and the methods the server takes.
    {"LowerCaseMethod", "get /x HTTP/1.1\r\n\r\n", complete, "/x"},
    {"Head", "HEAD /x HTTP/1.1\r\n\r\n", complete, "/x"},
    {"NoBlank", "GET\r\n\r\n", bad},
    {"EmptyRequestLine", "\r\nGET /x HTTP/1.1\r\n\r\n", bad},
    {"Put", "PUT /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", bad},
    {"DeleteBeforeItsHeadEnds", "DELETE /x HTTP/1.1\r\n", bad},

    // Headers.
    {"ContentTypeTrimmedNameWithoutCase", "POST / HTTP/1.1\r\ncontent-TYPE: \t text/plain \r\n\r\n",
     complete, "/", "text/plain"},
    {"LastContentTypeWins", "POST / HTTP/1.1\r\nContent-Type: a\r\nContent-Type: b\r\n\r\n",
     complete, "/", "b"},
    {"LineWithoutColonIgnored", "GET / HTTP/1.1\r\nnot a header\r\n\r\n", complete, "/"},

    // Bodies.
    {"BodyOfContentLength", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", complete, "/", "",
     "hello"},
    {"BytesAfterTheBodyIgnored", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef", complete,
     "/", "", "abc"},
    {"BodyCutShort", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhell", needMore},
    {"NoContentLengthNoBody", "POST / HTTP/1.1\r\nContent-Type: text/plain\r\n\r\nhello", complete,
     "/", "text/plain"},
    {"ContentLengthZero", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\nhello", complete, "/"},
    {"LastContentLengthWins", "POST / HTTP/1.1\r\nContent-Length: 9\r\nContent-Length: 2\r\n\r\nhi",
     complete, "/", "", "hi"},
    {"ContentLengthWithBlanks", "POST / HTTP/1.1\r\nContent-Length:  2 \r\n\r\nhi", complete, "/",
     "", "hi"},
    {"ContentLengthEmpty", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", bad},
    {"ContentLengthNotANumber", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\nhi", bad},
    {"ContentLengthSigned", "POST / HTTP/1.1\r\nContent-Length: +2\r\n\r\nhi", bad},
    {"ContentLengthNegative", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", bad},
    {"ContentLengthTooBigForAnyNumber",
     "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", bad},

    // The line limit, with its CR and LF split in every way below.
    {"RequestLineAtTheLimit", lineAtLimit + "\r\n\r\n", complete, targetAtLimit},
    {"RequestLineAtTheLimitBareLf", lineAtLimit + "\n\n", complete, targetAtLimit},
    {"RequestLineAtTheLimitAwaitingItsLf", lineAtLimit + "\r", needMore},
    {"RequestLineOverTheLimit", lineAtLimit + "a\r\n\r\n", bad},
    {"RequestLineOverTheLimitBeforeItsEnd", lineAtLimit + "a", bad},
    {"CrThatIsNoLineEndCounts", lineAtLimit + "\ra", bad},
    {"HeaderAtTheLimit", "GET /x HTTP/1.1\r\n" + headerAtLimit + "\r\n\r\n", complete, "/x"},
    {"HeaderOverTheLimit", "GET /x HTTP/1.1\r\n" + headerAtLimit + "b\r\n\r\n", bad},

    // Head and body limits: 16 + 21 + 21 + 2 bytes make a head of 60.
    {"HeadAtTheLimit", "GET / HTTP/1.1\r\nA: 0123456789012345\r\nB: 0123456789012345\r\n\r\n",
     complete, "/", "", "", small},
    {"HeadOverTheLimit", "GET / HTTP/1.1\r\nA: 0123456789012345\r\nB: 01234567890123456\r\n\r\n",
     bad, "", "", "", small},
    {"HeadAtTheLimitAwaitingItsLastLf",
     "GET / HTTP/1.1\r\nA: 0123456789012345\r\nB: 0123456789012345\r\n\r", needMore, "", "", "",
     small},
    {"HeadOverTheLimitInAnUnendedLine",
     "GET / HTTP/1.1\r\nA: 0123456789012345\r\nB: 0123456789012345\r\nC: 0", bad, "", "", "",
     small},
    {"BodyAtTheLimit", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", complete, "/", "",
     "0123456789", small},
    {"BodyOverTheLimit", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", bad, "", "", "", small},
};

struct Parsed {
    ParseResult result;
    std::string method, target, contentType, body;
};

// Cuts are offsets in rising order, none past the end; a smaller one after a larger would wrap the
// unsigned length. A cut at 0 or at the end feeds an empty piece, which must change nothing.
Parsed parseInPieces(const Framing& c, const std::vector<std::size_t>& cuts) {
    RequestParser parser(c.limits);
    std::size_t from = 0;
    for (auto cut : cuts) {
        // The answer is dropped even if it is final already; the last feed has to repeat it.
        parser.feed(std::string_view(c.bytes).substr(from, cut - from));
        from = cut;
    }
    auto result = parser.feed(std::string_view(c.bytes).substr(from));
    return {result, parser.requestLine().method, parser.requestLine().target, parser.contentType(),
            parser.body()};
}

void expectParsed(const Framing& c, const Parsed& got) {
    EXPECT_EQ(got.result, c.result);
    // What the parser holds when it is not complete is left open.
    if (c.result != ParseResult::Complete) return;
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.contentType, c.contentType);
    EXPECT_EQ(got.body, c.body);
}

class RequestFraming : public ::testing::TestWithParam<Framing> {};

TEST_P(RequestFraming, GivesTheSameAnswerHoweverTheBytesAreCut) {
    const auto& c = GetParam();
    {
        SCOPED_TRACE("in one piece");
        expectParsed(c, parseInPieces(c, {}));
    }
    // Short requests are cut at every place; long ones around each line end,
    // where a CR and its LF can arrive in different reads.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
        bool nearLineEnd = false;
        // Looks at two bytes on either side of the cut. With the first CR at offset 16384, cuts
        // are tried from 16383 on, so the CR and LF arrive together in some and parted in others.
        for (std::size_t i = cut > 2 ? cut - 2 : 0; i < std::min(cut + 2, c.bytes.size()); ++i)
            nearLineEnd = nearLineEnd || c.bytes[i] == '\r' || c.bytes[i] == '\n';
        // Cutting a 16 KB request at each place would parse it some 16,000 times.
        if (c.bytes.size() > 512 && !nearLineEnd) continue;
        SCOPED_TRACE("cut at " + std::to_string(cut));
        expectParsed(c, parseInPieces(c, {cut}));
        if (HasFailure()) return;
    }
    std::vector<std::size_t> everyByte;
    // Starting at 1 avoids an empty first piece: n bytes give n - 1 cuts and n feeds of one byte.
    for (std::size_t i = 1; i < c.bytes.size(); ++i) everyByte.push_back(i);
    SCOPED_TRACE("byte by byte");
    expectParsed(c, parseInPieces(c, everyByte));
}

// Googletest accepts letters, digits and underscores in these names and no duplicates, which binds
// the names in the table.
INSTANTIATE_TEST_SUITE_P(Cases, RequestFraming, ::testing::ValuesIn(framings),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(RequestParser, ItsAnswerStaysOnceGiven) {
    RequestParser done;
    ASSERT_EQ(done.feed("GET /a HTTP/1.1\r\n\r\n"), ParseResult::Complete);
    EXPECT_EQ(done.feed("GET"), ParseResult::Complete);
    EXPECT_EQ(done.requestLine().target, "/a");

    RequestParser refused;
    // PUT is refused at the end of the request line; the blank line that would end the head comes
    // too late to change that.
    ASSERT_EQ(refused.feed("PUT / HTTP/1.1\r\n"), ParseResult::Bad);
    EXPECT_EQ(refused.feed("\r\n"), ParseResult::Bad);
    EXPECT_EQ(refused.result(), ParseResult::Bad);
}

TEST(RequestParser, TheCompleteRequestIsDecodedWithItsFormBody) {
    RequestParser parser;
    ASSERT_EQ(parser.feed("post /a%20b?interval=5 HTTP/1.1\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\n"
                          "Content-Length: 16\r\n\r\nid=T1&leftaxis=4"),
              ParseResult::Complete);
    auto request = parser.takeRequest();
    EXPECT_EQ(request.Command, "POST");
    // The target stays as sent, while Document loses the query and has its %20 decoded.
    EXPECT_EQ(request.Target, "/a%20b?interval=5");
    EXPECT_EQ(request.Document, "/a b");
    EXPECT_EQ(request.ContentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(request.Body, "id=T1&leftaxis=4");
    // The body is split at its &, but the query follows the last field after a CR and LF in the
    // same entry, so three fields give two entries.
    EXPECT_EQ(request.Params, (std::vector<std::string>{"id=T1", "leftaxis=4\r\ninterval=5"}));
}

}  // namespace
}  // namespace corvalis
