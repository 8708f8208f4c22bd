// Fuzzes the intake from the bytes of a request to the handler's reply.
//
// The input is what a client sends. It goes through the server's own request
// parser, whole, in pieces and byte by byte, which must all come to the same
// answer; a complete request then goes through the real handler.
//
// Every step's result is checked against what its header promises, and the
// handler runs against a small program folder made once in the temporary
// folder, with files and links beside and inside it that must never be served.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzScratch.h"
#include "core/DisplayPort.h"
#include "core/LastReading.h"
#include "core/NumberText.h"
#include "core/SettingsCopy.h"
#include "intake/HttpMessage.h"
#include "intake/MimeTable.h"
#include "intake/RequestDecoding.h"
#include "intake/RequestHandler.h"
#include "intake/RequestParser.h"

namespace corvalis {
namespace {

constexpr std::string_view readerId = "T1";
// A second transmitter, found by its ID byte for byte.
constexpr std::string_view extraId = "FZ1";
constexpr std::string_view notFoundPage =
    "<html><head><title>Error</title></head><body><h1>Not Found</h1></body></html>";

// ---- The program folder ---------------------------------------------------

class NullDisplay : public DisplayPort {
public:
    void showTemperature(std::string, std::string) override {}
    void showBattery(std::string, std::string) override {}
    void showSignal(std::string, int, bool) override {}
    void showInterval(std::string) override {}
    void showChartPage(std::string, ChartPageChange) override {}
    void showServerStatus(std::string) override {}
    void showServerListening(std::optional<ListeningAddress>) override {}
    void showMailStatus(std::string) override {}
    void showNotice(std::string) override {}
    void showLowBattery(bool) override {}
    void showLockout(Alert, bool) override {}
    void showMessage(std::string, std::string) override {}
    void showError(std::string) override {}
};

void writeFile(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::abort();
    }
}

struct ProgramFolder {
    std::string folder;  // resolved, no trailing separator
    std::string settingsFile;
    std::set<std::string> servable;  // resolved paths of every file that may be served
};

// base/prog is the program folder. Beside it lie x.txt and a sibling folder
// whose name starts with "prog"; inside it are links that lead out of it, to
// the settings file, and to a file that stays inside.
ProgramFolder makeProgramFolder() {
    namespace fs = std::filesystem;
    const fs::path base = fuzz::makeScratchFolder();

    const fs::path folder = base / "prog";
    fs::create_directories(folder / "js");
    fs::create_directories(base / "prog2");
    writeFile(folder / "HighChart.htm", "<html><body>chart</body></html>\n");
    writeFile(folder / "js" / "highcharts.js", "var chart = null;\n");
    writeFile(folder / "corvalis.ini", "[Settings]\nID=T1\nPort=80\n");
    writeFile(base / "x.txt", "outside the program folder\n");
    writeFile(base / "prog2" / "HighChart.htm", "a sibling folder\n");
    fs::create_symlink("../x.txt", folder / "out.txt");
    fs::create_directory_symlink("..", folder / "up");
    fs::create_symlink("corvalis.ini", folder / "settings.htm");
    fs::create_symlink("HighChart.htm", folder / "chart.htm");

    ProgramFolder made;
    made.folder = folder.string();
    made.settingsFile = (folder / "corvalis.ini").string();
    made.servable = {(folder / "HighChart.htm").string(),
                     (folder / "js" / "highcharts.js").string()};
    return made;
}

// Everything the handler works with, made once for the whole run.
struct Intake {
    ProgramFolder files = makeProgramFolder();
    MimeTable mimeTable;
    SettingsCopy settings;
    ReadingLock readingLock;
    LastReading lastReading;
    IntervalReset intervalReset;
    NullDisplay display;
    int plotCalls = 0;
    // Counts the readings handed on.
    struct CountingSink : ReadingSink {
        explicit CountingSink(int& count) : calls(count) {}
        void readingAccepted(const Reading& /*reading*/, ReadingLockHeld /*held*/) override {
            ++calls;
        }
        int& calls;
    } sink{plotCalls};
    ReadingLock extraLock;
    LastReading extraReading;
    int extraCalls = 0;
    CountingSink extraSink{extraCalls};
    RequestHandler handler;

