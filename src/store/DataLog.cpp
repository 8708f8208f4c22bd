#include "store/DataLog.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "core/AtomicFile.h"
#include "core/NumberText.h"
#include "core/RegularFile.h"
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

// Reads the file up to size, the size it had when it was opened, or to an
// earlier end; 0 or the errno of the failure.
int readAll(int fd, std::int64_t size, std::string& bytes) {
    char buffer[64 * 1024];
    while (static_cast<std::int64_t>(bytes.size()) < size) {
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(size - static_cast<std::int64_t>(bytes.size()), sizeof buffer));
        auto n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return 0;
}

// Reads size bytes at offset; false when the file ends before or a read fails.
bool readFully(int fd, char* into, std::size_t size, std::int64_t offset) {
    const auto got = readAt(fd, into, size, offset);
    return got && *got == size;
}

// Copies the bytes [from, to) of one file to the same place in another; false
// when a read or a write fails or the source ends early.
bool copyRange(int fromFd, int toFd, std::int64_t from, std::int64_t to) {
    char buffer[64 * 1024];
    while (from < to) {
        auto want = static_cast<std::size_t>(std::min<std::int64_t>(to - from, sizeof buffer));
        auto got = ::pread(fromFd, buffer, want, from);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        std::string_view rest(buffer, static_cast<std::size_t>(got));
        std::int64_t at = from;
        while (!rest.empty()) {
            auto n = ::pwrite(toFd, rest.data(), rest.size(), at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            rest.remove_prefix(static_cast<std::size_t>(n));
            at += n;
        }
        from += got;
    }
    return true;
}

// Whether the first size bytes of two files are the same.
bool sameBytes(int oneFd, int otherFd, std::int64_t size) {
    constexpr std::size_t chunk = std::size_t{64} * 1024;
    std::string one(chunk, '\0');
    std::string other(chunk, '\0');
    for (std::int64_t at = 0; at < size;) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(size - at, chunk));
        if (!readFully(oneFd, one.data(), want, at) ||
            !readFully(otherFd, other.data(), want, at) ||
            std::memcmp(one.data(), other.data(), want) != 0)
            return false;
        at += static_cast<std::int64_t>(want);
    }
    return true;
}

}  // namespace

DataLog::DataLog(std::string dataFileName, LocaleFormat locale, LocalClock clock, SyncFile sync)
    : dataFileName_(std::move(dataFileName)),
      appendBackupName_(std::filesystem::path(dataFileName_).replace_extension(".bak").string()),
      trimBackupName_(dataFileName_ + "BAK"),
      locale_(std::move(locale)),
      clock_(std::move(clock)),
      sync_(sync ? std::move(sync) : SyncFile([](int fd) { return ::fdatasync(fd); })) {}

std::string DataLog::line(const LastReading& reading, std::int64_t timestamp) const {
    return std::to_string(timestamp) + ';' + logField(reading.LeftAxisText) + ';' +
           formatVolts(static_cast<double>(reading.BatteryVolts), locale_.decimalSeparator) + ';' +
           logField(reading.RssiText);
}

// The backup must equal the log before each append, and a full copy of a
// large log on every reading costs far more than the reading. While both
// files are as this log left them, the backup only lacks what the last append
// added. Otherwise (the first append of a run, a trim, a hand edit, a failed
// refresh) a backup whose bytes are the log's first ones, as the last run
// leaves it, still only lacks the rest; anything else gets a full copy. The
// log is only ever read here, and nobody waits on the outcome.
void DataLog::refreshAppendBackup() {
    RegularFile logFile = RegularFile::open(dataFileName_, O_RDONLY);
    if (!logFile.isOpen()) {
        logMark_.reset();
        backupMark_.reset();
        return;
    }
    const struct stat& info = logFile.info();
    const int logFd = logFile.fd();
    const FileMark log = fileMarkOf(info);
    bool current =
        logMark_ && backupMark_ && *logMark_ == log && extendAppendBackup(logFd, log, false);
    if (!current) current = extendAppendBackup(logFd, log, true);
    if (!current) current = copyAppendBackup(logFd, log, info.st_mode & 07777);
    if (current) {
        logMark_ = log;
    } else {
        logMark_.reset();
        backupMark_.reset();
    }
}

bool DataLog::extendAppendBackup(int logFd, const FileMark& log, bool compare) {
    RegularFile backup =
        RegularFile::open(linkTarget(appendBackupName_), compare ? O_RDWR : O_WRONLY);
    if (!backup.isOpen()) return false;
    const int fd = backup.release();
    struct stat info = backup.info();
    if (info.st_size > log.size ||
        (compare ? !sameBytes(logFd, fd, info.st_size) : fileMarkOf(info) != *backupMark_)) {
        ::close(fd);
        return false;
    }
    const std::int64_t start = info.st_size;
    bool copied = copyRange(logFd, fd, start, log.size);
    // A backup that stopped part way is cut back, so the next refresh sees a
    // file it did not leave and copies the log whole.
    if (!copied) (void)::ftruncate(fd, start);
    if (copied && ::fstat(fd, &info) == 0)
        backupMark_ = fileMarkOf(info);
    else
        copied = false;
    ::close(fd);
    return copied;
}

