/*
 * Runs a mosquitto broker as a child process and talks to it through the mosquitto command-line
 * clients. The port is picked once at construction, so a broker stopped and started again keeps
 * its address, but persistence is off and its retained messages are gone. start() writes the
 * config and forks; pid_ then marks a child still to be reaped, which stop() ends and the
 * destructor relies on. retain() and retained() build shell commands, so each outside word passes
 * through shellWord().
 */
#include "support/MqttBroker.h"

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Poll.h"

namespace corvalis::test {

namespace {

// Quotes a word for sh.
std::string shellWord(const std::string& word) {
    std::string out = "'";
    // A single quote can't be escaped inside single quotes, so it closes them, adds \' and opens
    // them again: it's becomes 'it'\''s'.
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

MqttBroker::MqttBroker(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)), port_(freePort()) {}

MqttBroker::~MqttBroker() {
    stop();
}

bool MqttBroker::start() {
    if (pid_ > 0) return true;
    std::string config =
        "listener " + std::to_string(port_) + " 127.0.0.1\npersistence false\nlog_dest stderr\n";
    // Started as root, the broker would become the user mosquitto, who may
    // not read the test's own folder.
    if (const passwd* me = ::getpwuid(::getuid()))
        config += "user " + std::string(me->pw_name) + "\n";
    if (user_.empty()) {
        config += "allow_anonymous true\n";
    } else {
        // Without -c, mosquitto_passwd only updates an existing file, so an empty one is made
        // first.
        const std::string passwords = folder_.write("passwords", "");
        const std::string make = "/usr/bin/mosquitto_passwd -b " + shellWord(passwords) + ' ' +
                                 shellWord(user_) + ' ' + shellWord(password_);
        if (std::system(make.c_str()) != 0) return false;
        config += "allow_anonymous false\npassword_file " + passwords + "\n";
    }
    const std::string file = folder_.write("mosquitto.conf", config);
    const std::string log = folder_.path() + "/mosquitto.log";
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Append mode keeps what an earlier start logged; log() reads this file.
        std::FILE* out = std::freopen(log.c_str(), "a", stderr);
        (void)out;
        ::execl("/usr/sbin/mosquitto", "mosquitto", "-c", file.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Set before the wait, so stop() also reaps a broker that never accepted a connection.
    pid_ = pid;
    return waitFor([this] { return accepting(port_); }, std::chrono::seconds(10));
}

void MqttBroker::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

bool MqttBroker::retain(const std::string& topic, const std::string& payload) const {
    // With -q 1 the client waits for the broker's acknowledgement before it exits.
    std::string command = "/usr/bin/mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port_) +
                          " -q 1 -r -t " + shellWord(topic) + " -m " + shellWord(payload);
    if (!user_.empty()) command += " -u " + shellWord(user_) + " -P " + shellWord(password_);
    return std::system(command.c_str()) == 0;
}

std::map<std::string, std::string> MqttBroker::retained(const std::string& filter,
                                                        int waitSeconds) const {
    // The -W timeout is what ends the subscriber, so a call takes about waitSeconds even when
    // nothing is retained.
    std::string command = "/usr/bin/mosquitto_sub -h 127.0.0.1 -p " + std::to_string(port_) +
                          " -t " + shellWord(filter) + " --retained-only -W " +
                          std::to_string(waitSeconds) + " -F '%t %p'";
    if (!user_.empty()) command += " -u " + shellWord(user_) + " -P " + shellWord(password_);
    command += " 2>/dev/null";
    std::map<std::string, std::string> messages;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return messages;
    std::string all;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        all.append(buffer, n);
    ::pclose(pipe);
    std::size_t at = 0;
    while (at < all.size()) {
        std::size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(at, end - at);
        // Only the first space splits: "a/b 21 C" gives topic "a/b" and payload "21 C".
        const auto space = line.find(' ');
        if (space != std::string::npos)
            messages[line.substr(0, space)] = line.substr(space + 1);
        else if (!line.empty())
            messages[line] = "";
        at = end + 1;
    }
    return messages;
}

}  // namespace corvalis::test
