#include "intake/RequestHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <vector>

#include "core/NumberText.h"
#include "core/RegularFile.h"
#include "core/Text.h"
#include "core/TextCodec.h"
#include "intake/Metrics.h"
#include "intake/RequestDecoding.h"

namespace corvalis {

namespace {

// The Device ID is window text (UTF-8). A board set up beside a settings file
// of the Windows program sends a non-ASCII ID as its Windows-1252 bytes, so
// that form is the device's own too, where it holds every character.
bool isDeviceId(const std::string& sent, const std::string& deviceId) {
    if (sent == deviceId) return true;
    const std::string singleByte = utf8ToWindows1252(deviceId);
    return sent == singleByte && singleByte != deviceId &&
           windows1252ToUtf8(singleByte) == deviceId;
}

constexpr std::string_view notFoundPage =
    "<html><head><title>Error</title></head><body><h1>Not Found</h1></body></html>";

std::optional<std::string> realPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
    return std::string(buffer);
}

bool isInside(const std::string& folder, const std::string& path) {
    return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// Lexical resolution of an absolute path: repeated separators count as one,
// "." goes, ".." removes the segment before it.
std::string resolveLexically(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        auto segment = path.substr(start, end - start);
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    std::string out;
    for (auto segment : segments) {
        out += '/';
        out += segment;
    }
    return out.empty() ? "/" : out;
}

// Within the folder, names that are never served: hidden files and folders
// (editor swap files, the program's own temporary files) and any name that
// begins with the settings file's name (its backups and editor copies), since
// those hold the mail account.
bool isPrivate(std::string_view relative, std::string_view settingsName) {
    std::size_t start = 0;
    while (start < relative.size()) {
        auto end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string_view segment = relative.substr(start, end - start);
        if (segment.starts_with('.')) return true;
        if (end == relative.size() && segment.starts_with(settingsName)) return true;
        start = end + 1;
    }
    return false;
}

// A value that does not fit a 32-bit float is treated like one that does
// not convert.
std::optional<float> asFloat(std::optional<double> value) {
    if (!value) return std::nullopt;
    auto f = static_cast<float>(*value);
    if (!std::isfinite(f)) return std::nullopt;
    return f;
}

void setBadRequest(HttpResponse& response, std::string message) {
    response.status = 400;
    response.reason = "Bad Request";
    response.contentType = plainTextType;
    response.body = std::move(message);
}

void setNoSuchDevice(HttpResponse& response) {
    response.status = 404;
    response.reason = "Not Found";
    response.contentType = plainTextType;
    response.body = "No transmitter has that key";
}

// A day written YYYY-MM-DD, counted from 1970-01-01; nothing for any other
// text and for a day the calendar does not have (2026-02-30).
std::optional<std::int64_t> dayNumber(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    int parts[3] = {0, 0, 0};
    for (std::size_t i = 0, part = 0; i < text.size(); ++i) {
        if (i == 4 || i == 7) {
            ++part;
            continue;
        }
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        parts[part] = parts[part] * 10 + (text[i] - '0');
    }
    const std::chrono::year_month_day day{std::chrono::year(parts[0]),
                                          std::chrono::month(static_cast<unsigned>(parts[1])),
                                          std::chrono::day(static_cast<unsigned>(parts[2]))};
    if (!day.ok()) return std::nullopt;
    return std::chrono::sys_days(day).time_since_epoch().count();
}

// The transmitter a live page's request names by its key; an empty one is
// the first transmitter's, as no key is.
std::string deviceAsked(const HttpRequest& request) {
    return Values(request.Params, "device");
}

}  // namespace

std::optional<float> readingTemperature(std::string_view text) {
    // Frost is a temperature like any other: only the one leading minus is
    // added to the number form, so "--1", "+1" and "1-" stay no number.
    const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    if (!IsNumber(digits)) return std::nullopt;
    return asFloat(parseDecimal(text));
}

std::optional<float> readingBatteryVolts(std::string_view text) {
    if (!IsNumber(text)) return std::nullopt;
    auto millivolts = parseDecimal(text);
    return asFloat(millivolts ? std::optional<double>(*millivolts / 1000.0) : std::nullopt);
}

Reading readingOf(std::string temperatureText, std::string voltsText, std::string rssiText,
                  std::string intervalText) {
    Reading reading;
    reading.temperature = readingTemperature(temperatureText);
    reading.volts = readingBatteryVolts(voltsText);
    reading.rssi = parseWholeNumber(rssiText);
    reading.intervalMinutes = parseWholeNumber(intervalText);
    reading.temperatureText = std::move(temperatureText);
    reading.voltsText = std::move(voltsText);
    reading.rssiText = std::move(rssiText);
    reading.intervalText = std::move(intervalText);
    return reading;
}

std::string readingReply(std::string_view id, const LastReading& reading) {
    std::string body = "\"ESP8266 Corvalis\" received: ";
    body += id;
    body += ",  ";
    body += reading.LeftAxisText;
    body += ",   ";
    body += reading.RightAxisText;
    return body;
}

std::optional<std::string> resolveServedPath(const std::string& programFolder,
                                             const std::string& settingsFile,
                                             std::string_view document) {
    // A NUL would cut the name short where the system reads it.
    if (document.find('\0') != std::string_view::npos) return std::nullopt;
    std::string wanted = programFolder + "/";
    wanted += document;
    std::string resolved = resolveLexically(wanted);
    if (!isInside(programFolder, resolved)) return std::nullopt;

    // Symlinks can still lead out of the folder, so the path with every link
    // followed must lie inside the folder as it really is, too.
    auto realFolder = realPath(programFolder);
    auto real = realPath(resolved);
    if (!realFolder || !real || !isInside(*realFolder, *real)) return std::nullopt;
    if (auto realSettings = realPath(settingsFile); realSettings && *realSettings == *real)
        return std::nullopt;
    const std::string settingsName = settingsFile.substr(settingsFile.rfind('/') + 1);
    if (isPrivate(std::string_view(resolved).substr(programFolder.size() + 1), settingsName) ||
        isPrivate(std::string_view(*real).substr(realFolder->size() + 1), settingsName))
        return std::nullopt;

    struct stat info {};
    if (::stat(real->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return real;
}

void RequestHandler::HTTPServerCommandGet(const HttpRequest& request, HttpResponse& response) {
    const bool livePage = isLivePage(request);
    const bool reading = !livePage && request.Command == "GET" && !request.Params.empty();
    if (reading && takeReading(request, response)) return;
    // Never waits for a reading in progress, which may be waiting on its mail.
    context_.intervalReset.request(context_.readingLock, context_.lastReading);
    if (livePage)
        serveLivePage(request, response);
    else if (!reading)
        serveFile(request, response);
}

bool RequestHandler::takeReading(const HttpRequest& request, HttpResponse& response) {
    const std::string id = Values(request.Params, "id");
    if (const std::string deviceId = context_.settings.get(Setting::ID);
        !isDeviceId(id, deviceId)) {
        const auto extra = extras_.find(id);
        if (extra == extras_.end()) {
            tellIgnored(id, deviceId, request.Peer);
            return false;
        }
        // To the first transmitter this is a request like any other.
        context_.intervalReset.request(context_.readingLock, context_.lastReading);
        accept(request, response, id, extra->second, nullptr);
        return true;
    }
    accept(request, response, id,
           IntakeDevice{context_.readingLock, context_.lastReading, context_.display,
                        context_.readings},
           &context_.intervalReset);
    return true;
}

void RequestHandler::accept(const HttpRequest& request, HttpResponse& response,
                            const std::string& id, const IntakeDevice& device,
                            IntervalReset* reset) {
    // Readings are taken one at a time, in the order they get the lock, so
    // this one waits for any reading before it, mail included.
    const ReadingHold hold(device.readingLock);
    LastReading& last = device.lastReading;
    if (reset) reset->apply(last, hold.held());
    const Reading reading =
        readingOf(Values(request.Params, "leftaxis"), Values(request.Params, "rightaxis"),
                  Values(request.Params, "rssi"), Values(request.Params, "interval"));
    last.take(reading);
    if (IsNumber(reading.voltsText)) {
        std::string volts = formatVolts(last.BatteryVolts, context_.locale.decimalSeparator);
        device.display.showBattery("Battery voltage: " + volts + "v", volts);
    }
    device.display.showTemperature("Temperature: " + reading.temperatureText + "c",
                                   reading.temperatureText);

    response.status = 200;
    response.reason = "OK";
    // The board reads only the body; a browser must not take it for a page.
    response.contentType = plainTextType;
    response.body = readingReply(id, last);

    try {
        // On to the log, the chart page and the alerts.
        device.readings.readingAccepted(reading, hold.held());
    } catch (const std::exception& e) {
        setInternalServerError(response, e.what());
    } catch (...) {
        setInternalServerError(response, "Unknown error");
    }
    // A request that came while this one was processed.
    if (reset) reset->apply(last, hold.held());
}

void RequestHandler::tellIgnored(const std::string& id, const std::string& deviceId,
                                 std::string sender) {
    heard_.heard(id, std::move(sender));
    {
        std::lock_guard lock(ignoredMutex_);
        if (ignoredIds_.size() >= maxIgnoredIdsTold || !ignoredIds_.insert(id).second) return;
    }
    context_.display.showNotice("a reading from device '" + printable(id) +
                                "' was ignored; the Device ID is '" + printable(deviceId) + "'");
}

RequestHandler::LiveAnswer RequestHandler::liveAnswer(std::string_view document) {
    static constexpr std::pair<std::string_view, LiveAnswer> answers[] = {
        {"/readings.json", &RequestHandler::serveReadings},
        {"/devices.json", &RequestHandler::serveDevices},
        {"/export.csv", &RequestHandler::serveExport},
    };
    for (const auto& [name, answer] : answers)
        if (document == name) return answer;
    return nullptr;
}

bool RequestHandler::isLivePage(const HttpRequest& request) const {
    if (!livePage_.on || request.Command == "POST") return false;
    const bool root = request.Document == "/" && request.Params.empty();
    return (root || liveAnswer(request.Document) != nullptr) && livePage_.on();
}

void RequestHandler::serveLivePage(const HttpRequest& request, HttpResponse& response) {
    response.sendBody = request.Command != "HEAD";
    const LiveAnswer answer = liveAnswer(request.Document);
    if (answer == nullptr) {
        response.status = 302;
        response.reason = "Found";
        response.location = "/live.htm";
        return;
    }
    try {
        (this->*answer)(request, response);
    } catch (const std::exception& e) {
        setInternalServerError(response, e.what());
    }
}

void RequestHandler::serveReadings(const HttpRequest& request, HttpResponse& response) {
    ReadingsAsked asked;
    asked.device = deviceAsked(request);
    asked.after = valueGiven(request.Params, "after");
    if (const auto since = valueGiven(request.Params, "since")) {
        asked.since = parseWholeNumber(*since);
        if (!asked.since)
            return setBadRequest(response, "since must be a time stamp in milliseconds");
    }
    response.contentType = "application/json";
    if (!livePage_.readings(asked, response)) setNoSuchDevice(response);
}

void RequestHandler::serveDevices(const HttpRequest& /*request*/, HttpResponse& response) {
    response.contentType = "application/json";
    livePage_.devices(response);
}

void RequestHandler::serveExport(const HttpRequest& request, HttpResponse& response) {
    ExportAsked asked;
    asked.device = deviceAsked(request);
    // Saved as readings[-KEY][_from-DAY][_to-DAY].csv.
    std::string name = asked.device.empty() ? "readings" : "readings-" + asked.device;
    // An empty field of a form is no bound, as one left out is.
    for (auto [side, day] : {std::pair{"from", &asked.fromDay}, std::pair{"to", &asked.toDay}}) {
        const std::string text = Values(request.Params, side);
        if (text.empty()) continue;
        *day = dayNumber(text);
        if (!*day)
            return setBadRequest(response, std::string(side) + " must be a day as YYYY-MM-DD");
        name += std::string("_") + side + "-" + text;
    }
    if (asked.fromDay && asked.toDay && *asked.fromDay > *asked.toDay)
        return setBadRequest(response, "from must not be after to");
    response.contentType = "text/csv; charset=utf-8";
    if (!livePage_.exportCsv(asked, response)) return setNoSuchDevice(response);
    // A key that names a transmitter holds only letters, digits and '-'.
    response.attachmentName = name + ".csv";
}

void RequestHandler::serveFile(const HttpRequest& request, HttpResponse& response) {
    response.sendBody = request.Command != "HEAD";
    if (metrics_ && request.Command != "POST" && request.Document == "/metrics") {
        if (auto text = metrics_()) {
            response.contentType = metricsContentType;
            response.body = std::move(*text);
            return;
        }
    }
    auto path = resolveServedPath(context_.programFolder, context_.settingsFile, request.Document);
    if (!path) {
        response.status = 404;
        response.reason = "Not Found";
        response.body = request.Command == "POST" ? std::string(notFoundPage) : std::string();
        return;
    }
    response.contentType = context_.mimeTable.GetMIMEType(*path);
    // A FIFO swapped in after the check must not hang the worker.
    RegularFile file = RegularFile::open(*path, O_RDONLY | O_NOFOLLOW);
    if (!file.isOpen()) return;  // the default reply, with the type already set
    const auto size = static_cast<std::uint64_t>(file.info().st_size);
    response.file = std::make_shared<OpenFile>(file.release(), size);
}

}  // namespace corvalis
