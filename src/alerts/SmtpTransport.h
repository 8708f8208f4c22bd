#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvalis {

// How long a send may wait. The connection attempt to each address of the
// server has its own limit (name lookup not included); so has every answer
// of the server; and the whole send, both connections included when a
// second one is needed, ends within wholeSend.
struct MailLimits {
    std::chrono::milliseconds connect{5000};
    std::chrono::seconds answer{15};
    std::chrono::milliseconds wholeSend{60000};
    // Certificates to trust in place of the system's (a PEM file); empty for
    // the system's own. Tests trust their throw-away certificate with it.
    std::string trustedCertificates;
};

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
    std::string password;
    std::string from;
    std::vector<std::string> recipients;
    std::string message;  // headers and body, CR LF line ends
};

// Sends one message over SMTP: one connection, authenticated with LOGIN when
// the server offers it and a user name is set. STARTTLS is used whenever the
// server offers it, with the certificate verified; a server that offers it
// and then refuses it, or whose certificate does not verify, gets neither
// the password nor the message. The addresses must already be free of CR
// and LF. Setting cancel ends a send in progress within about a second.
// Returns nothing on success, else what went wrong (for diagnostics: the
// user is shown one fixed text whatever the cause).
[[nodiscard]] std::optional<std::string> sendSmtp(const SmtpRequest& request,
                                                  const MailLimits& limits,
                                                  const std::atomic<bool>& cancel);

}  // namespace corvalis
