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

}  // namespace corvalis
