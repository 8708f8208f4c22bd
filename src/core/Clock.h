#pragma once

#include <cstdint>
#include <functional>

namespace corvalis {

// Whole seconds from 1970-01-01 00:00:00 to the local wall-clock time, both
// read as if they were UTC. The data log stores this, and the chart turns it
// back into the same wall-clock time; no time zone is stored.
using LocalClock = std::function<std::int64_t()>;

// The real clock: the local time now on that base, rounded to the second.
[[nodiscard]] std::int64_t localWallClockNow();

struct TimeOfDay {
    int hour = 0;
    int minute = 0;
    int second = 0;
    friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

// The time of day of a moment of the local clock.
[[nodiscard]] TimeOfDay timeOfDayAt(std::int64_t localSeconds);

// The local time now on the same base as a clock shows it: the second that
// has begun, never the one to come (11:05:17.706 is 11:05:17).
[[nodiscard]] std::int64_t localClockShownNow();

// How far the local time zone is ahead of UTC, in seconds, at the moments
// that a time of the local clock (on the base above) shows: the first and
// the last of them. They differ only in the hour that comes twice when
// summer time ends; in the hour that is skipped when it begins, which no
// moment shows, both are the offset before the change.
struct LocalOffsets {
    std::int64_t first = 0;
    std::int64_t last = 0;
    friend bool operator==(const LocalOffsets&, const LocalOffsets&) = default;
};
[[nodiscard]] LocalOffsets utcOffsetsAtLocal(std::int64_t localSeconds);

}  // namespace corvalis
