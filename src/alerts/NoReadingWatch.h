#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace corvalis {

// The alert for a transmitter that falls silent: its battery died or its
// Wi-Fi changed, and no other alert can fire. Silence is measured on a
// steady clock, which the change to and from summer time, or a clock set by
// hand, does not move; only the mail's "last at" is local wall-clock time
// (LocalClock). Like the other alerts it mails once and is then locked out,
// here until the next accepted reading.
class NoReadingWatch {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;

    struct Settings {
        bool enabled = false;
        int minutes = 30;
        bool mailOnResume = false;
    };

    // A reading was accepted at now (localNow on the local wall clock), with
    // the interval it gave in minutes (nothing when it gave none as a whole
    // number). Returns the resume text to mail when the watch was locked out
    // and that mail is wanted.
    [[nodiscard]] std::optional<std::string> readingAccepted(
        SteadyTime now, std::int64_t localNow, std::optional<std::int64_t> intervalMinutes,
        const std::string& title, const Settings& settings);

    // Silence counts from the server's start even before any reading: for a
    // transmitter that was declared, one that never sends is as silent as one
    // that stopped.
    void expectFromStart() { expectedFromStart_ = true; }

    // The server began listening at now; silence counts from then at most.
    void listeningSince(SteadyTime now) { listeningSince_ = now; }

    // The timer's tick: the text to mail when the set time has passed since
    // the last reading while the server listened, else nothing. Call
    // lockedOut() once the mail has been sent (or failed).
    [[nodiscard]] std::optional<std::string> tick(SteadyTime now, bool listening,
                                                  const std::string& title,
                                                  const Settings& settings) const;
    void lockOut() { lockedOut_ = true; }

    [[nodiscard]] bool lockedOut() const { return lockedOut_; }
    // The time that must pass: never less than the transmitter's own
    // interval plus a minute, so a slow transmitter never counts as silent.
    [[nodiscard]] int effectiveMinutes(const Settings& settings) const;

private:
    std::optional<SteadyTime> lastReading_;
    std::int64_t lastReadingLocal_ = 0;
    SteadyTime listeningSince_{};
    int lastIntervalMinutes_ = 0;
    bool lockedOut_ = false;
    bool expectedFromStart_ = false;
};

}  // namespace corvalis
