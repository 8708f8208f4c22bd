#include "intake/ServerControl.h"

#include <cerrno>

#include "core/NumberText.h"

namespace corvalis {

void ServerControl::toggle(const ServerStartFields& fields) {
    if (server_.running())
        stop();
    else
        start(fields);
}

void ServerControl::start(const ServerStartFields& fields) {
    startFailure_.reset();
    auto port = parseInteger(fields.portText);
    if (!port) {
        startFailure_ = Failure(invalidIntegerMessage(fields.portText), EINVAL);
        display_.showError(startFailure_->message());
        return;
    }
    ServerBinding binding{fields.useThisIP ? fields.ipText : std::string("0.0.0.0"), *port};
    if (auto failure = server_.start(binding)) {
        display_.showMessage(failure->message());
        display_.showServerListening(std::nullopt);
        startFailure_ = std::move(failure);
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
