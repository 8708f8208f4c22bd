/*
 * Checks how a request line and a form body become a method, a document and a list of parameters,
 * mostly with tables of input and expected output. The tests follow the path of a request: the
 * line is cut in three, the query is cut into entries that are decoded one by one, a value is
 * looked up by name, and decodeRequest does the splitting and decoding for a whole request.
 */
#include "intake/RequestDecoding.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvalis {
namespace {

using Entries = std::vector<std::string>;

TEST(RequestLine, SplitsAtTheFirstAndLastBlank) {
    // Blanks between the first and the last stay in the target. With a single blank, as in "GET
    // /x", it is both first and last, so the target is empty and "/x" lands in the version.
    struct Case {
        const char* line;
        const char* method;
        const char* target;
        const char* version;
    } cases[] = {
        {"GET /?id=T1 HTTP/1.1", "GET", "/?id=T1", "HTTP/1.1"},
        {"get /x HTTP/1.0", "GET", "/x", "HTTP/1.0"},
        {"GET /a b/c HTTP/1.1", "GET", "/a b/c", "HTTP/1.1"},
        {"POST  /x HTTP/1.1", "POST", " /x", "HTTP/1.1"},
        {"GET /x", "GET", "", "/x"},
        {"HEAD / ", "HEAD", "/", ""},
    };
    for (const auto& c : cases) {
        auto line = parseRequestLine(c.line);
        ASSERT_TRUE(line) << c.line;
        EXPECT_EQ(line->method, c.method) << c.line;
        EXPECT_EQ(line->target, c.target) << c.line;
        EXPECT_EQ(line->version, c.version) << c.line;
    }
    // Without a blank there is no result at all.
    EXPECT_FALSE(parseRequestLine("GET"));
    EXPECT_FALSE(parseRequestLine(""));
}

TEST(DecodeEntry, PlusThenPercentEscapes) {
    // Plus signs turn into blanks before the escapes are decoded, so %2b gives a plus that stays;
    // the other order would lose it.
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"leftaxis=2+1", "leftaxis=2 1"},
        {"leftaxis=%32%31", "leftaxis=21"},
        {"a=%2b", "a=+"},
        {"a=%2B%2b", "a=++"},
        {"a=%00b", "a=b"},  // code 0 gives nothing
        {"a=%zzb", "a=b"},  // not hex: the three characters go
        {"a=%4", "a="},     // cut short at the end
        {"a=%", "a="},
        {"a=%e9", "a=\xe9"},  // a byte above 127 stays a byte
        {"a=%26b", "a=&b"},
        {"a%3Db=c", "a=b=c"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeEntry(c.in), c.out) << c.in;
}

TEST(DecodeParams, CutsAtEveryAmpersandBeforeDecoding) {
    // As the cut comes first, the %26 in "a=%26&b" stays inside its entry: two entries, not three.
    // Empty entries between ampersands are kept, but an empty query has none.
    struct Case {
        const char* query;
        Entries entries;
    } cases[] = {
        {"", {}},
        {"id=T1", {"id=T1"}},
        {"id=T1&leftaxis=21.5", {"id=T1", "leftaxis=21.5"}},
        {"a=1&&b=2&", {"a=1", "", "b=2", ""}},
        {"&", {"", ""}},
        {"a=%26&b", {"a=&", "b"}},
        {"a=1?b=2", {"a=1?b=2"}},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeParams(c.query), c.entries) << c.query;
}

TEST(Values, FirstEntryWhoseNameMatchesWithoutCase) {
    Entries params{"novalue", "id=T1", "ID=X", "leftaxis=", "a%3Db", "x=1=2"};
    EXPECT_EQ(Values(params, "id"), "T1");
    EXPECT_EQ(Values(params, "Id"), "T1");
    EXPECT_EQ(Values(params, "leftaxis"), "");
    EXPECT_EQ(Values(params, "missing"), "");
    EXPECT_EQ(Values(params, "novalue"), "");  // an entry without '=' has no name
    EXPECT_EQ(Values(params, "x"), "1=2");
    // The entry is decoded to "a=b=c" before the lookup, and the name ends at its first '='.
    EXPECT_EQ(Values(decodeParams("a%3Db=c"), "a"), "b=c");
}

TEST(DecodeRequest, SplitsTargetIntoDocumentAndParams) {
    // Only the first question mark splits the target. In the document a backslash becomes a slash
    // and dot segments are kept as they are; in "/a%3d/b=%41" the escape after the literal '='
    // stays undecoded.
    struct Case {
        const char* method;
        const char* target;
        const char* document;
        Entries params;
    } cases[] = {
        {"GET", "/?id=T1&leftaxis=21.5", "/", {"id=T1", "leftaxis=21.5"}},
        {"GET", "/?", "/", {}},
        {"GET", "/HighChart.htm?v=2", "/HighChart.htm", {"v=2"}},
        {"GET", "/a?b?c", "/a", {"b?c"}},
        {"GET", "/js/high%20stock.js", "/js/high stock.js", {}},
        {"GET", "/js\\x.js", "/js/x.js", {}},
        {"GET", "/%2e%2e/x.txt", "/../x.txt", {}},
        {"GET", "/a+b/c+d", "/a b/c d", {}},
        {"GET", "/a%3d/b=%41", "/a=/b=%41", {}},
        {"GET", "*", "*", {}},
        {"GET", "", "", {}},
    };
    for (const auto& c : cases) {
        HttpRequest request;
        decodeRequest({c.method, c.target, "HTTP/1.1"}, request);
        EXPECT_EQ(request.Command, c.method);
        EXPECT_EQ(request.Document, c.document) << c.target;
        EXPECT_EQ(request.Params, c.params) << c.target;
    }
}

TEST(DecodeRequest, FormBodyGoesBeforeTheQuery) {
    HttpRequest request;
    // The type matches in any case and with a charset after it.
    request.ContentType = "Application/X-WWW-Form-Urlencoded; charset=UTF-8";
    request.Body = "a=1&b=2";
    decodeRequest({"POST", "/x?c=3", "HTTP/1.1"}, request);
    // Body and query are joined by a line break, not an ampersand, so b=2 and c=3 form one entry.
    EXPECT_EQ(request.Params, (Entries{"a=1", "b=2\r\nc=3"}));

    HttpRequest bodyOnly;
    bodyOnly.ContentType = "application/x-www-form-urlencoded";
    bodyOnly.Body = "id=T1";
    decodeRequest({"GET", "/", "HTTP/1.1"}, bodyOnly);
    EXPECT_EQ(bodyOnly.Params, (Entries{"id=T1"}));

    // A body of another type adds no parameters.
    HttpRequest otherType;
    otherType.ContentType = "text/plain";
    otherType.Body = "id=T1";
    decodeRequest({"GET", "/", "HTTP/1.1"}, otherType);
    EXPECT_TRUE(otherType.Params.empty());
}

}  // namespace
}  // namespace corvalis
