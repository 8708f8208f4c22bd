#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/DisplayPort.h"
#include "home/MqttMessages.h"

struct mosquitto;

namespace corvalis {

// Publishes each accepted reading to an MQTT broker, on a thread of its own.
// A reading only leaves its latest state here and never waits for the
// broker: what is not yet sent is replaced by what comes next, so the queue
// is one message per topic. While the broker cannot be reached the thread
// tries again, waiting longer each time up to maxRetry, and sends the
// latest state once it is back. A failure is one line through showNotice.
class MqttPublisher {
public:
    struct Timing {
        std::chrono::milliseconds firstRetry{1000};
        std::chrono::milliseconds maxRetry{10000};
        // How long a clean close waits for "offline" to reach the broker.
        std::chrono::milliseconds closeWait{2000};
    };

    explicit MqttPublisher(DisplayPort& display);
    MqttPublisher(DisplayPort& display, Timing timing);
    // A clean close: "offline", then the disconnection.
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // The settings of the moment, without a reading: connects, or leaves a
    // broker that is no longer the one set.
    void configure(MqttSettings settings);
    // The settings of the moment and a reading to publish.
    void publish(MqttSettings settings, MqttReading reading);

private:
    void run();
    void follow(const MqttSettings& settings, std::unique_lock<std::mutex>& lock);
    void connect(std::unique_lock<std::mutex>& lock);
    void closeClient(std::unique_lock<std::mutex>& lock);
    void step();
    void failed(const char* what, int code);
    void scheduleRetry();
    void sendWanted();
    void notice(const std::string& text);
    void connected(int code);
    void published(int mid);
    // Makes a connect or reconnect call with the login set only during it.
    int withLogin(const std::function<int()>& connectCall);

    DisplayPort& display_;
    Timing timing_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::optional<MqttSettings> nextSettings_;
    std::optional<MqttReading> nextReading_;

    // The publisher's thread only, so that no lock of ours is taken inside
    // libmosquitto's callbacks.
    MqttSettings current_;
    mosquitto* client_ = nullptr;
    bool connected_ = false;
    bool waiting_ = false;  // for retryAt_
    bool refused_ = false;
    bool announce_ = false;  // "online" is due  // by the broker's answer, not the network
    std::chrono::steady_clock::time_point retryAt_{};
    std::chrono::milliseconds retryWait_{};
    std::map<std::string, std::string> wanted_;  // every retained message, by topic
    std::map<std::string, bool> unsent_;
    std::string lastNotice_;
    int closeMid_ = -1;
    bool closeAcknowledged_ = false;

    std::thread thread_;
};

}  // namespace corvalis
