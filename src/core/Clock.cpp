#include "core/Clock.h"

#include <algorithm>
#include <ctime>

namespace corvalis {

std::int64_t localWallClockNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::time_t seconds = now.tv_sec + (now.tv_nsec >= 500000000 ? 1 : 0);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return static_cast<std::int64_t>(::timegm(&local));
}

TimeOfDay timeOfDayAt(std::int64_t localSeconds) {
    constexpr std::int64_t day = 86400;
    const auto second = static_cast<int>(((localSeconds % day) + day) % day);
    return {second / 3600, second / 60 % 60, second % 60};
}

std::int64_t localClockShownNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::time_t seconds = now.tv_sec;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return static_cast<std::int64_t>(::timegm(&local));
}

namespace {

// The offset in force at a true Unix time.
std::int64_t utcOffsetAt(std::int64_t unixSeconds) {
    const auto seconds = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

}  // namespace

std::int64_t utcOffsetAtLocal(std::int64_t localSeconds) {
    // The offset of the moment that shows localSeconds: the offset at a first
    // guess of that moment gives a better one, which holds unless the
    // moment is in the skipped hour. localtime_r, unlike mktime, does not
    // look at the zone's file again on every call.
    const std::int64_t guessed = utcOffsetAt(localSeconds);
    const std::int64_t found = utcOffsetAt(localSeconds - guessed);
    if (found == guessed) return found;
    return utcOffsetAt(localSeconds - found) == found ? found : std::min(guessed, found);
}

}  // namespace corvalis
