#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/Clock.h"
#include "core/Failure.h"
#include "core/FileMark.h"
#include "core/LastReading.h"
#include "core/LocaleFormat.h"

namespace corvalis {

// Makes what was written through fd reach stable storage; 0, or -1 with
// errno set. fdatasync unless a test hands in its own.
using SyncFile = std::function<int(int fd)>;

// The data log, Data/HCDataFile.txt: one line per recorded reading, four
// fields joined by ';' (time stamp, temperature as received, battery volts,
// signal strength as received), each line ended by CR LF.
class DataLog {
public:
    DataLog(std::string dataFileName, LocaleFormat locale, LocalClock clock, SyncFile sync = {});

    [[nodiscard]] const std::string& fileName() const { return dataFileName_; }

    // The log line of a reading stamped at timestamp, without its line end.
    [[nodiscard]] std::string line(const LastReading& reading, std::int64_t timestamp) const;

    // The append of SaveHCData: refreshes the append backup (HCDataFile.bak),
    // then appends the reading's line unless one of its texts is empty.
    // True when a line was appended; it is then on stable storage. A failure
    // to write the log is thrown as FileFailure with a message a person can
    // act on, and the log is cut back to what it was. A log that is not a
    // regular file (a FIFO, a link to a device) is refused, never waited on;
    // a backup that is not one is left alone.
    bool append(const LastReading& reading);

    // TrimDataFile: keeps the lines no older than trimDays + 1 days, after
    // copying the log to HCDataFile.txtBAK. Returns the failure's description
    // when the log cannot be read or either file cannot be written; the log is
    // then left whole.
    [[nodiscard]] MaybeFailure trim(int trimDays, ReadingLockHeld held);

    // Told after every line this log appended, with the log as the append
    // found it and as it left it, so that a reader of the log can tell its
    // own appends from any other change of the file.
    using Appended = std::function<void(const FileMark& before, const FileMark& after)>;
    void onAppended(Appended appended) { appended_ = std::move(appended); }

private:
    void refreshAppendBackup();
    // Adds to the backup what the log has beyond it, when the backup is the
    // one the last refresh left, or else when its bytes are the log's first.
    [[nodiscard]] bool extendAppendBackup(int logFd, const FileMark& log, bool compare);
    [[nodiscard]] bool copyAppendBackup(int logFd, const FileMark& log, unsigned mode);
    [[noreturn]] void failAppend(int fd, std::int64_t oldSize, bool created,
                                 const std::string& what, int error);

    std::string dataFileName_;
    std::string appendBackupName_;  // HCDataFile.bak
    std::string trimBackupName_;    // HCDataFile.txtBAK
    LocaleFormat locale_;
    LocalClock clock_;
    SyncFile sync_;
    // The log as the last append left it and the backup as the last refresh
    // left it, while the backup equals the log before that append. Only then
    // can the backup be brought up to date by adding what the log gained.
    std::optional<FileMark> logMark_;
    std::optional<FileMark> backupMark_;
    Appended appended_;
};

}  // namespace corvalis
