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

LocalOffsets utcOffsetsAtLocal(std::int64_t localSeconds) {
    // The zone's offsets a day before and a day after: a change of offset
    // near this time lies between them, and the zones change theirs months
    // apart. A moment shows the time when the offset there is the one it
    // was found with. localtime_r, unlike mktime, does not look at the
    // zone's file again on every call.
    constexpr std::int64_t day = 86400;
    const std::int64_t before = utcOffsetAt(localSeconds - day);
    const std::int64_t after = utcOffsetAt(localSeconds + day);
    const bool beforeShows = utcOffsetAt(localSeconds - before) == before;
    const bool afterShows = utcOffsetAt(localSeconds - after) == after;
    if (beforeShows && afterShows) return {std::max(before, after), std::min(before, after)};
    if (afterShows) return {after, after};
    return {before, before};
}

}  // namespace corvalis