    Intake()
        : handler(IntakeContext{readingLock, lastReading, intervalReset, settings, display,
                                mimeTable, LocaleFormat{}, files.folder, files.settingsFile,
                                sink}) {
        settings.set(Setting::ID, std::string(readerId));
        handler.setExtraDevices(
            {{std::string(extraId), IntakeDevice{extraLock, extraReading, display, extraSink}}});
    }
};

Intake& intake() {
    static Intake* made = new Intake;
    return *made;
}

// The same intake with the live page on: what its part was asked, by a
// source that knows the first transmitter and the key "freezer".
struct LiveIntake {
    std::optional<RequestHandler::ReadingsAsked> readings;
    std::optional<RequestHandler::ExportAsked> exported;
    int devicesCalls = 0;
    RequestHandler handler;

    explicit LiveIntake(Intake& in)
        : handler(IntakeContext{in.readingLock, in.lastReading, in.intervalReset, in.settings,
                                in.display, in.mimeTable, LocaleFormat{}, in.files.folder,
                                in.files.settingsFile, in.sink}) {
        handler.setLivePageSource({
            .on = [] { return true; },
            .readings =
                [this](const RequestHandler::ReadingsAsked& asked, HttpResponse& response) {
                    readings = asked;
                    response.body = "[]";
                    return knownKey(asked.device);
                },
            .devices =
                [this](HttpResponse& response) {
                    ++devicesCalls;
                    response.body = "[]";
                },
            .exportCsv =
                [this](const RequestHandler::ExportAsked& asked, HttpResponse& /*response*/) {
                    exported = asked;
                    return knownKey(asked.device);
                },
        });
    }
    static bool knownKey(const std::string& key) { return key.empty() || key == "freezer"; }
};

LiveIntake& liveIntake() {
    static LiveIntake* made = new LiveIntake(intake());
    return *made;
}

// ---- Independent readings of what the headers promise ---------------------

char asciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::size_t countOf(std::string_view text, char c) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

// '+' becomes a space first; then a '%' and the (up to) two characters after
// it become one byte when both are hex digits and the code is not 0, and
// nothing otherwise.
std::string expectedEntry(std::string_view entry) {
    std::string spaced(entry);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    std::string out;
    std::size_t i = 0;
    while (i < spaced.size()) {
        if (spaced[i] != '%') {
            out += spaced[i++];
            continue;
        }
        int hi = i + 1 < spaced.size() ? hexDigit(spaced[i + 1]) : -1;
        int lo = i + 2 < spaced.size() ? hexDigit(spaced[i + 2]) : -1;
        if (hi >= 0 && lo >= 0 && hi * 16 + lo != 0) out += static_cast<char>(hi * 16 + lo);
        i += 3;
    }
    return out;
}

// The value of the first entry with a '=' whose name matches.
std::string expectedValue(const std::vector<std::string>& params, std::string_view name) {
    for (const auto& entry : params) {
        auto eq = entry.find('=');
        if (eq != std::string::npos && equalsNoCase(std::string_view(entry).substr(0, eq), name))
            return entry.substr(eq + 1);
    }
    return {};
}

bool isFormType(std::string_view contentType) {
    auto media = contentType.substr(0, contentType.find(';'));
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t'))
        media.remove_prefix(1);
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    return equalsNoCase(media, "application/x-www-form-urlencoded");
}

// ---- Checks ---------------------------------------------------------------

void checkRequestLine(std::string_view line, const std::optional<RequestLine>& parsed) {
    auto first = line.find(' ');
    if (first == std::string_view::npos) {
        FUZZ_CHECK(!parsed);
        return;
    }
    FUZZ_CHECK(parsed);
    auto last = line.rfind(' ');
    auto sentMethod = line.substr(0, first);
    FUZZ_CHECK(parsed->method.size() == sentMethod.size());
    for (std::size_t i = 0; i < sentMethod.size(); ++i)
        FUZZ_CHECK(parsed->method[i] == asciiUpper(sentMethod[i]));
    FUZZ_CHECK(std::none_of(parsed->method.begin(), parsed->method.end(),
                            [](char c) { return c >= 'a' && c <= 'z'; }));
    FUZZ_CHECK(parsed->version == line.substr(last + 1));
    FUZZ_CHECK(parsed->target ==
               (first < last ? line.substr(first + 1, last - first - 1) : std::string_view()));
}

void checkEntry(std::string_view sent, const std::string& decoded) {
    FUZZ_CHECK(decoded.size() <= sent.size());
    // Only a NUL byte sent as such may come through; "%00" never makes one.
    FUZZ_CHECK(countOf(decoded, '\0') <= countOf(sent, '\0'));
    FUZZ_CHECK(decoded == expectedEntry(sent));
}

void checkParams(std::string_view query, const std::vector<std::string>& params) {
    if (query.empty()) {
        FUZZ_CHECK(params.empty());
        return;
    }
    FUZZ_CHECK(params.size() == countOf(query, '&') + 1);
    std::size_t start = 0;
    for (const auto& entry : params) {
        auto amp = std::min(query.find('&', start), query.size());
        checkEntry(query.substr(start, amp - start), entry);
        start = amp + 1;
    }
}

void checkValues(const std::vector<std::string>& params) {
    for (std::string_view name : {"id", "ID", "leftaxis", "rightaxis", "rssi", "interval", ""})
        FUZZ_CHECK(Values(params, name) == expectedValue(params, name));
    // Every name that is there finds the value of its first entry; a few
    // dozen are enough, the rest only cost time.
    std::size_t tried = 0;
    for (const auto& entry : params) {
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        if (++tried > 32) break;
        auto name = std::string_view(entry).substr(0, eq);
        auto value = Values(params, name);
        FUZZ_CHECK(value == expectedValue(params, name));
        if (tried == 1) FUZZ_CHECK(value == entry.substr(eq + 1));
    }
}

void checkDocument(std::string_view path, const std::string& document) {
    FUZZ_CHECK(document.size() <= path.size());
    FUZZ_CHECK(countOf(document, '\0') <= countOf(path, '\0'));
    if (path.find_first_of("%+\\") == std::string_view::npos) FUZZ_CHECK(document == path);
    // From the first '=' on the path is kept as sent, but for its separators.
    if (auto eq = path.find('='); eq != std::string_view::npos) {
        std::string kept(path.substr(eq));
        std::replace(kept.begin(), kept.end(), '\\', '/');
        FUZZ_CHECK(document.size() >= kept.size());
        FUZZ_CHECK(document.compare(document.size() - kept.size(), kept.size(), kept) == 0);
    }
}

void checkDecodedRequest(const RequestLine& line, const HttpRequest& request) {
    FUZZ_CHECK(request.Command == line.method);
    FUZZ_CHECK(request.Target == line.target);
    if (line.target == "*") {
        FUZZ_CHECK(request.Document == "*");
        FUZZ_CHECK(request.Params.empty());
        return;
    }
    std::string_view target(line.target);
    auto question = target.find('?');
    auto path = target.substr(0, question);
    FUZZ_CHECK(request.Document == decodeDocument(path));
    checkDocument(path, request.Document);

    std::string query(question == std::string_view::npos ? std::string_view()
                                                         : target.substr(question + 1));
    if (!request.Body.empty() && isFormType(request.ContentType))
        query = query.empty() ? request.Body : request.Body + "\r\n" + query;
    checkParams(query, request.Params);
    checkValues(request.Params);
}

// Two decimals, at most four significant digits, and no further from the
// value than half a unit of the place it was rounded at.
void checkVolts(double value, const std::string& text) {
    std::string_view digits(text);
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    auto point = digits.find('.');
    FUZZ_CHECK(point != std::string_view::npos && point >= 1 && digits.size() == point + 3);
    for (std::size_t i = 0; i < digits.size(); ++i)
        if (i != point) FUZZ_CHECK(digits[i] >= '0' && digits[i] <= '9');
    auto firstNonZero = digits.find_first_not_of("0.");
    if (firstNonZero != std::string_view::npos) {
        std::size_t significant = 0;
        for (std::size_t i = firstNonZero; i < digits.size(); ++i) {
            if (digits[i] == '.') continue;
            if (++significant > 4) FUZZ_CHECK(digits[i] == '0');
        }
    }
    double shown = std::strtod(text.c_str(), nullptr);
    double magnitude = std::fabs(value);
    double unit = 0.01;
    if (magnitude >= 10.0)
        unit = std::max(unit, std::pow(10.0, std::floor(std::log10(magnitude)) - 3.0));
    FUZZ_CHECK(std::fabs(shown - value) <= unit / 2.0 + 1e-9 * std::max(magnitude, 1.0));
}

void checkReading(Intake& in, const HttpRequest& request, const HttpResponse& response,
                  const LastReading& before, const LastReading& after, int plotsBefore,
                  int extrasBefore) {
    const auto& params = request.Params;
    const std::string id = Values(params, "id");
    if (id != readerId) {
        if (id == extraId) {
            // The other transmitter's: taken into its own reading only.
            FUZZ_CHECK(in.extraCalls == extrasBefore + 1);
            FUZZ_CHECK(in.extraReading.LeftAxisText == Values(params, "leftaxis"));
            FUZZ_CHECK(response.status == 200 && !response.file);
            FUZZ_CHECK(response.body == readingReply(extraId, in.extraReading));
        } else {
            // Not our transmitter: nothing is taken and the reply keeps its
            // defaults.
            FUZZ_CHECK(in.extraCalls == extrasBefore);
            FUZZ_CHECK(response.status == 200 && response.reason == "OK");
            FUZZ_CHECK(response.contentType == "text/html" && response.body.empty());
            FUZZ_CHECK(!response.file && response.sendBody);
        }
        FUZZ_CHECK(after.LeftAxisText == before.LeftAxisText);
        FUZZ_CHECK(after.RightAxisText == before.RightAxisText);
        FUZZ_CHECK(after.RssiText == before.RssiText);
        FUZZ_CHECK(after.IntervalText == "0");
        FUZZ_CHECK(after.Temperature == before.Temperature);
        FUZZ_CHECK(after.BatteryVolts == before.BatteryVolts);
        FUZZ_CHECK(in.plotCalls == plotsBefore);
        return;
    }
    FUZZ_CHECK(after.LeftAxisText == Values(params, "leftaxis"));
    FUZZ_CHECK(after.RightAxisText == Values(params, "rightaxis"));
    FUZZ_CHECK(after.RssiText == Values(params, "rssi"));
    FUZZ_CHECK(after.IntervalText == Values(params, "interval"));
    FUZZ_CHECK(in.plotCalls == plotsBefore + 1);
    FUZZ_CHECK(in.extraCalls == extrasBefore);
    FUZZ_CHECK(response.status == 200 && response.reason == "OK" && !response.file);
    FUZZ_CHECK(response.body == readingReply(readerId, after));

    // A value that does not convert, or does not fit a float, leaves the old one.
    auto expectedFloat = [](const std::string& text, double scale, float old) {
        if (!IsNumber(text)) return old;
        auto value = parseDecimal(text);
        if (!value) return old;
        auto f = static_cast<float>(*value / scale);
        return std::isfinite(f) ? f : old;
    };
    // A temperature may carry one leading minus: below zero is the same
    // number form, negated.
    auto expectedTemperature = [&expectedFloat](const std::string& text, float old) {
        if (!text.starts_with('-')) return expectedFloat(text, 1.0, old);
        const float magnitude = expectedFloat(text.substr(1), 1.0, std::nanf(""));
        return std::isnan(magnitude) ? old : -magnitude;
    };
    FUZZ_CHECK(std::isfinite(after.Temperature) && std::isfinite(after.BatteryVolts));
    FUZZ_CHECK(after.Temperature == expectedTemperature(after.LeftAxisText, before.Temperature));
    FUZZ_CHECK(after.BatteryVolts ==
               expectedFloat(after.RightAxisText, 1000.0, before.BatteryVolts));
    if (IsNumber(after.RightAxisText))
        checkVolts(after.BatteryVolts, formatVolts(after.BatteryVolts, "."));
}

std::string fdTarget(int fd) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buffer[PATH_MAX];
    auto n = ::readlink(link.c_str(), buffer, sizeof buffer);
    FUZZ_CHECK(n > 0);
    return std::string(buffer, static_cast<std::size_t>(n));
}

