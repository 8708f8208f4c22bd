/*
 * Builds the JSON text for the live page, each function appending to one growing string. A log
 * line has its stamp checked first, is then split into four fields, and each value is parsed and
 * printed anew, so the output holds JSON numbers or null and not the log's own text. For a whole
 * log the window is fixed from the last line's stamp before the first row is made. Reading from a
 * file only trims the bytes to whole lines and then takes the same path.
 */
#include "chart/ReadingsJson.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "chart/detail/LogLine.h"
#include "chart/detail/MappedFile.h"
#include "chart/detail/PointText.h"
#include "core/NumberText.h"
#include "core/TextCodec.h"

namespace corvalis {

namespace {

using chart::kSecondsPerDay;
// Stamps a browser still holds exactly once in milliseconds.
constexpr std::int64_t kLargestStamp = 9'000'000'000'000;

// The bound on both sides also lets callers multiply the stamp by 1000 without overflowing 64
// bits.
std::optional<std::int64_t> stampOf(std::string_view line) {
    std::string_view field;
    if (chart::splitFields(line, &field, 1, false) == 0) return std::nullopt;
    auto stamp = parseWholeNumber(field);
    if (!stamp || *stamp > kLargestStamp || *stamp < -kLargestStamp) return std::nullopt;
    return stamp;
}

// A value as a JSON number, or null. The volts are logged with the user's
// decimal separator, which may be a comma.
void appendValue(std::string& out, std::string_view text) {
    auto separator = chart::chartValueSeparator(text);
    // JSON has no way to write infinity.
    if (!separator || chart::readsAsInfinity(text, *separator)) {
        out += "null";
        return;
    }
    std::string number(text);
    // Without a separator its position equals the length: "21" gives 2 and stays as it is, while
    // "21,5" also gives 2 and becomes "21.5".
    if (*separator < number.size()) number[*separator] = '.';
    double value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) {
        out += "null";
        return;
    }
    // The shortest text that reads back as the same double fits in 32 characters. Printing anew
    // also drops leading zeros, which JSON forbids: "021,50" becomes 21.5.
    std::array<char, 32> shown{};
    auto written = std::to_chars(shown.data(), shown.data() + shown.size(), value);
    out.append(shown.data(), written.ptr);
}

// Each alert's lockout as the live page names it, in the order told.
constexpr std::pair<Alert, const char*> lockoutNames[] = {
    {Alert::Battery, "battery"},
    {Alert::HighTemp, "highTemp"},
    {Alert::LowTemp, "lowTemp"},
    {Alert::NoReading, "noReading"},
};

void appendNumber(std::string& out, std::optional<float> value) {
    const std::optional<std::string> text = value ? shortestText(*value) : std::nullopt;
    out += text ? *text : "null";
}

void appendLast(std::string& out, const DeviceSummary& device) {
    if (!device.lastReadingUnixSeconds) {
        out += "null";
        return;
    }
    out +=
        "{\"time\":" + std::to_string(*device.lastReadingUnixSeconds * 1000) + ",\"temperature\":";
    appendNumber(out, device.temperature);
    out += ",\"volts\":";
    appendNumber(out, device.volts);
    out += ",\"rssi\":";
    out += device.signalDbm ? std::to_string(*device.signalDbm) : "null";
    out += '}';
}

}  // namespace

std::string devicesJson(std::span<const DeviceSummary> devices) {
    std::string out = "[";
    for (const DeviceSummary& device : devices) {
        if (out.size() > 1) out += ',';
        out += "{\"key\":" + jsonString(device.key) + ",\"id\":" + jsonString(asUtf8(device.id)) +
               ",\"title\":" + jsonString(asUtf8(device.title)) + ",\"last\":";
        appendLast(out, device);
        out += ",\"lockouts\":{";
        for (const auto& [alert, name] : lockoutNames) {
            // The comma goes before every name but the first, which works because each alert
            // stands in the table once.
            if (alert != lockoutNames[0].first) out += ',';
            out += '"';
            out += name;
            out += "\":";
            out += device.lockouts[alert] ? "true" : "false";
        }
        out += "}}";
    }
    return out + ']';
}

// The stamp is checked before the first append, so a refused line leaves out untouched.
std::optional<std::int64_t> appendReadingRow(std::string& out, std::string_view line) {
    const auto stamp = stampOf(line);
    if (!stamp) return std::nullopt;
    std::array<std::string_view, 4> fields{};
    const std::size_t count = chart::splitFields(line, fields.data(), fields.size(), false);
    out += '[';
    out += std::to_string(*stamp * 1000);
    for (std::size_t i = 1; i < fields.size(); ++i) {
        out += ',';
        // A short line still gives four elements: "1700000000;21,5" becomes
        // [1700000000000,21.5,null,null].
        if (i < count)
            appendValue(out, fields[i]);
        else
            out += "null";
    }
    out += ']';
    return stamp;
}

std::string readingsJson(std::string_view log, std::optional<std::int64_t> since,
                         std::int64_t days) {
    std::string out = "[";
    if (log.empty()) return out + "]";
    std::optional<std::int64_t> last = stampOf(chart::lastLine(log));
    if (!last) return out + "]";
    // The start itself is outside the window: with a last stamp of 200000 and one day it is
    // 113600, so the first stamp let in is 113601.
    const std::int64_t windowStart = *last - days * kSecondsPerDay;
    chart::LineCursor lines(log);
    std::string row;
    while (!lines.atEnd()) {
        const std::string_view line = lines.next();
        row.clear();
        const auto stamp = appendReadingRow(row, line);
        // Skipped rather than ended here, since stamps can go back and a later line may still
        // belong.
        if (!stamp || *stamp <= windowStart) continue;
        if (since && *stamp * 1000 <= *since) continue;
        if (out.size() > 1) out += ',';
        out += row;
    }
    return out + "]";
}

std::string readingsJsonOfFile(const std::string& logFile, std::optional<std::int64_t> since,
                               std::int64_t days) {
    auto bytes = chart::readFileBytes(logFile, "The data log");
    if (!bytes) return "[]";
    // A line without its line end may still be being appended.
    std::string_view whole = bytes->view();
    whole = whole.substr(0, chart::wholeLinesSize(whole));
    // The view points into bytes, which must live until the text is built.
    return readingsJson(whole, since, days);
}

}  // namespace corvalis
