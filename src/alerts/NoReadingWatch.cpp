/*
 * Decides when a transmitter's silence, and its return, is worth a mail. readingAccepted stores
 * the time and interval of a reading and lifts the lock-out; tick measures the silence against
 * effectiveMinutes. tick only builds the text: until the caller calls lockOut, each further tick
 * returns it again.
 */
#include "alerts/NoReadingWatch.h"

#include <algorithm>
#include <cstdio>

#include "core/Clock.h"

namespace corvalis {

std::optional<std::string> NoReadingWatch::readingAccepted(
    SteadyTime now, std::int64_t localNow, std::optional<std::int64_t> intervalMinutes,
    const std::string& title, const Settings& settings) {
    lastReading_ = now;
    lastReadingLocal_ = localNow;
    // An interval outside 1 to 99999 leaves the earlier one in force, and the bound keeps the cast
    // and the later plus one within int.
    if (intervalMinutes && *intervalMinutes > 0 && *intervalMinutes < 100000)
        lastIntervalMinutes_ = static_cast<int>(*intervalMinutes);
    const bool wasLocked = lockedOut_;
    lockedOut_ = false;
    if (wasLocked && settings.enabled && settings.mailOnResume) return title + " Readings resumed";
    return std::nullopt;
}

int NoReadingWatch::effectiveMinutes(const Settings& settings) const {
    // With 30 minutes set and an interval of 60, the result is 61.
    return std::max(settings.minutes, lastIntervalMinutes_ + 1);
}

std::optional<std::string> NoReadingWatch::tick(SteadyTime now, bool listening,
                                                const std::string& title,
                                                const Settings& settings) const {
    if (!settings.enabled || !listening || lockedOut_) return std::nullopt;
    if (!lastReading_ && !expectedFromStart_) return std::nullopt;
    const int minutes = effectiveMinutes(settings);
    // Time before listening began is no silence: a reading at 10:00, listening since 10:20 and 30
    // minutes make the mail due at 10:50.
    const SteadyTime since =
        lastReading_ ? std::max(*lastReading_, listeningSince_) : listeningSince_;
    if (now - since < std::chrono::minutes(minutes)) return std::nullopt;
    char text[64];
    if (!lastReading_) {
        std::snprintf(text, sizeof text, " No reading for %d minutes (none since the start)",
                      minutes);
        return title + text;
    }
    const TimeOfDay last = timeOfDayAt(lastReadingLocal_);
    std::snprintf(text, sizeof text, " No reading for %d minutes (last at %02d:%02d)", minutes,
                  last.hour, last.minute);
    return title + text;
}

}  // namespace corvalis
