#include "store/DataLog.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "core/AtomicFile.h"
#include "core/NumberText.h"
#include "core/Text.h"

namespace corvalis {

namespace {

constexpr std::int64_t secondsPerDay = 86400;

// Every reader of the log ends a line at CR or LF, and the chart splits a line
// at ';' and takes an apostrophe or a double quote as the start of a quoted
// stretch. A text from the transmitter loses these characters before it goes
// into the log, so it can never add a line or a field, nor hide the fields
// after it. A text that is left empty keeps its reading out of the log, since
// the chart drops empty fields and would read the next field in its place.
std::string logField(std::string_view text) {
    std::string field;
    field.reserve(text.size());
    for (char c : text)
        if (c != ';' && c != '\r' && c != '\n' && c != '\'' && c != '"') field += c;
    return field;
}

// A line ends at CR LF, a lone CR or a lone LF; a last line without an end is
// still a line.
std::vector<std::string_view> splitLines(std::string_view bytes) {
    std::vector<std::string_view> lines;
    while (!bytes.empty()) {
        auto end = bytes.find_first_of("\r\n");
        if (end == std::string_view::npos) {
            lines.push_back(bytes);
            break;
        }
        lines.push_back(bytes.substr(0, end));
        bool crlf = bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n';
        bytes.remove_prefix(end + (crlf ? 2 : 1));
    }
    return lines;
}

std::string joinLines(const std::vector<std::string_view>& lines) {
    std::string text;
    for (auto line : lines) text.append(line).append("\r\n");
    return text;
}

// Only a line whose first ';' stands at position 2 to 14 (counted from 1) can
// be trimmed; a stamp that is not a whole number counts as now, so such a line
// stays as long as the bound lies in the past.
bool olderThan(std::string_view line, std::int64_t bound, std::int64_t now) {
    auto semicolon = line.find(';');
    if (semicolon == std::string_view::npos || semicolon < 1 || semicolon > 13) return false;
    return parseWholeNumber(line.substr(0, semicolon)).value_or(now) < bound;
}

// Reads the whole file; 0 or the errno of the failure.
int readAll(int fd, std::string& bytes) {
    char buffer[64 * 1024];
    for (;;) {
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

DataLog::DataLog(std::string dataFileName, LocaleFormat locale, LocalClock clock)
    : dataFileName_(std::move(dataFileName)),
      appendBackupName_(std::filesystem::path(dataFileName_).replace_extension(".bak").string()),
      trimBackupName_(dataFileName_ + "BAK"),
      locale_(std::move(locale)),
      clock_(std::move(clock)) {}

std::string DataLog::line(const LastReading& reading, std::int64_t timestamp) const {
    return std::to_string(timestamp) + ';' + logField(reading.LeftAxisText) + ';' +
           formatVolts(static_cast<double>(reading.BatteryVolts), locale_.decimalSeparator) + ';' +
           logField(reading.RssiText);
}

// The log is only ever read here: the copy goes to a temporary file beside the
// backup and is renamed over it, so a copy that fails halfway leaves the old
// backup whole and the log untouched. Nobody waits on the outcome.
void DataLog::refreshAppendBackup() const {
    std::error_code error;
    if (!std::filesystem::exists(dataFileName_, error)) return;
    std::string temporary = temporaryFileTemplate(appendBackupName_);
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) return;
    ::close(fd);
    if (std::filesystem::copy_file(dataFileName_, temporary,
                                   std::filesystem::copy_options::overwrite_existing, error) &&
        ::rename(temporary.c_str(), appendBackupName_.c_str()) == 0)
        return;
    ::unlink(temporary.c_str());
}

bool DataLog::append(const LastReading& reading) {
    refreshAppendBackup();
    if (logField(reading.LeftAxisText).empty() || reading.RightAxisText.empty() ||
        logField(reading.RssiText).empty())
        return false;

    // One write for the whole line with its end, so the line never arrives in
    // two pieces with something else between them.
    std::string text = line(reading, clock_()) + "\r\n";
    int fd = ::open(dataFileName_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error(describeFailure("Cannot open " + dataFileName_, errno));
    // A log whose last line lost its end (a crash, an editor) would otherwise
    // have this reading joined onto that line.
    struct stat info {};
    char last = '\n';
    if (::fstat(fd, &info) == 0 && info.st_size > 0 &&
        ::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n' && last != '\r')
        text.insert(0, "\r\n");
    std::string_view rest = text;
    while (!rest.empty()) {
        auto n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int failure = errno;
            ::close(fd);
            throw std::runtime_error(describeFailure("Cannot write " + dataFileName_, failure));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0)
        throw std::runtime_error(describeFailure("Cannot write " + dataFileName_, errno));
    return true;
}

std::optional<std::string> DataLog::trim(int trimDays) {
    int fd = ::open(dataFileName_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        return describeFailure("Cannot read " + dataFileName_, errno);
    }
    std::int64_t now = clock_();
    std::int64_t bound = now - (static_cast<std::int64_t>(trimDays) + 1) * secondsPerDay;

    std::string bytes;
    int failure = readAll(fd, bytes);
    ::close(fd);
    if (failure != 0) return describeFailure("Cannot read " + dataFileName_, failure);

    auto lines = splitLines(bytes);
    if (auto failed = replaceFile(trimBackupName_, joinLines(lines), true)) return failed;

    std::vector<std::string_view> kept;
    kept.reserve(lines.size());
    for (auto text : lines)
        if (!olderThan(text, bound, now)) kept.push_back(text);
    return replaceFile(dataFileName_, joinLines(kept), true);
}

}  // namespace corvalis
