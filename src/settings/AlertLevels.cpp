/*
 * Turns the text of an alert level or a reset margin into a number. The strict read, the lenient
 * read and the check of a field all go through readLevel, so they agree on which texts are
 * numbers.
 */
#include "settings/AlertLevels.h"

#include <stdexcept>

#include "core/NumberText.h"

namespace corvalis {

std::optional<double> readLevel(std::string_view text, const LocaleFormat& locale) {
    if (auto value = parseDecimal(text, locale.decimalSeparator)) return value;
    // The first parse already used the point, so a second would fail the same way. Under a comma
    // locale "3,5" is read above and "3.5" below.
    if (locale.decimalSeparator == ".") return std::nullopt;
    return parseDecimal(text, ".");
}

std::string levelFailure(std::string_view text) {
    return "'" + std::string(text) + "' is not a valid floating point value";
}

MaybeFailure levelProblem(const LevelSetting& level, std::string_view text,
                          const LocaleFormat& locale) {
    if (level.read == LevelRead::Lenient || readLevel(text, locale)) return std::nullopt;
    return Failure(levelFailure(text));
}

double strictLevel(std::string_view text, const LocaleFormat& locale) {
    if (auto value = readLevel(text, locale)) return *value;
    throw std::runtime_error(levelFailure(text));
}

double lenientLevel(std::string_view text, const LocaleFormat& locale) {
    return readLevel(text, locale).value_or(0.0);
}

}  // namespace corvalis
