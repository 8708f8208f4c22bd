#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/Clock.h"

namespace corvalis {

// The locale's long time format, handed in by the window.
struct TimeFormat {
    std::function<std::string(TimeOfDay)> format;
    std::function<std::optional<TimeOfDay>(std::string_view)> parse;
};

// "HH:MM:SS", the form a time setting has while the program runs.
[[nodiscard]] std::string timeText(TimeOfDay time);
[[nodiscard]] std::optional<TimeOfDay> parseTimeText(std::string_view text);

}  // namespace corvalis
