#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/Clock.h"
#include "core/LastReading.h"
#include "core/LocaleFormat.h"

namespace corvalis {

// The data log, Data/HCDataFile.txt: one line per recorded reading, four
// fields joined by ';' (time stamp, temperature as received, battery volts,
// signal strength as received), each line ended by CR LF.
class DataLog {
public:
    DataLog(std::string dataFileName, LocaleFormat locale, LocalClock clock);

    [[nodiscard]] const std::string& fileName() const { return dataFileName_; }

    // The log line of a reading stamped at timestamp, without its line end.
    [[nodiscard]] std::string line(const LastReading& reading, std::int64_t timestamp) const;

    // The append of SaveHCData: refreshes the append backup (HCDataFile.bak),
    // then appends the reading's line unless one of its texts is empty.
    // True when a line was appended. A failure to write the log is thrown
    // as std::runtime_error with a message a person can act on.
    bool append(const LastReading& reading);

    // TrimDataFile: keeps the lines no older than trimDays + 1 days, after
    // copying the log to HCDataFile.txtBAK. Returns the failure's description
    // when the log cannot be read or either file cannot be written; the log is
    // then left whole. The caller holds ReadingLock.
    [[nodiscard]] std::optional<std::string> trim(int trimDays);

private:
    void refreshAppendBackup() const;

    std::string dataFileName_;
    std::string appendBackupName_;  // HCDataFile.bak
    std::string trimBackupName_;    // HCDataFile.txtBAK
    LocaleFormat locale_;
    LocalClock clock_;
};

}  // namespace corvalis