void checkServed(Intake& in, const HttpRequest& request, const HttpResponse& response) {
    FUZZ_CHECK(response.sendBody == (request.Command != "HEAD"));
    const auto& files = in.files;
    auto expected = resolveServedPath(files.folder, files.settingsFile, request.Document);
    if (!response.file) {
        FUZZ_CHECK(!expected);
        FUZZ_CHECK(response.status == 404 && response.reason == "Not Found");
        FUZZ_CHECK(response.body ==
                   (request.Command == "POST" ? notFoundPage : std::string_view()));
        return;
    }
    // What is open must be one of the folder's own files: not the settings
    // file, nothing beside the folder, nothing a link inside it leads to.
    auto served = fdTarget(response.file->fd());
    FUZZ_CHECK(served != files.settingsFile);
    FUZZ_CHECK(served.size() > files.folder.size() + 1 &&
               served.compare(0, files.folder.size(), files.folder) == 0 &&
               served[files.folder.size()] == '/');
    FUZZ_CHECK(files.servable.count(served) == 1);
    FUZZ_CHECK(expected && *expected == served);
    FUZZ_CHECK(response.status == 200 && response.body.empty());
    FUZZ_CHECK(response.contentType == in.mimeTable.GetMIMEType(served));
    struct stat info {};
    FUZZ_CHECK(::fstat(response.file->fd(), &info) == 0 && S_ISREG(info.st_mode));
    FUZZ_CHECK(response.file->size() == static_cast<std::uint64_t>(info.st_size));
}

