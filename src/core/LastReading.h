#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

namespace corvalis {

// The most recent accepted reading. Held for the whole run, never saved, and
// only touched while ReadingLock is held.
struct LastReading {
    std::string LeftAxisText;
    std::string RightAxisText;
    float Temperature = 0.0f;
    float BatteryVolts = 0.0f;
    std::string RssiText;
    std::string IntervalText;
};

// Serialises the reading path, the chart builds and the daily trim. It is
// re-entrant because a chart build runs inside a reading's hold.
using ReadingLock = std::recursive_mutex;

// Proof that ReadingLock is held: what must run under the lock takes one of
// these, and only a ReadingHold that owns the lock gives one out, so a call
// made without the lock does not compile.
class ReadingLockHeld {
public:
    ReadingLockHeld(const ReadingLockHeld&) = default;
    ReadingLockHeld& operator=(const ReadingLockHeld&) = default;

private:
    friend class ReadingHold;
    ReadingLockHeld() = default;
};

// A hold of ReadingLock for the length of a scope.
class ReadingHold {
public:
    explicit ReadingHold(ReadingLock& lock) : lock_(lock) {}
    // Takes the lock only when it is free at once; see owns.
    ReadingHold(ReadingLock& lock, std::try_to_lock_t) : lock_(lock, std::try_to_lock) {}

    [[nodiscard]] bool owns() const { return lock_.owns_lock(); }
    // Only a hold that owns the lock gives the token.
    [[nodiscard]] ReadingLockHeld held() const {
        if (!owns()) throw std::logic_error("ReadingLock is not held");
        return {};
    }

private:
    std::unique_lock<ReadingLock> lock_;
};

// The "0" that every request puts into IntervalText. A request that is not
// an accepted reading must not wait for ReadingLock, which a reading holds
// through its alert mail: it puts the "0" in at once when the lock is free,
// and otherwise leaves it here for whoever holds the lock next before
// IntervalText is read (a chart build) or written (a reading, whose own
// value then follows it, as it would have).
class IntervalReset {
public:
    // Without the lock, never waiting for it.
    void request(ReadingLock& lock, LastReading& reading) {
        pending_.store(true);
        const ReadingHold hold(lock, std::try_to_lock);
        if (hold.owns()) apply(reading, hold.held());
    }
    // Under the lock: the "0" left since the last time, if any.
    void apply(LastReading& reading, ReadingLockHeld /*held*/) {
        if (pending_.exchange(false)) reading.IntervalText = "0";
    }

private:
    std::atomic<bool> pending_{false};
};

}  // namespace corvalis
