#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/DisplayPort.h"
#include "home/MqttMessages.h"

struct mosquitto;

namespace corvalis {

// Publishes each accepted reading to an MQTT broker, on a thread of its own.
// The broker's settings are one thing, the transmitters it names there
// another: a transmitter is announced ("online", discovery) once and then
// sends its readings over the same connection, whose one will says
// "offline" for the whole program. A reading only leaves its
// latest state here and never waits for the broker: what is not yet sent is
// replaced by what comes next, so the queue is one reading per transmitter
// and one message per topic. While the broker cannot be reached the thread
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

    // The broker of the moment and a transmitter to announce, without a
    // reading: connects, or leaves a broker that is no longer the one set.
    void configure(MqttBrokerSettings broker, MqttDevice device);
    // The broker of the moment and a transmitter's reading to publish.
    void publish(MqttBrokerSettings broker, MqttDevice device, MqttReading reading);

private:
    // What a transmitter has handed in and the thread has not taken yet.
    struct Pending {
        MqttDevice device;
        std::optional<MqttReading> reading;
        std::uint64_t order = 0;  // of its first hand-in
    };

    // The transmitter's entry in next_, numbered in the order first handed in.
    Pending& entryOf(const std::string& id);

    void run();
    void take(std::unique_lock<std::mutex>& lock);
    bool follow(const MqttBrokerSettings& broker, std::unique_lock<std::mutex>& lock);
    bool learn(const MqttDevice& device);
    void discover(const MqttDevice& device);
    void want(std::vector<MqttMessage> messages);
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
    std::optional<MqttBrokerSettings> nextBroker_;
    std::map<std::string, Pending> next_;  // by the transmitter's ID
    std::uint64_t handedIn_ = 0;

    // The publisher's thread only, so that no lock of ours is taken inside
    // libmosquitto's callbacks.
    MqttBrokerSettings current_;
    std::map<std::string, MqttDevice> devices_;  // every transmitter announced, by ID
    // The transmitter the connection is named after: the first one handed
    // in whose topics can be used.
    std::optional<MqttDevice> namedAfter_;
    mosquitto* client_ = nullptr;
    bool connected_ = false;
    bool waiting_ = false;            // for retryAt_
    bool refused_ = false;            // by the broker's answer, not the network
    std::set<std::string> announce_;  // availability topics where "online" is due
    std::set<std::string> retire_;    // config topics to empty once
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
