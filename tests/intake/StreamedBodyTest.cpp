// Bodies the server pulls from a stream a part at a time and sends as
// chunks: in order and whole, the head alone for HEAD, cut off without the
// last chunk when the stream fails, and counted in what replies hold.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "intake/HttpServer.h"
#include "support/RawClient.h"

namespace corvalis::test {
namespace {

// Gives its parts one after the other, then fails when told to.
class PartsStream : public BodyStream {
public:
    PartsStream(std::vector<std::string> parts, bool failAtEnd)
        : parts_(std::move(parts)), failAtEnd_(failAtEnd) {}

    bool next(std::string& out) override {
        if (given_ == parts_.size() && failAtEnd_) throw std::runtime_error("read failed");
        out = given_ < parts_.size() ? parts_[given_] : std::string();
        return given_++ < parts_.size();
    }
    [[nodiscard]] std::size_t mostHeld() const override { return 80 << 10; }

private:
    std::vector<std::string> parts_;
    bool failAtEnd_;
    std::size_t given_ = 0;
};

// An empty part is one with nothing in it yet, not the end.
const std::vector<std::string> parts{"time,x\r\n", std::string(200'000, 'a'), "", "", "b",
                                     "last\r\n"};

std::string whole() {
    std::string body;
    for (const auto& part : parts) body += part;
    return body;
}

HttpServer::Handler streaming() {
    return [](const HttpRequest& request, HttpResponse& response) {
        response.contentType = "text/csv";
        response.attachmentName = "readings.csv";
        response.sendBody = request.Command != "HEAD";
        response.stream = std::make_shared<PartsStream>(parts, request.Document == "/failing");
    };
}

TEST(StreamedBody, IsSentAsChunksInOrderAndWhole) {
    HttpServer server(streaming());
    ASSERT_FALSE(server.start({"127.0.0.1", 0}));
    const RawReply reply = get(server.port(), "/export");
    EXPECT_EQ(reply.status, 200) << reply.raw.substr(0, 300);
    EXPECT_EQ(reply.headers.at("transfer-encoding"), "chunked");
    EXPECT_EQ(reply.headers.count("content-length"), 0u);
    EXPECT_EQ(reply.headers.at("content-disposition"), "attachment; filename=\"readings.csv\"");
    EXPECT_TRUE(reply.complete);
    EXPECT_TRUE(reply.body == whole()) << reply.body.size();

    const RawReply head = get(server.port(), "/export", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.at("transfer-encoding"), "chunked");
    EXPECT_TRUE(head.raw.ends_with("\r\n\r\n"));
    EXPECT_EQ(head.body, "");
    EXPECT_TRUE(server.stop());
}

// A client of HTTP/1.0 knows no chunks: it gets the body as it is, ended
// by the close, and would otherwise keep the chunks' size lines in it.
TEST(StreamedBody, IsSentWithoutChunksToAnHttp10Client) {
    HttpServer server(streaming());
    ASSERT_FALSE(server.start({"127.0.0.1", 0}));
    const RawReply reply =
        exchange(server.port(), "GET /export HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(reply.status, 200) << reply.raw.substr(0, 300);
    EXPECT_EQ(reply.headers.count("transfer-encoding"), 0u);
    EXPECT_EQ(reply.headers.count("content-length"), 0u);
    EXPECT_TRUE(reply.body == whole()) << reply.body.size();
    EXPECT_TRUE(server.stop());
}

// A failed read cannot be told in the status, which has gone: the
// connection ends without the last chunk, and the server goes on.
TEST(StreamedBody, AFailureCutsTheReplyOffWithoutItsLastChunk) {
    HttpServer server(streaming());
    ASSERT_FALSE(server.start({"127.0.0.1", 0}));
    const RawReply cut = get(server.port(), "/failing");
    EXPECT_EQ(cut.status, 200);
    EXPECT_FALSE(cut.complete);
    EXPECT_FALSE(cut.raw.ends_with("0\r\n\r\n"));
    EXPECT_TRUE(cut.body == whole()) << cut.body.size();
    EXPECT_TRUE(get(server.port(), "/export").complete);
    EXPECT_TRUE(server.stop());
}

// What a stream holds counts as what its reply holds: with no room beyond
// each reply's small share, a stream that may hold more is refused with 503.
TEST(StreamedBody, CountsAsWhatItsReplyHolds) {
    ServerLimits limits;
    limits.smallReply = 64 << 10;
    limits.maxReplyBytes = 0;
    HttpServer server(streaming(), limits);
    ASSERT_FALSE(server.start({"127.0.0.1", 0}));
    const RawReply refused = get(server.port(), "/export");
    EXPECT_EQ(refused.status, 503) << refused.raw.substr(0, 300);
    EXPECT_TRUE(server.stop());
}

}  // namespace
}  // namespace corvalis::test