// ---- The live page's part ---------------------------------------------------

// The value of the first entry with a '=' whose name is name, without
// regard to case.
std::optional<std::string> parameter(const HttpRequest& request, std::string_view name) {
    for (const std::string& entry : request.Params) {
        const auto equals = entry.find('=');
        if (equals == std::string::npos) continue;
        if (equalsNoCase(std::string_view(entry).substr(0, equals), name))
            return entry.substr(equals + 1);
    }
    return std::nullopt;
}

// A day YYYY-MM-DD as days from 1970-01-01, counted day by day from there:
// slow, but another way than the handler's.
std::optional<std::int64_t> dayCounted(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    for (const std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    auto number = [&](std::size_t at, std::size_t count) {
        return std::stoi(std::string(text.substr(at, count)));
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    auto leap = [](int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
    auto daysIn = [&](int y, int m) {
        constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        return m == 2 && leap(y) ? 29 : lengths[m - 1];
    };
    if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month)) return std::nullopt;
    std::int64_t days = 0;
    for (int y = std::min(year, 1970); y < std::max(year, 1970); ++y)
        days += (leap(y) ? 366 : 365) * (year < 1970 ? -1 : 1);
    for (int m = 1; m < month; ++m) days += daysIn(year, m);
    return days + day - 1;
}

bool isSafeFileName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    });
}

