#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/MailLimits.h"
#include "core/Failure.h"
#include "core/Secret.h"

namespace corvalis {

// Where the Mail server field sends the mail: "host" is port 25, "host:587"
// that port, both with STARTTLS when the server offers it; port 465 is
// implicit TLS. An IPv6 address goes in brackets when it carries a port.
struct MailServer {
    std::string host;
    int port = 25;
    bool implicitTls = false;

    [[nodiscard]] std::string url() const;
};

// Nothing when the field is not a host name or address with an optional port.
[[nodiscard]] std::optional<MailServer> parseMailServer(std::string_view field);

struct SmtpRequest {
    std::string server;  // the Mail server field
    std::string username;
    Secret password;
    std::string from;
    std::vector<std::string> recipients;
    std::string message;  // headers and body, CR LF line ends, dots not doubled
    // Whether the password may go to a server on the network without TLS.
    bool allowPlainLogin = false;
};

// Whether a send logs in, from what the server showed of itself.
struct LoginCircumstances {
    bool userNameSet = false;
    bool loginOffered = false;  // "AUTH ... LOGIN" or the old "AUTH=LOGIN"
    bool encrypted = false;     // STARTTLS taken, or implicit TLS
    bool loopback = false;      // the server is on this machine
    bool allowPlainLogin = false;
};

enum class LoginDecision {
    WithoutLogin,
    LogIn,
    // The password would cross the network in the clear: no login, no mail.
    RefusePlainLogin,
};

[[nodiscard]] LoginDecision decideLogin(const LoginCircumstances& circumstances);

// True for an IPv4 or IPv6 address of this machine's loopback (127.0.0.0/8,
// ::1, and 127.0.0.0/8 mapped into IPv6).
[[nodiscard]] bool isLoopbackAddress(std::string_view numericAddress);

// Sends one message over SMTP on one connection. libcurl makes the
// connection, reads the greeting, says EHLO (HELO when EHLO is refused) and
// takes STARTTLS whenever the server offers it, with the certificate
// verified; a server that offers it and then refuses it, or whose
// certificate does not verify, gets neither the password nor the message.
// The rest of the dialogue is driven here: AUTH LOGIN when the server offers
// LOGIN in either form and decideLogin allows it, then the envelope and the
// message with leading dots doubled. Once the server has greeted, every end,
// success or failure, sends QUIT and closes without waiting for its answer.
// The addresses must already be free of CR and LF. Setting cancel ends a
// send in progress within about a second.
// Returns nothing on success, else the failure: why the send failed in a
// sentence a user can act on (never the password).
[[nodiscard]] MaybeFailure sendSmtp(const SmtpRequest& request, const MailLimits& limits,
                                    const std::atomic<bool>& cancel);

}  // namespace corvalis
