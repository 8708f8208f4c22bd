#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>

#include "intake/HttpServer.h"
#include "intake/MimeTable.h"
#include "intake/RequestHandler.h"
#include "support/CallSink.h"
#include "support/RawClient.h"
#include "support/RecordingDisplay.h"
#include "support/TempFolder.h"

namespace corvalis::test {

// The intake as the program sets it up: a program folder in a temporary
// folder, the handler with its shared objects, and the server listening on
// 127.0.0.1 on a free port. plotAndSave stands in for the steps that record
// a reading; it runs with ReadingLock held.
class IntakeFixture : public ::testing::Test {
protected:
    // A derived fixture may choose another program folder before this runs.
    void SetUp() override {
        if (programFolder.empty()) programFolder = folder.path();
        settingsFile = programFolder + "/corvalis.ini";
        auto handler = std::make_shared<RequestHandler>(
            IntakeContext{readingLock, lastReading, intervalReset, settings, display, mimeTable,
                          locale, programFolder, settingsFile, readings()});
        server = std::make_unique<HttpServer>(
            [handler](const HttpRequest& request, HttpResponse& response) {
                handler->HTTPServerCommandGet(request, response);
            },
            limits);
        auto failure = server->start({"127.0.0.1", 0});
        ASSERT_FALSE(failure) << *failure;
    }

    void TearDown() override {
        if (server) {
            EXPECT_TRUE(server->stop());
        }
    }

    [[nodiscard]] std::uint16_t port() const { return server->port(); }

    // Where the handler hands an accepted reading: plotAndSave, unless a
    // derived fixture hands it to the real thing.
    virtual ReadingSink& readings() { return sink; }

    LastReading reading() {
        std::lock_guard lock(readingLock);
        return lastReading;
    }

    TempFolder folder;
    std::string programFolder;
    std::string settingsFile;
    MimeTable mimeTable;
    SettingsCopy settings;
    ReadingLock readingLock;
    LastReading lastReading;
    IntervalReset intervalReset;
    RecordingDisplay display;
    LocaleFormat locale;
    ServerLimits limits;
    std::function<void()> plotAndSave;
    CallSink sink{[this] {
        if (plotAndSave) plotAndSave();
    }};
    std::unique_ptr<HttpServer> server;
};

}  // namespace corvalis::test