void checkExport(LiveIntake& live, const HttpRequest& request, const HttpResponse& response) {
    const std::string from = parameter(request, "from").value_or("");
    const std::string to = parameter(request, "to").value_or("");
    // Empty is no bound, and no day either.
    const std::optional<std::int64_t> fromDay = dayCounted(from);
    const std::optional<std::int64_t> toDay = dayCounted(to);
    const bool bad = (!from.empty() && !fromDay) || (!to.empty() && !toDay) ||
                     (fromDay && toDay && *fromDay > *toDay);
    if (bad) {
        FUZZ_CHECK(response.status == 400 && !live.exported);
        FUZZ_CHECK(response.attachmentName.empty());
        return;
    }
    FUZZ_CHECK(live.exported);
    FUZZ_CHECK(live.exported->device == parameter(request, "device").value_or(""));
    FUZZ_CHECK(live.exported->fromDay == fromDay && live.exported->toDay == toDay);
    if (!LiveIntake::knownKey(live.exported->device)) {
        FUZZ_CHECK(response.status == 404 && response.attachmentName.empty());
        return;
    }
    // The name goes into a header between quotes: only the safe letters.
    FUZZ_CHECK(response.status == 200 && isSafeFileName(response.attachmentName));
    FUZZ_CHECK(response.contentType == "text/csv; charset=utf-8");
}

