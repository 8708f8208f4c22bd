#include "core/Clock.h"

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

}  // namespace corvalis
