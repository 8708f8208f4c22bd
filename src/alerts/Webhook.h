#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/Failure.h"

namespace corvalis {

// How long a post may wait: the connection on its own, and the whole post.
struct WebhookLimits {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds whole{15000};
};

// How loudly a push service (ntfy's Priority header) rings the phone: an
// alert high, the transmitter's silence urgent, since no other alert can
// fire then; the Test mail at the service's default, without the header.
enum class PushPriority { none, high, urgent };

// One alert as a push service (ntfy and its kind) takes it: the text as the
// body, the mail's subject as the Title header, and for an alert Tags:
// warning and its Priority, neither for the Test mail. Texts are UTF-8.
struct WebhookMessage {
    std::string title;
    std::string body;
    PushPriority priority = PushPriority::high;
};

// The message of the alert mail for text under title: the same subject and
// alert text the mail carries.
[[nodiscard]] WebhookMessage webhookMessage(std::string_view title, std::string_view text,
                                            PushPriority priority);

// Why url cannot be posted to (it is no http or https address), or nothing.
[[nodiscard]] MaybeFailure checkWebhookAddress(std::string_view url);

// Posts alerts with libcurl. A post may run on any thread; stop() cuts off
// the posts in progress within about a second and makes later ones fail.
class Webhook {
public:
    explicit Webhook(WebhookLimits limits = {}) : limits_(limits) {}

    // Posts message to url and waits for the answer, within the limits. A
    // failure says which address could not be reached and why, or which
    // status it answered with.
    [[nodiscard]] MaybeFailure post(const std::string& url, const WebhookMessage& message) const;

    void stop() { stopping_ = true; }

private:
    WebhookLimits limits_;
    std::atomic<bool> stopping_{false};
};

// Posts alerts one after the other on one thread of its own, started with
// the first post: a flood of alerts waits in a small queue instead of
// making a thread each. When the queue is full the oldest post waiting is
// dropped for the new one; that is said once, and again only after the
// queue has emptied.
class WebhookSender {
public:
    static constexpr std::size_t kMostWaiting = 16;

    // report gets each failed post's message and the notice of a full queue,
    // on the sender's thread or the poster's; it must not wait.
    explicit WebhookSender(std::function<void(const std::string&)> report,
                           WebhookLimits limits = {}, std::size_t mostWaiting = kMostWaiting);
    // Stops, as stop() does.
    ~WebhookSender();
    WebhookSender(const WebhookSender&) = delete;
    WebhookSender& operator=(const WebhookSender&) = delete;

    // Queues the post and returns at once.
    void post(std::string url, WebhookMessage message);
    // Cuts off the post in progress, drops those waiting and ends the
    // thread, within about a second; later posts are dropped.
    void stop();
    // True once nothing waits or is being posted, within bound.
    [[nodiscard]] bool waitIdle(std::chrono::milliseconds bound);

private:
    struct Post {
        std::string url;
        WebhookMessage message;
    };
    void send();

    std::function<void(const std::string&)> report_;
    Webhook webhook_;
    std::size_t mostWaiting_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Post> waiting_;
    bool posting_ = false;
    bool stopping_ = false;
    bool droppedSaid_ = false;
    std::thread thread_;
};

}  // namespace corvalis
