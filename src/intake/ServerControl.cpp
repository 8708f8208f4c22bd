#include "intake/ServerControl.h"

#include "core/NumberText.h"

namespace corvalis {

void ServerControl::toggle(const ServerStartFields& fields) {
    if (server_.running())
        stop();
    else
        start(fields);
}

void ServerControl::start(const ServerStartFields& fields) {
    auto port = parseInteger(fields.portText);
    if (!port) {
        display_.showError(invalidIntegerMessage(fields.portText));
        return;
    }
    ServerBinding binding{fields.useThisIP ? fields.ipText : std::string("0.0.0.0"), *port};
    if (auto failure = server_.start(binding)) {
        display_.showMessage(failure->message());
        display_.showServerListening(std::nullopt);
        return;
    }
    display_.showServerStatus("  Server Listening on " + binding.ip + ":" + fields.portText);
    display_.showServerListening(ListeningAddress{binding.ip, server_.port()});
}

void ServerControl::stop() {
    if (!server_.stop()) {
        display_.showError("Terminate Thread Timeout");
        return;
    }
    display_.showServerListening(std::nullopt);
    display_.showServerStatus("Server Stopped");
}

}  // namespace corvalis
