/*
 * Posts alert texts over HTTP with libcurl, either directly or through a queue. A queued post goes
 * from the caller into waiting_, and the sender's one thread takes it out, runs the blocking
 * transfer with the mutex released and reports a failure. The mutex guards the queue and its
 * flags, and changed_ signals every change to waitIdle and to the thread. Stopping sets two flags:
 * the sender's ends the loop, the webhook's aborts the transfer under way.
 */
#include "alerts/Webhook.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "alerts/MailMessage.h"

namespace corvalis {

namespace {

// Only A to Z change, whatever the locale, so UTF-8 bytes pass through untouched.
std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// An HTTP header carries ASCII; anything else goes as RFC 2047 encoded words,
// which the push services read, kept on one line.
std::string headerValue(std::string_view utf8) {
    std::string encoded = encodeHeaderText(utf8);
    std::string line;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        // Dropping CR and LF joins folded lines and keeps a title from starting a header of its
        // own.
        if (encoded[i] == '\r' || encoded[i] == '\n') continue;
        line += encoded[i];
    }
    return line;
}

// Every address's text in a line of standard error: no control characters.
std::string printableAddress(std::string_view url) {
    std::string shown;
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and turn
    // into question marks.
    for (char c : url) shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    return shown;
}

// libcurl writes the answer to standard output when it has no write callback, and a count other
// than the one it passed in would fail the transfer.
std::size_t ignoreAnswer(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

// libcurl calls this during the transfer; a nonzero result ends it with CURLE_ABORTED_BY_CALLBACK.
int cutOffWhenStopping(void* stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(stopping)->load() ? 1 : 0;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

WebhookMessage webhookMessage(std::string_view title, std::string_view text,
                              PushPriority priority) {
    return WebhookMessage{mailSubject(title, text), mailText(text), priority};
}

MaybeFailure checkWebhookAddress(std::string_view url) {
    const std::string lower = lowerCase(url);
    const bool http = lower.starts_with("http://") && lower.size() > 7;
    const bool https = lower.starts_with("https://") && lower.size() > 8;
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            return Failure("the alert webhook '" + printableAddress(url) +
                           "' is not used: an address has no blanks or control characters");
    if (!http && !https)
        return Failure("the alert webhook '" + printableAddress(url) +
                       "' is not used: it must be an http:// or https:// address");
    return std::nullopt;
}

MaybeFailure Webhook::post(const std::string& url, const WebhookMessage& message) const {
    if (auto bad = checkWebhookAddress(url)) return bad;
    const std::string where = "the alert webhook " + printableAddress(url) + " failed: ";
    if (stopping_) return Failure(where + "the program is ending");
    // Runs once for the process, even when several threads post at the same time; a failed start
    // is remembered and fails every later post.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialised) return Failure(where + "libcurl could not start");
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return Failure(where + "libcurl could not start");
    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto addHeader = [&headers](const std::string& line) {
        curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
        // On success the old list is part of the longer one, so ownership is released first; reset
        // alone would free nodes still in use. On failure the old list stays owned, without the
        // new line.
        if (longer) {
            (void)headers.release();
            headers.reset(longer);
        }
    };
    addHeader("Title: " + headerValue(message.title));
    if (message.priority != PushPriority::none) {
        addHeader("Tags: warning");
        addHeader(message.priority == PushPriority::urgent ? "Priority: urgent" : "Priority: high");
    }
    addHeader("Content-Type: text/plain; charset=utf-8");
    // No waiting for a "100 Continue" that a small receiver never sends.
    addHeader("Expect:");

    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, since posts run on threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy the body here; message outlives the transfer because the call below
    // blocks.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, message.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(message.body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.whole.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, ignoreAnswer);
    // The progress callback is called only when this is 0, and stopping depends on it.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, cutOffWhenStopping);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stopping_);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

    const CURLcode result = curl_easy_perform(c);
    if (result != CURLE_OK) {
        if (result == CURLE_ABORTED_BY_CALLBACK) return Failure(where + "the program is ending");
        return Failure(where +
                       (error[0] != '\0' ? std::string(error) : curl_easy_strerror(result)));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Redirects are not followed, so a 301 counts as a failure too.
    if (status < 200 || status > 299)
        return Failure(where + "the server answered with status " + std::to_string(status));
    return std::nullopt;
}

WebhookSender::WebhookSender(std::function<void(const std::string&)> report, WebhookLimits limits,
                             std::size_t mostWaiting)
    : report_(std::move(report)),
      webhook_(limits),
      mostWaiting_(std::max<std::size_t>(mostWaiting, 1)) {}

WebhookSender::~WebhookSender() {
    stop();
}

void WebhookSender::post(std::string url, WebhookMessage message) {
    bool sayDropped = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        // The post in progress has already left the queue and does not count: with a limit of 16,
        // a post arriving while 16 wait removes the oldest and 16 wait again.
        if (waiting_.size() >= mostWaiting_) {
            waiting_.pop_front();
            sayDropped = !droppedSaid_;
            droppedSaid_ = true;
        }
        waiting_.push_back({std::move(url), std::move(message)});
        // The new thread blocks on the mutex until this block ends. The stopping_ check above
        // keeps a post after stop() from starting another one.
        if (!thread_.joinable()) thread_ = std::thread([this] { send(); });
        changed_.notify_all();
    }
    // Reported after the mutex is released, so a slow report does not hold up the sender's thread.
    if (sayDropped)
        report_("the alert webhook cannot keep up: " + std::to_string(mostWaiting_) +
                " posts wait, so the oldest ones are dropped");
}

void WebhookSender::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        waiting_.clear();
        changed_.notify_all();
    }
    // The join comes after the mutex is released, because send() must take it again to see
    // stopping_ and return. A second call, as from the destructor after stop(), finds nothing to
    // join.
    webhook_.stop();
    if (thread_.joinable()) thread_.join();
}

bool WebhookSender::waitIdle(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return waiting_.empty() && !posting_; });
}

void WebhookSender::send() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (stopping_) return;
        Post next = std::move(waiting_.front());
        waiting_.pop_front();
        // Set under the same lock as the removal, so waitIdle cannot take an empty queue for idle
        // while this post is still to run.
        posting_ = true;
        lock.unlock();
        MaybeFailure failure = webhook_.post(next.url, next.message);
        // posting_ is still true here, so waitIdle returns true only after the failure has been
        // reported.
        if (failure) report_(failure->message());
        lock.lock();
        posting_ = false;
        if (waiting_.empty()) droppedSaid_ = false;
        changed_.notify_all();
    }
}

}  // namespace corvalis
