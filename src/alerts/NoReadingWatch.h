#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvalis {

// The alert for a transmitter that falls silent: its battery died or its
// Wi-Fi changed, and no other alert can fire. Times are seconds of the local
// wall clock (LocalClock). Like the other alerts it mails once and is then
// locked out, here until the next accepted reading.
class NoReadingWatch {
public:
    struct Settings {
        bool enabled = false;
        int minutes = 30;
        bool mailOnResume = false;
    };

    // A reading was accepted at now, with the interval it gave (empty or not
    // a number when it gave none). Returns the resume text to mail when the
    // watch was locked out and that mail is wanted.
    [[nodiscard]] std::optional<std::string> readingAccepted(std::int64_t now,
                                                             const std::string& intervalText,
                                                             const std::string& title,
                                                             const Settings& settings);

    // The server began listening at now; silence counts from then at most.
    void listeningSince(std::int64_t now) { listeningSince_ = now; }

    // The timer's tick: the text to mail when the set time has passed since
    // the last reading while the server listened, else nothing. Call
    // lockedOut() once the mail has been sent (or failed).
    [[nodiscard]] std::optional<std::string> tick(std::int64_t now, bool listening,
                                                  const std::string& title,
                                                  const Settings& settings) const;
    void lockOut() { lockedOut_ = true; }

    [[nodiscard]] bool lockedOut() const { return lockedOut_; }
    // The time that must pass: never less than the transmitter's own
    // interval plus a minute, so a slow transmitter never counts as silent.
    [[nodiscard]] int effectiveMinutes(const Settings& settings) const;

private:
    std::optional<std::int64_t> lastReading_;
    std::int64_t listeningSince_ = 0;
    int lastIntervalMinutes_ = 0;
    bool lockedOut_ = false;
};

}  // namespace corvalis
