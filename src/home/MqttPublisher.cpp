#include "home/MqttPublisher.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

namespace corvalis {

namespace {

// libmosquitto wants its global set-up once per process.
void initLibrary() {
    static const int once = mosquitto_lib_init();
    (void)once;
}

constexpr int qos = 1;

}  // namespace

MqttPublisher::MqttPublisher(DisplayPort& display) : MqttPublisher(display, Timing{}) {}

MqttPublisher::MqttPublisher(DisplayPort& display, Timing timing)
    : display_(display), timing_(timing), retryWait_(timing.firstRetry) {
    initLibrary();
    thread_ = std::thread([this] { run(); });
}

MqttPublisher::~MqttPublisher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void MqttPublisher::configure(MqttBrokerSettings broker, MqttDevice device) {
    {
        std::lock_guard lock(mutex_);
        nextBroker_ = std::move(broker);
        Pending& next = entryOf(device.id);
        next.device = std::move(device);
    }
    changed_.notify_all();
}

void MqttPublisher::publish(MqttBrokerSettings broker, MqttDevice device, MqttReading reading) {
    {
        std::lock_guard lock(mutex_);
        nextBroker_ = std::move(broker);
        Pending& next = entryOf(device.id);
        next.device = std::move(device);
        next.reading = std::move(reading);
    }
    changed_.notify_all();
}

MqttPublisher::Pending& MqttPublisher::entryOf(const std::string& id) {
    auto [at, added] = next_.try_emplace(id);
    if (added) at->second.order = handedIn_++;
    return at->second;
}

void MqttPublisher::notice(const std::string& text) {
    // The same failure again, at each retry, is not news.
    if (text == lastNotice_) return;
    lastNotice_ = text;
    display_.showNotice(text);
}

void MqttPublisher::run() {
    std::unique_lock lock(mutex_);
    auto handedIn = [this] { return stopping_ || nextBroker_ || !next_.empty(); };
    for (;;) {
        take(lock);
        if (stopping_) break;
        if (!client_) {
            changed_.wait(lock, handedIn);
            continue;
        }
        if (waiting_ && std::chrono::steady_clock::now() < retryAt_) {
            changed_.wait_until(lock, retryAt_, handedIn);
            continue;
        }
        lock.unlock();
        step();
        lock.lock();
    }
    closeClient(lock);
}

// Takes what was handed in: the transmitters first, so that a connection
// made now knows whom it is named after, then the broker, then what the
// transmitters bring to it.
void MqttPublisher::take(std::unique_lock<std::mutex>& lock) {
    std::map<std::string, Pending> pending;
    pending.swap(next_);
    std::optional<MqttBrokerSettings> broker;
    broker.swap(nextBroker_);
    std::vector<const MqttDevice*> learnt;
    const Pending* earliest = nullptr;
    for (auto& [id, p] : pending) {
        // A transmitter whose topics libmosquitto would refuse is said once
        // and never handed to it.
        if (auto problem = mqttNamingProblem(broker ? *broker : current_, p.device)) {
            notice(*problem);
            p.reading.reset();
            continue;
        }
        if (!earliest || p.order < earliest->order) earliest = &p;
        if (learn(p.device)) learnt.push_back(&p.device);
    }
    if (!namedAfter_ && earliest) namedAfter_ = earliest->device;
    bool discovered = false;
    if (broker) discovered = follow(*broker, lock);
    if (!client_) return;
    for (const MqttDevice* device : learnt) {
        if (!discovered) discover(*device);
        announce_.insert(mqttAvailabilityTopic(current_, *device));
    }
    for (const auto& [id, p] : pending)
        if (p.reading) want(mqttReadingMessages(current_, p.device, *p.reading));
}

// One turn of the client: a retry when its time has come, what is unsent,
// and the network for up to 100 ms.
void MqttPublisher::step() {
    const auto now = std::chrono::steady_clock::now();
    if (waiting_ && now >= retryAt_) {
        const int rc = withLogin([this] { return mosquitto_reconnect_async(client_); });
        if (rc == MOSQ_ERR_SUCCESS)
            waiting_ = false;
        else
            failed("cannot reach the broker", rc);
    }
    if (connected_) sendWanted();
    const int rc = mosquitto_loop(client_, 100, 1);
    if (connected_) sendWanted();
    if (rc != MOSQ_ERR_SUCCESS && !waiting_) {
        const bool lost = connected_;
        connected_ = false;
        if (refused_)
            scheduleRetry();
        else
            failed(lost ? "lost the broker" : "cannot reach the broker", rc);
    }
}

void MqttPublisher::failed(const char* what, int code) {
    std::string reason = mosquitto_strerror(code);
    if (reason.ends_with('.')) reason.pop_back();
    notice("MQTT: " + std::string(what) + ' ' + current_.server + ": " + reason + "; trying again");
    scheduleRetry();
}

void MqttPublisher::scheduleRetry() {
    waiting_ = true;
    retryAt_ = std::chrono::steady_clock::now() + retryWait_;
    retryWait_ = std::min(retryWait_ * 2, timing_.maxRetry);
}

void MqttPublisher::want(std::vector<MqttMessage> messages) {
    for (auto& m : messages) {
        unsent_[m.topic] = true;
        wanted_[m.topic] = std::move(m.payload);
    }
}

// The hub learns of a transmitter once; a config left empty removes it.
// The configs of the names before the MqttTopic was part of them are
// emptied first, once, so the hub drops those entities and the new ones can
// take their entity IDs.
void MqttPublisher::discover(const MqttDevice& device) {
    for (std::string& topic : mqttRetiredConfigTopics(device)) retire_.insert(std::move(topic));
    for (auto& m : mqttDiscoveryMessages(current_, device)) {
        unsent_[m.topic] = true;
        wanted_[m.topic] = current_.discovery ? std::move(m.payload) : std::string();
    }
}

// Keeps a transmitter not seen before, or seen under another title; true
// when it is to be announced.
bool MqttPublisher::learn(const MqttDevice& device) {
    auto [known, added] = devices_.try_emplace(device.id, device);
    if (!added && known->second == device) return false;
    known->second = device;
    return true;
}

// True when every transmitter's discovery is on its way anew.
bool MqttPublisher::follow(const MqttBrokerSettings& broker, std::unique_lock<std::mutex>& lock) {
    // Only where and as whom the connection is made makes another broker;
    // a transmitter's ID or title does not.
    const bool sameBroker = client_ && broker.server == current_.server &&
                            broker.user == current_.user && broker.password == current_.password &&
                            broker.topic == current_.topic;
    if (!sameBroker) closeClient(lock);
    const bool discoveryChanged =
        broker.discovery != current_.discovery || broker.version != current_.version;
    current_ = broker;
    if (!client_ && !current_.server.empty()) connect(lock);
    if (!client_ || (!discoveryChanged && sameBroker)) return false;
    for (const auto& [id, device] : devices_) discover(device);
    return true;
}

void MqttPublisher::connect(std::unique_lock<std::mutex>& lock) {
    const MqttServerParse parsed = parseMqttServer(current_.server);
    if (!parsed.address) {
        notice(parsed.error);
        return;
    }
    // libmosquitto refuses a client ID that is not UTF-8 only after it has
    // closed descriptor 0, by then one of the program's own sockets, and a
    // topic with a wildcard without a word: neither is ever handed to it.
    if (!namedAfter_) return;
    if (auto problem = mqttNamingProblem(current_, *namedAfter_)) {
        notice(*problem);
        return;
    }
    const MqttAddress& address = *parsed.address;
    const std::string clientId = mqttClientId(current_, *namedAfter_);
    client_ = mosquitto_new(clientId.c_str(), true, this);
    if (!client_) {
        notice("MQTT: cannot make a client: " + std::string(std::strerror(errno)));
        return;
    }
    mosquitto_connect_callback_set(client_, [](mosquitto*, void* self, int code) {
        static_cast<MqttPublisher*>(self)->connected(code);
    });
    mosquitto_publish_callback_set(client_, [](mosquitto*, void* self, int mid) {
        static_cast<MqttPublisher*>(self)->published(mid);
    });
    // One connection has one will, so it speaks for the whole program; each
    // transmitter's own availability is said by the program itself.
    const std::string will = mqttStatusTopic(current_);
    mosquitto_will_set(client_, will.c_str(), 7, "offline", qos, true);
    if (address.tls && mosquitto_tls_set(client_, nullptr, "/etc/ssl/certs", nullptr, nullptr,
                                         nullptr) != MOSQ_ERR_SUCCESS)
        notice("MQTT: cannot use TLS for " + current_.server +
               ": the certificates in /etc/ssl/certs could not be read");
    lock.unlock();
    retryWait_ = timing_.firstRetry;
    waiting_ = false;
    refused_ = false;
    // Connecting goes on in the loop; a failure here is retried like any.
    const int rc = withLogin(
        [&] { return mosquitto_connect_async(client_, address.host.c_str(), address.port, 60); });
    if (rc != MOSQ_ERR_SUCCESS) failed("cannot reach the broker", rc);
    lock.lock();
}

// libmosquitto keeps a plain copy of the password for as long as it is set,
// in memory that a core dump holds; it needs it only to write the CONNECT
// packet, which the connect call does, so it is set just for that call.
int MqttPublisher::withLogin(const std::function<int()>& connectCall) {
    const bool login = !current_.user.empty() || !current_.password.empty();
    const char* user = current_.user.empty() ? nullptr : current_.user.c_str();
    if (login)
        mosquitto_username_pw_set(client_, user,
                                  current_.password.empty() ? nullptr : current_.password.c_str());
    const int rc = connectCall();
    if (login) mosquitto_username_pw_set(client_, user, nullptr);
    return rc;
}

// Called on the publisher's thread, from mosquitto_loop.
void MqttPublisher::connected(int code) {
    if (code != 0) {
        // The broker closes the connection next; the retry follows that.
        refused_ = true;
        std::string reason = mosquitto_connack_string(code);
        if (reason.ends_with('.')) reason.pop_back();
        notice("MQTT: the broker " + current_.server + " refused the connection: " + reason +
               "; check MqttUser and MqttPassword");
        return;
    }
    connected_ = true;
    refused_ = false;
    retryWait_ = timing_.firstRetry;
    lastNotice_.clear();
    // Sent after the callback: libmosquitto holds its own locks in it.
    announce_.insert(mqttStatusTopic(current_));
    for (const auto& [id, device] : devices_)
        announce_.insert(mqttAvailabilityTopic(current_, device));
    // A broker that was away may have lost what it held.
    for (auto& [name, unsent] : unsent_) unsent = true;
}

void MqttPublisher::published(int mid) {
    if (mid == closeMid_) closeAcknowledged_ = true;
}

void MqttPublisher::sendWanted() {
    for (auto topic = announce_.begin(); topic != announce_.end();) {
        if (mosquitto_publish(client_, nullptr, topic->c_str(), 6, "online", qos, true) !=
            MOSQ_ERR_SUCCESS)
            break;
        topic = announce_.erase(topic);
    }
    for (auto topic = retire_.begin(); topic != retire_.end();) {
        // A name of before that is one of today's keeps today's config.
        if (!wanted_.contains(*topic) && mosquitto_publish(client_, nullptr, topic->c_str(), 0,
                                                           nullptr, qos, true) != MOSQ_ERR_SUCCESS)
            break;
        topic = retire_.erase(topic);
    }
    for (auto& [topic, unsent] : unsent_) {
        if (!unsent) continue;
        unsent = false;
        const std::string& payload = wanted_[topic];
        const int rc =
            mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), qos, true);
        if (rc != MOSQ_ERR_SUCCESS) unsent = true;
    }
}

void MqttPublisher::closeClient(std::unique_lock<std::mutex>& lock) {
    if (!client_) return;
    lock.unlock();
    if (connected_) {
        sendWanted();
        closeAcknowledged_ = false;
        closeMid_ = -1;
        // The last one's acknowledgement tells that all have arrived.
        std::vector<std::string> offline;
        for (const auto& [id, device] : devices_)
            offline.push_back(mqttAvailabilityTopic(current_, device));
        offline.push_back(mqttStatusTopic(current_));
        for (const std::string& topic : offline)
            mosquitto_publish(client_, &closeMid_, topic.c_str(), 7, "offline", qos, true);
        const auto until = std::chrono::steady_clock::now() + timing_.closeWait;
        while (!closeAcknowledged_ && connected_ && std::chrono::steady_clock::now() < until) {
            if (mosquitto_loop(client_, 50, 1) != MOSQ_ERR_SUCCESS) break;
        }
        mosquitto_disconnect(client_);
        mosquitto_loop(client_, 50, 1);
    }
    mosquitto_destroy(client_);
    client_ = nullptr;
    connected_ = false;
    lock.lock();
    wanted_.clear();
    unsent_.clear();
    announce_.clear();
    retire_.clear();
}

}  // namespace corvalis
