#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/DisplayPort.h"
#include "core/LastReading.h"
#include "core/LocaleFormat.h"
#include "core/SettingsCopy.h"
#include "intake/HttpMessage.h"
#include "intake/MimeTable.h"

namespace corvalis {

// What the request handler works with; every piece is owned elsewhere and
// outlives the server's workers.
struct IntakeContext {
    ReadingLock& readingLock;
    LastReading& lastReading;
    const SettingsCopy& settings;
    DisplayPort& display;
    const MimeTable& mimeTable;
    LocaleFormat locale;
    std::string programFolder;  // absolute, no trailing separator
    std::string settingsFile;   // never served
    // Records, draws and mails an accepted reading; called with ReadingLock
    // held. A failure is thrown and becomes the request's status 500.
    std::function<void()> PlotAndSave;
};

// The body the transmitter gets for an accepted reading.
[[nodiscard]] std::string readingReply(std::string_view id, const LastReading& reading);

// The path that a request's Document names inside the program folder, with
// '/' and '\' as separators and "." and ".." resolved, then with symlinks
// followed. Nothing when it leads outside the folder, names the folder itself
// or the settings file, or no regular file is there.
[[nodiscard]] std::optional<std::string> resolveServedPath(const std::string& programFolder,
                                                           const std::string& settingsFile,
                                                           std::string_view document);

class RequestHandler {
public:
    explicit RequestHandler(IntakeContext context) : context_(std::move(context)) {}

    // Where GET /metrics gets its text: nothing while metrics are off, and
    // /metrics is then a file like any other. Set before the server starts.
    using MetricsSource = std::function<std::optional<std::string>()>;
    void setMetricsSource(MetricsSource source) { metrics_ = std::move(source); }

    // Handles a GET, POST or HEAD request: readings from the transmitter,
    // everything else from the program folder's files.
    void HTTPServerCommandGet(const HttpRequest& request, HttpResponse& response);

private:
    void takeReading(const HttpRequest& request, HttpResponse& response);
    void serveFile(const HttpRequest& request, HttpResponse& response);

    IntakeContext context_;
    MetricsSource metrics_;
};

}  // namespace corvalis
