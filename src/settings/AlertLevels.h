#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/Failure.h"
#include "core/LocaleFormat.h"
#include "core/Setting.h"

namespace corvalis {

// The levels of the Notifications page as numbers, read the one way that
// both the readings and the window's check of the fields use.

// A level text is a number in parseDecimal's form with the locale's decimal
// separator or with a point. The form has no grouping, so under a
// decimal-comma locale "4.0" can only mean four: the defaults and a file
// written elsewhere read the same everywhere.
[[nodiscard]] std::optional<double> readLevel(std::string_view text, const LocaleFormat& locale);

// The conversion failure of a strict read of text; every reading is
// answered with it while the field holds that text.
[[nodiscard]] std::string levelFailure(std::string_view text);

// An alert level is read strictly: a text that is no number fails each
// reading. A reset margin is read leniently: such a text is a margin of 0.
enum class LevelRead { Strict, Lenient };

struct LevelSetting {
    Setting setting;
    LevelRead read;
};

inline constexpr std::array<LevelSetting, 6> levelSettings{{
    {Setting::Volts, LevelRead::Strict},
    {Setting::ResetVolts, LevelRead::Strict},
    {Setting::HighTemp, LevelRead::Strict},
    {Setting::ResetHighTemp, LevelRead::Lenient},
    {Setting::LowTemp, LevelRead::Strict},
    {Setting::ResetLowTemp, LevelRead::Lenient},
}};

// The failure that the level's text gives each reading, if any.
[[nodiscard]] MaybeFailure levelProblem(const LevelSetting& level, std::string_view text,
                                        const LocaleFormat& locale);

// The strict read throws the conversion failure; the lenient one gives 0.
[[nodiscard]] double strictLevel(std::string_view text, const LocaleFormat& locale);
[[nodiscard]] double lenientLevel(std::string_view text, const LocaleFormat& locale);

}  // namespace corvalis
