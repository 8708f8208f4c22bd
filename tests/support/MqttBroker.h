#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "support/TempFolder.h"

namespace corvalis::test {

// Debian's mosquitto broker on 127.0.0.1 on a free port, with a config file
// of its own (never the system's service), stopped with the object. With a
// user, it lets in only that user with that password.
class MqttBroker {
public:
    explicit MqttBroker(std::string user = {}, std::string password = {});
    ~MqttBroker();
    MqttBroker(const MqttBroker&) = delete;
    MqttBroker& operator=(const MqttBroker&) = delete;

    // False when the broker did not come up.
    bool start();
    void stop();

    [[nodiscard]] std::uint16_t port() const { return port_; }
    // The MqttServer setting that reaches it.
    [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // What the broker logged so far.
    [[nodiscard]] std::string log() const { return readFile(folder_.path() + "/mosquitto.log"); }

    // Leaves payload on topic as a retained message, as another client
    // would; false when mosquitto_pub failed.
    [[nodiscard]] bool retain(const std::string& topic, const std::string& payload) const;

    // Every retained message under filter, by topic, as mosquitto_sub sees
    // it within waitSeconds.
    [[nodiscard]] std::map<std::string, std::string> retained(const std::string& filter = "#",
                                                              int waitSeconds = 1) const;

private:
    TempFolder folder_;
    std::string user_;
    std::string password_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace corvalis::test