// With the live page on, its documents are answered by its source whatever
// the query, never as readings or files.
void checkLivePage(const HttpRequest& request) {
    if (request.Command == "POST") return;
    const bool readings = request.Document == "/readings.json";
    const bool devices = request.Document == "/devices.json";
    const bool exported = request.Document == "/export.csv";
    if (!readings && !devices && !exported) return;
    LiveIntake& live = liveIntake();
    Intake& in = intake();
    live.readings.reset();
    live.exported.reset();
    const int devicesBefore = live.devicesCalls;
    const int plotsBefore = in.plotCalls;
    HttpResponse response;
    live.handler.HTTPServerCommandGet(request, response);
    FUZZ_CHECK(in.plotCalls == plotsBefore);
    FUZZ_CHECK(!response.file);
    FUZZ_CHECK(response.sendBody == (request.Command != "HEAD"));
    FUZZ_CHECK(live.devicesCalls == devicesBefore + (devices ? 1 : 0));
    if (exported) return checkExport(live, request, response);
    FUZZ_CHECK(response.attachmentName.empty() && !live.exported);
    if (readings && live.readings) {
        FUZZ_CHECK(live.readings->device == parameter(request, "device").value_or(""));
        FUZZ_CHECK(response.status == (LiveIntake::knownKey(live.readings->device) ? 200 : 404));
    }
}

void checkHandler(const HttpRequest& request) {
    Intake& in = intake();
    // Each input starts from the same reading, so a failure does not depend
    // on the inputs before it.
    LastReading before;
    before.LeftAxisText = "20.0";
    before.RightAxisText = "3900";
    before.Temperature = 20.0f;
    before.BatteryVolts = 3.9f;
    before.RssiText = "-70";
    before.IntervalText = "5";
    {
        std::lock_guard lock(in.readingLock);
        in.lastReading = before;
    }
    const int plotsBefore = in.plotCalls;
    const int extrasBefore = in.extraCalls;

    HttpResponse response;
    in.handler.HTTPServerCommandGet(request, response);
    LastReading after;
    {
        std::lock_guard lock(in.readingLock);
        after = in.lastReading;
    }

    if (request.Command == "GET" && !request.Params.empty()) {
        checkReading(in, request, response, before, after, plotsBefore, extrasBefore);
    } else {
        FUZZ_CHECK(after.IntervalText == "0" && after.LeftAxisText == before.LeftAxisText);
        FUZZ_CHECK(in.plotCalls == plotsBefore);
        checkServed(in, request, response);
    }

    auto length = response.file ? response.file->size() : response.body.size();
    auto head = replyHead(response);
    FUZZ_CHECK(head.find("\r\nContent-Length: " + std::to_string(length) + "\r\n") !=
               std::string::npos);
    FUZZ_CHECK(head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0);
}

// ---- Framing ----------------------------------------------------------------

// Small limits, so that inputs of a few hundred bytes reach them.
constexpr RequestLimits fuzzLimits{256, 1024, 512};

bool isServedMethod(std::string_view method) {
    return method == "GET" || method == "POST" || method == "HEAD";
}

bool containsNoCase(std::string_view text, std::string_view word) {
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
        if (equalsNoCase(text.substr(i, word.size()), word)) return true;
    return false;
}

std::string_view withoutCr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Feeds the input cut before each of the given offsets, in ascending order.
void feedInPieces(RequestParser& parser, std::string_view input,
                  const std::vector<std::size_t>& cuts) {
    std::size_t from = 0;
    for (auto cut : cuts) {
        parser.feed(input.substr(from, cut - from));
        from = cut;
    }
    parser.feed(input.substr(from));
}

// Cuts that depend on the input alone, so that a crash can be replayed.
std::vector<std::size_t> cutsFor(std::string_view input) {
    std::uint64_t state = 1469598103934665603ULL;
    for (char c : input) state = (state ^ static_cast<std::uint8_t>(c)) * 1099511628211ULL;
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0;;) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        at += 1 + static_cast<std::size_t>((state >> 33) % 64);
        if (at >= input.size()) return cuts;
        cuts.push_back(at);
    }
}

