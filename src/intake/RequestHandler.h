#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/DisplayPort.h"
#include "core/LastReading.h"
#include "core/LocaleFormat.h"
#include "core/ReadingSink.h"
#include "core/SettingsCopy.h"
#include "intake/HeardIds.h"
#include "intake/HttpMessage.h"
#include "intake/MimeTable.h"

namespace corvalis {

// What the request handler works with; every piece is owned elsewhere and
// outlives the server's workers.
struct IntakeContext {
    ReadingLock& readingLock;
    LastReading& lastReading;
    IntervalReset& intervalReset;
    const SettingsCopy& settings;
    DisplayPort& display;
    const MimeTable& mimeTable;
    LocaleFormat locale;
    std::string programFolder;  // absolute, no trailing separator
    std::string settingsFile;   // never served
    // Records, draws and mails an accepted reading. A failure it throws
    // becomes the request's status 500.
    ReadingSink& readings;
};

// A transmitter beyond the first, as the intake hands it its readings; every
// piece is owned elsewhere and outlives the server's workers.
struct IntakeDevice {
    ReadingLock& readingLock;
    LastReading& lastReading;
    DisplayPort& display;
    ReadingSink& readings;
};
// By the ID the board sends, matched byte for byte.
using IntakeDevices = std::map<std::string, IntakeDevice, std::less<>>;

// The numbers of a reading's texts, '.' being the point: a temperature is
// IsNumber's text after an optional leading minus ("-3.5"), a battery value
// IsNumber's text in millivolts, given here in volts. Nothing for any other
// text, and for a value a 32-bit float cannot hold: the earlier value stays.
[[nodiscard]] std::optional<float> readingTemperature(std::string_view text);
[[nodiscard]] std::optional<float> readingBatteryVolts(std::string_view text);

// The reading a request's texts make, each number read once by the rules
// above (the signal and the interval as whole numbers).
[[nodiscard]] Reading readingOf(std::string temperatureText, std::string voltsText,
                                std::string rssiText, std::string intervalText);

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

    // The live page's part: while on() says so, GET /readings.json is
    // answered by readings (since absent: everything the chart shows; after,
    // from a position an earlier answer gave), a since that is no whole
    // number with 400; /devices.json by devices; /export.csv by exportCsv,
    // a from or to that is no day with 400; and "/" redirects to live.htm.
    // A device parameter names the transmitter by its key, none or an empty
    // one the first transmitter. Off, all of them are files like any other.
    // Set before the server starts.
    struct ReadingsAsked {
        std::string device;
        std::optional<std::int64_t> since;  // a stamp in milliseconds
        std::optional<std::string> after;   // a position
    };
    // Whole local days, counted from 1970-01-01, both included.
    struct ExportAsked {
        std::string device;
        std::optional<std::int64_t> fromDay;
        std::optional<std::int64_t> toDay;
    };
    struct LivePageSource {
        std::function<bool()> on;
        // Each fills the reply's body, and returns false when no transmitter
        // has the key asked for; a failure it throws becomes status 500.
        std::function<bool(const ReadingsAsked& asked, HttpResponse& response)> readings;
        std::function<void(HttpResponse& response)> devices;
        std::function<bool(const ExportAsked& asked, HttpResponse& response)> exportCsv;
    };
    void setLivePageSource(LivePageSource source) { livePage_ = std::move(source); }

    // The transmitters beyond the first. Set before the server starts and
    // never changed while it runs, so the workers read it without a lock.
    void setExtraDevices(IntakeDevices devices) { extras_ = std::move(devices); }

    // Handles a GET, POST or HEAD request: readings from the transmitter,
    // everything else from the program folder's files.
    void HTTPServerCommandGet(const HttpRequest& request, HttpResponse& response);

    // How many distinct device IDs a run tells of; a network full of
    // strangers cannot fill the memory or the standard error.
    static constexpr std::size_t maxIgnoredIdsTold = 100;

    // The latest IDs whose readings got the default reply.
    [[nodiscard]] const HeardIds& heardIds() const { return heard_; }

private:
    // True when the request was a reading of one of the transmitters and is
    // answered.
    bool takeReading(const HttpRequest& request, HttpResponse& response);
    // Takes the reading for device; reset, the first transmitter's only, is
    // applied around it.
    void accept(const HttpRequest& request, HttpResponse& response, const std::string& id,
                const IntakeDevice& device, IntervalReset* reset);
    void serveFile(const HttpRequest& request, HttpResponse& response);
    [[nodiscard]] bool isLivePage(const HttpRequest& request) const;
    // The live page's part, for a request isLivePage says is one.
    void serveLivePage(const HttpRequest& request, HttpResponse& response);
    void serveReadings(const HttpRequest& request, HttpResponse& response);
    void serveDevices(const HttpRequest& request, HttpResponse& response);
    void serveExport(const HttpRequest& request, HttpResponse& response);
    // How the live page answers a document of its own; null for any other.
    using LiveAnswer = void (RequestHandler::*)(const HttpRequest&, HttpResponse&);
    [[nodiscard]] static LiveAnswer liveAnswer(std::string_view document);
    // A reading from another device stays ignored, but once per run and
    // device ID the user is told which ID came and which one is set; the
    // latest are kept with their senders for the window.
    void tellIgnored(const std::string& id, const std::string& deviceId, std::string sender);

    IntakeContext context_;
    MetricsSource metrics_;
    LivePageSource livePage_;
    IntakeDevices extras_;
    std::mutex ignoredMutex_;
    std::set<std::string> ignoredIds_;
    HeardIds heard_;
};

}  // namespace corvalis
