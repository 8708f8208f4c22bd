#include <dirent.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alerts/Webhook.h"
#include "support/WebhookTestServer.h"

namespace corvalis::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The threads of this process.
std::size_t threadCount() {
    std::size_t count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent* entry = ::readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(tasks);
    return count;
}

// What the sender reported, in order.
class Reports {
public:
    void operator()(const std::string& text) {
        std::lock_guard lock(mutex_);
        texts_.push_back(text);
    }
    [[nodiscard]] std::size_t countOf(const std::string& part) {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (const auto& text : texts_) count += text.find(part) != std::string::npos;
        return count;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

constexpr const char* cannotKeepUp = "the alert webhook cannot keep up";

// A flood of alerts to a receiver that never answers: the posts go one after
// the other on one thread; while one waits for its bound, the queue keeps
// the newest and drops the oldest, which is said once.
TEST(WebhookSender, AFloodWaitsOnOneThreadAndDropsTheOldest) {
    WebhookTestServer receiver(WebhookTestServer::Answer::never);
    ASSERT_NE(receiver.port(), 0);
    Reports reports;
    const std::size_t before = threadCount();
    WebhookSender sender([&reports](const std::string& text) { reports(text); },
                         WebhookLimits{1000ms, 400ms}, 2);
    auto alert = [](int number) {
        return webhookMessage("Shed", "Shed alert " + std::to_string(number), PushPriority::high);
    };
    sender.post(receiver.url(), alert(0));
    ASSERT_TRUE(receiver.waitForRequests(1));
    for (int number = 1; number <= 40; ++number) sender.post(receiver.url(), alert(number));
    EXPECT_LE(threadCount(), before + 1);

    ASSERT_TRUE(receiver.waitForRequests(3));
    ASSERT_TRUE(sender.waitIdle(10s));
    std::vector<std::string> bodies;
    for (const auto& post : receiver.requests()) bodies.push_back(post.body);
    EXPECT_THAT(bodies, ElementsAre("Shed alert 0", "Shed alert 39", "Shed alert 40"));
    EXPECT_EQ(reports.countOf(cannotKeepUp), 1u);
    EXPECT_EQ(reports.countOf("timed out"), 3u);
}

// Every post to a receiver that answers arrives, in the order posted, and
// nothing is reported.
TEST(WebhookSender, EveryPostToAnAnsweringReceiverArrivesInOrder) {
    WebhookTestServer receiver;
    ASSERT_NE(receiver.port(), 0);
    Reports reports;
    WebhookSender sender([&reports](const std::string& text) { reports(text); });
    for (int number = 0; number < 5; ++number)
        sender.post(receiver.url(),
                    webhookMessage("Shed", "Shed " + std::to_string(number), PushPriority::high));
    ASSERT_TRUE(receiver.waitForRequests(5));
    ASSERT_TRUE(sender.waitIdle(10s));
    std::vector<std::string> bodies;
    for (const auto& post : receiver.requests()) bodies.push_back(post.body);
    EXPECT_THAT(bodies, ElementsAre("Shed 0", "Shed 1", "Shed 2", "Shed 3", "Shed 4"));
    EXPECT_EQ(reports.countOf(""), 0u);
}

// stop() cuts off the post that waits, drops those queued behind it and
// takes no more.
TEST(WebhookSender, StopCutsOffTheWaitingPostAndDropsTheRest) {
    WebhookTestServer receiver(WebhookTestServer::Answer::never);
    ASSERT_NE(receiver.port(), 0);
    Reports reports;
    WebhookSender sender([&reports](const std::string& text) { reports(text); },
                         WebhookLimits{5000ms, 60000ms});
    for (int number = 0; number < 3; ++number)
        sender.post(receiver.url(), webhookMessage("Shed", "Shed alert", PushPriority::high));
    ASSERT_TRUE(receiver.waitForRequests(1));
    const auto stopAt = std::chrono::steady_clock::now();
    sender.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 10s) << "the post was not cut off";
    sender.post(receiver.url(), webhookMessage("Shed", "Shed alert", PushPriority::high));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(receiver.requests().size(), 1u);
    EXPECT_EQ(reports.countOf("the program is ending"), 1u);
}

}  // namespace
}  // namespace corvalis::test
