#pragma once

#include <cstdint>
#include <string>

#include "core/DisplayPort.h"
#include "core/Failure.h"
#include "intake/HttpServer.h"
#include "intake/ServerStartFields.h"

namespace corvalis {

// Starts and stops the HTTP server for the Start/Stop Server button and
// shows the outcome through the display port.
class ServerControl {
public:
    ServerControl(HttpServer::Handler handler, DisplayPort& display, ServerLimits limits = {})
        : server_(std::move(handler), limits), display_(display) {}

    // Starts the server when it is stopped, stops it when it listens.
    void btnServerClick(const ServerStartFields& fields);

    // The first step of the end of the run: new connections are refused and
    // no further request is taken; the ones being handled go on.
    void stopAccepting() { server_.stopAccepting(); }
    // Stops the server at the end of the run, without status texts. False
    // when a worker outlasted the wait.
    [[nodiscard]] bool shutDown() { return server_.stop(); }

    [[nodiscard]] bool listening() const { return server_.running(); }
    // Why the latest start failed, with the cause's error number, until the
    // next start.
    [[nodiscard]] const MaybeFailure& startFailure() const { return startFailure_; }
    [[nodiscard]] std::uint16_t port() const { return server_.port(); }

private:
    void start(const ServerStartFields& fields);
    void stop();

    HttpServer server_;
    DisplayPort& display_;
    MaybeFailure startFailure_;
};

}  // namespace corvalis
