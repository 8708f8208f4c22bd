#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/TempFolder.h"

namespace corvalis::test {

// The aiosmtpd server of tests/support/smtp_server.py, started on 127.0.0.1
// on a free port and stopped with the object. Options are its command-line
// options ("--auth", "plain", "--starttls" ...).
class SmtpTestServer {
public:
    explicit SmtpTestServer(std::vector<std::string> options = {});
    ~SmtpTestServer();
    SmtpTestServer(const SmtpTestServer&) = delete;
    SmtpTestServer& operator=(const SmtpTestServer&) = delete;

    // 0 when the server did not start.
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // The Mail server field that reaches it.
    [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // The throw-away certificate of a --starttls server.
    [[nodiscard]] std::string certificate() const { return folder_.path() + "/cert.pem"; }

    struct Message {
        std::string from;
        std::vector<std::string> to;
        std::string auth;  // "none" or "MECHANISM login"
        bool tls = false;
        std::string content;
    };
    [[nodiscard]] std::vector<Message> messages() const;
    // A --hold-data server answers the message it holds, and every later
    // one at once.
    void release() const;

    // Every event so far, one line each, fields separated by tabs:
    // "connect", "ehlo\tNAME", "starttls", "auth\tMECH\tLOGIN\tPASSWORD\tok", "held", "data",
    // "quit".
    [[nodiscard]] std::vector<std::string> events() const;
    [[nodiscard]] int count(const std::string& event) const;
    // Waits, bounded, for an event that follows the client's last reply.
    [[nodiscard]] bool waitFor(const std::string& event,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    TempFolder folder_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// The Subject of each mail the server took, in order ("" where it has none).
std::vector<std::string> subjectsOf(const SmtpTestServer& smtp);

}  // namespace corvalis::test
