/*
 * Turns a button click into a start or a stop, as server_.running() decides at that moment. Each
 * outcome goes to the display, and a failed start is also kept in startFailure_.
 */
#include "intake/ServerControl.h"

#include <cerrno>

#include "core/NumberText.h"

namespace corvalis {

void ServerControl::btnServerClick(const ServerStartFields& fields) {
    if (server_.running())
        stop();
    else
        start(fields);
}

void ServerControl::start(const ServerStartFields& fields) {
    startFailure_.reset();
    auto port = parseInteger(fields.portText);
    if (!port) {
        // EINVAL marks a cause that waiting does not mend; ProgramRun's noteServer sorts failures
        // by it.
        startFailure_ = Failure(invalidIntegerMessage(fields.portText), EINVAL);
        display_.showError(startFailure_->message());
        return;
    }
    ServerBinding binding{fields.useThisIP ? fields.ipText : std::string("0.0.0.0"), *port};
    if (auto failure = server_.start(binding)) {
        // The message is shown before the failure is moved into startFailure_ below.
        display_.showMessage(failure->message());
        display_.showServerListening(false);
        startFailure_ = std::move(failure);
        return;
    }
    display_.showServerStatus("  Server Listening on " + binding.ip + ":" + fields.portText);
    display_.showServerListening(true);
}

void ServerControl::stop() {
    if (!server_.stop()) {
        display_.showError("Terminate Thread Timeout");
        return;
    }
    display_.showServerListening(false);
    display_.showServerStatus("Server Stopped");
}

}  // namespace corvalis
