/*
 * Checks which webhook addresses are accepted, then sends real posts to a test server that records
 * what arrives and can be told never to answer. A post holds its caller until it ends and returns
 * nothing on success or a failure with a message, so the tests read the outcome from the returned
 * value. A post left waiting ends either by stop(), called from another thread, or by its time
 * bound.
 */
#include "alerts/Webhook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/WebhookTestServer.h"

namespace corvalis::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(WebhookAddress, OnlyHttpAndHttpsAddressesAreTaken) {
    struct Case {
        const char* url;
        bool taken;
    };
    // The scheme may be in capitals, but it must be there and a host must follow it. Spaces and
    // line breaks are refused; a CR LF in a request would end the header line and start another,
    // here "X: y".
    const Case cases[] = {
        {"https://ntfy.sh/garage-alerts", true},
        {"http://192.168.1.5:8080/hook", true},
        {"HTTPS://ntfy.example.org/t", true},
        {"ftp://ntfy.sh/t", false},
        {"ntfy.sh/t", false},
        {"https://", false},
        {"file:///etc/passwd", false},
        {"https://ntfy.sh/a b", false},
        {"https://ntfy.sh/a\r\nX: y", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto refused = checkWebhookAddress(c.url);
        EXPECT_EQ(!refused.has_value(), c.taken);
        if (refused) {
            EXPECT_THAT(refused->message(), HasSubstr("the alert webhook '"));
        }
    }
}

// The transmitter's degree sign arrives as the Windows-1252 byte; the post
// carries it as UTF-8, and the Title header as an encoded word.
TEST(Webhook, PostsTheTextAsUtf8AndAnAsciiTitleHeader) {
    WebhookTestServer receiver;
    ASSERT_NE(receiver.port(), 0);
    // The byte B0 is 2 * 64 + 48, so UTF-8 writes it as C2 (C0 + 2) and B0 (80 + 30 in hex).
    const auto message =
        webhookMessage("Shed", "Shed High temperature (41.5\xB0)", PushPriority::high);
    EXPECT_EQ(Webhook().post(receiver.url(), message), std::nullopt);
    ASSERT_TRUE(receiver.waitForRequests(1));
    const auto post = receiver.requests().at(0);
    EXPECT_EQ(post.body, "Shed High temperature (41.5\xC2\xB0)");
    EXPECT_EQ(post.headers.at("title"),
              "=?UTF-8?B?U2hlZCBTaGVkIEhpZ2ggdGVtcGVyYXR1cmUgKDQxLjXCsCk=?=");
    // High priority adds both of these headers; PushPriority::none, used in the next test, sends
    // neither.
    EXPECT_EQ(post.headers.at("tags"), "warning");
    EXPECT_EQ(post.headers.at("priority"), "high");
    EXPECT_THAT(post.headers.at("content-type"), HasSubstr("charset=utf-8"));
}

// stop() cuts off a post that waits for its answer, long before its bound.
TEST(Webhook, StopCutsOffAPostThatWaits) {
    WebhookTestServer receiver(WebhookTestServer::Answer::never);
    ASSERT_NE(receiver.port(), 0);
    Webhook webhook(WebhookLimits{5000ms, 60000ms});
    // The post blocks, so it runs on its own thread. The future is declared after the receiver and
    // the webhook because its destructor waits for that thread, which uses both.
    auto post = std::async(std::launch::async, [&] {
        return webhook.post(receiver.url(),
                            webhookMessage("Shed", "Shed TEST (3.70v)", PushPriority::none));
    });
    // Once the request has arrived the post is surely waiting for its answer, so stop() meets a
    // post under way and not one still to begin.
    ASSERT_TRUE(receiver.waitForRequests(1));
    webhook.stop();
    ASSERT_EQ(post.wait_for(10s), std::future_status::ready);
    const auto failure = post.get();
    ASSERT_TRUE(failure.has_value());
    // The message tells a stop from a timeout, which would also have ended the post.
    EXPECT_THAT(failure->message(), HasSubstr("the program is ending"));
    EXPECT_FALSE(receiver.requests().at(0).headers.contains("tags"));
    EXPECT_FALSE(receiver.requests().at(0).headers.contains("priority"));
}

// The whole post is bounded, whatever the receiver does.
TEST(Webhook, APostThatGetsNoAnswerEndsOnItsBound) {
    WebhookTestServer receiver(WebhookTestServer::Answer::never);
    ASSERT_NE(receiver.port(), 0);
    const auto failure =
        Webhook(WebhookLimits{1000ms, 1500ms})
            .post(receiver.url(), webhookMessage("Shed", "Shed TEST", PushPriority::none));
    ASSERT_TRUE(failure.has_value());
    EXPECT_THAT(failure->message(), HasSubstr("the alert webhook " + receiver.url() + " failed: "));
    EXPECT_THAT(failure->message(), HasSubstr("timed out"));
}

}  // namespace
}  // namespace corvalis::test