// The copy goes to a temporary file beside the backup and is renamed over it,
// so a copy that fails halfway leaves the old backup whole.
bool DataLog::copyAppendBackup(int logFd, const FileMark& log, unsigned mode) {
    backupMark_.reset();
    const std::string target = linkTarget(appendBackupName_);
    // A FIFO or a device in the backup's place is left alone, not renamed
    // over; the log itself is still appended to.
    if (RegularFile::open(target, O_PATH).notRegular()) return false;
    std::string temporary = temporaryFileTemplate(target);
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) return false;
    bool copied = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && copyRange(logFd, fd, 0, log.size);
    if (!copied || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    }
    // Taken after the rename, which changes the file's change time as well.
    struct stat info {};
    if (::fstat(fd, &info) == 0) backupMark_ = fileMarkOf(info);
    ::close(fd);
    return true;
}

// Puts the log back to the length it had before the append, so a reading the
// caller refuses never shows up in the chart and no fragment is left for the
// next line to join. Then throws the failure with what became of the log.
void DataLog::failAppend(int fd, std::int64_t oldSize, bool created, const std::string& what,
                         int error) {
    std::string message = describeFailure(what, error);
    int cut = created ? ::unlink(linkTarget(dataFileName_).c_str()) : ::ftruncate(fd, oldSize);
    if (cut == 0) {
        if (!created) (void)sync_(fd);
        message += "; the log was left as it was";
    } else {
        message += "; the log could not be cut back to its old length: " + systemErrorText(errno);
    }
    struct stat info {};
    // The backup still equals the log when the cut worked.
    if (cut == 0 && !created && ::fstat(fd, &info) == 0 && info.st_size == oldSize)
        logMark_ = fileMarkOf(info);
    else
        logMark_.reset();
    ::close(fd);
    throw FileFailure(message, error);
}

bool DataLog::append(const LastReading& reading) {
    refreshAppendBackup();
    if (logField(reading.LeftAxisText).empty() || reading.RightAxisText.empty() ||
        logField(reading.RssiText).empty())
        return false;

    // One write for the whole line with its end, so the line never arrives in
    // two pieces with something else between them.
    std::string text = line(reading, clock_()) + "\r\n";
    bool created = false;
    RegularFile log = RegularFile::open(dataFileName_, O_RDWR | O_APPEND);
    if (!log.isOpen() && log.error() == ENOENT) {
        log = RegularFile::open(dataFileName_, O_RDWR | O_APPEND | O_CREAT | O_EXCL, 0644);
        created = log.isOpen();
    }
    if (!log.isOpen()) throw FileFailure(log.failure("Cannot open " + dataFileName_), log.error());
    const std::string cannotWrite = "Cannot write " + dataFileName_;
    struct stat info = log.info();
    const FileMark found = fileMarkOf(info);
    const int fd = log.release();
    // The length as opened, which a failed write is cut back to.
    const std::int64_t oldSize = info.st_size;
    // A log whose last line lost its end (a crash, an editor) would otherwise
    // have this reading joined onto that line.
    char last = '\n';
    if (oldSize > 0 && ::pread(fd, &last, 1, oldSize - 1) == 1 && last != '\n' && last != '\r')
        text.insert(0, "\r\n");
    std::string_view rest = text;
    while (!rest.empty()) {
        auto n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            failAppend(fd, oldSize, created, cannotWrite, errno);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The reading is answered as received once this returns, so the line must
    // survive a power cut from here on.
    if (sync_(fd) != 0) failAppend(fd, oldSize, created, cannotWrite, errno);
    if (created) syncFolderOf(linkTarget(dataFileName_));
    if (::fstat(fd, &info) == 0)
        logMark_ = fileMarkOf(info);
    else
        logMark_.reset();
    // The line is on the disk; what close might still report changes nothing.
    ::close(fd);
    if (appended_ && logMark_ && !created) appended_(found, *logMark_);
    return true;
}

MaybeFailure DataLog::trim(int trimDays, ReadingLockHeld /*held*/) {
    RegularFile log = RegularFile::open(dataFileName_, O_RDONLY);
    if (!log.isOpen()) {
        if (log.error() == ENOENT) return std::nullopt;
        return Failure(log.failure("Cannot read " + dataFileName_), log.error());
    }
    std::int64_t now = clock_();
    std::int64_t bound = now - (static_cast<std::int64_t>(trimDays) + 1) * secondsPerDay;

    std::string bytes;
    int failure = readAll(log.fd(), log.info().st_size, bytes);
    log = RegularFile();
    if (failure != 0)
        return Failure(describeFailure("Cannot read " + dataFileName_, failure), failure);

    // The log is about to become a new file: the next backup is a full copy.
    logMark_.reset();
    auto lines = splitLines(bytes);
    if (auto failed = replaceFile(trimBackupName_, joinLines(lines), true)) return failed;

    std::vector<std::string_view> kept;
    kept.reserve(lines.size());
    for (auto text : lines)
        if (!olderThan(text, bound, now)) kept.push_back(text);
    return replaceFile(dataFileName_, joinLines(kept), true);
}

}  // namespace corvalis
