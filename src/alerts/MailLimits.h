#pragma once

#include <chrono>
#include <string>

namespace corvalis {

// How long a send may wait. The connection attempt to each address of the
// server has its own limit (name lookup not included); so has every answer
// of the server; and the whole send ends within wholeSend. The answer to
// QUIT is not waited for at all.
struct MailLimits {
    std::chrono::milliseconds connect{5000};
    std::chrono::seconds answer{15};
    std::chrono::milliseconds wholeSend{60000};
    // Certificates to trust in place of the system's (a PEM file); empty for
    // the system's own. Tests trust their throw-away certificate with it.
    std::string trustedCertificates;
    // Whether a server on this machine may have the password without TLS.
    // Tests turn it off to stand for a server on the network, which none of
    // them may reach.
    bool loopbackMayLogIn = true;
};

}  // namespace corvalis