// However the bytes arrive, the parser comes to the same request.
void checkSameFraming(const RequestParser& a, const RequestParser& b) {
    FUZZ_CHECK(a.result() == b.result());
    if (a.result() != ParseResult::Complete) return;
    FUZZ_CHECK(a.requestLine().method == b.requestLine().method);
    FUZZ_CHECK(a.requestLine().target == b.requestLine().target);
    FUZZ_CHECK(a.requestLine().version == b.requestLine().version);
    FUZZ_CHECK(a.contentType() == b.contentType());
    FUZZ_CHECK(a.body() == b.body());
}

// What the answer must be, told from the lines of the input: a line or head
// over its limit is Bad, and so is a request line the server does not take;
// a head without its blank line needs more, unless a length it names is
// refused; a head that ends within the limits and never names a length is
// complete, without a body. A body is always the bytes right after the
// blank line.
void checkFraming(std::string_view input, const RequestParser& parser) {
    const auto result = parser.result();
    bool overLimit = false;
    bool ended = false;
    bool namesLength = false;
    std::size_t headEnd = 0;
    for (bool first = true;; first = false) {
        auto end = input.find('\n', headEnd);
        if (end == std::string_view::npos) {
            // A CR at the end may still become the line's end with the next byte.
            overLimit = withoutCr(input.substr(headEnd)).size() > fuzzLimits.maxLine ||
                        input.size() > fuzzLimits.maxHead;
            break;
        }
        auto line = withoutCr(input.substr(headEnd, end - headEnd));
        headEnd = end + 1;
        if (line.size() > fuzzLimits.maxLine || headEnd > fuzzLimits.maxHead) {
            overLimit = true;
            break;
        }
        if (first) {
            auto parsed = parseRequestLine(line);
            checkRequestLine(line, parsed);
            if (!parsed || !isServedMethod(parsed->method)) {
                FUZZ_CHECK(result == ParseResult::Bad);
                return;
            }
            if (result == ParseResult::Complete) {
                FUZZ_CHECK(parser.requestLine().method == parsed->method);
                FUZZ_CHECK(parser.requestLine().target == parsed->target);
                FUZZ_CHECK(parser.requestLine().version == parsed->version);
            }
        } else if (line.empty()) {
            ended = true;
            break;
        } else {
            namesLength = namesLength || containsNoCase(line, "content-length");
        }
    }
    if (overLimit) {
        FUZZ_CHECK(result == ParseResult::Bad);
        return;
    }
    if (!ended) {
        // A length that cannot be taken ends it before the head is over.
        FUZZ_CHECK(result == ParseResult::NeedMore || (namesLength && result == ParseResult::Bad));
        return;
    }
    if (!namesLength) FUZZ_CHECK(result == ParseResult::Complete && parser.body().empty());
    if (result != ParseResult::Complete) return;
    const auto& body = parser.body();
    FUZZ_CHECK(body.size() <= fuzzLimits.maxBody);
    FUZZ_CHECK(input.size() - headEnd >= body.size());
    FUZZ_CHECK(input.substr(headEnd, body.size()) == body);
    if (!parser.contentType().empty())
        FUZZ_CHECK(input.substr(0, headEnd).find(parser.contentType()) != std::string_view::npos);
}

void fuzzOne(std::string_view input) {
    // The decoding steps on their own, over the whole input.
    checkEntry(input, decodeEntry(input));
    checkParams(input, decodeParams(input));

    RequestParser whole(fuzzLimits);
    whole.feed(input);
    checkFraming(input, whole);

    RequestParser inPieces(fuzzLimits);
    feedInPieces(inPieces, input, cutsFor(input));
    checkSameFraming(whole, inPieces);

    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < input.size(); ++i) everyByte.push_back(i);
    RequestParser byteByByte(fuzzLimits);
    feedInPieces(byteByByte, input, everyByte);
    checkSameFraming(whole, byteByByte);

    if (whole.result() != ParseResult::Complete) return;
    FUZZ_CHECK(isServedMethod(whole.requestLine().method));
    const RequestLine line = whole.requestLine();
    auto request = whole.takeRequest();
    checkDecodedRequest(line, request);
    checkHandler(request);
    checkLivePage(request);
}

}  // namespace
}  // namespace corvalis

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvalis::fuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
