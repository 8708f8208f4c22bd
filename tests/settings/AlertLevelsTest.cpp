#include "settings/AlertLevels.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvalis::test {
namespace {

// The level reads under the locales as the window hands them to the core:
// C writes a point, de_DE and fr_FR a comma.
TEST(AlertLevels, PointAndCommaTextsUnderEachLocale) {
    const LocaleFormat c{"."};
    const LocaleFormat de_DE{","};
    const LocaleFormat fr_FR{","};
    const struct {
        const char* locale;
        const LocaleFormat& format;
        std::string text;
        std::optional<double> value;  // nothing: the conversion failure
    } cases[] = {
        {"C", c, "3.1", 3.1},
        {"C", c, "-20", -20.0},
        {"C", c, " 4.0 ", 4.0},
        {"C", c, "1e2", 100.0},
        {"C", c, "3,1", std::nullopt},
        {"C", c, "3.1v", std::nullopt},
        {"C", c, "", std::nullopt},
        {"de_DE", de_DE, "3,1", 3.1},
        {"de_DE", de_DE, "3.1", 3.1},
        {"de_DE", de_DE, "4.0", 4.0},
        {"de_DE", de_DE, "-20,5", -20.5},
        {"de_DE", de_DE, "-20.5", -20.5},
        {"de_DE", de_DE, "2,5e1", 25.0},
        // No grouping: a text with both marks, or two of one, is no number.
        {"de_DE", de_DE, "1.000,5", std::nullopt},
        {"de_DE", de_DE, "1,000.5", std::nullopt},
        {"de_DE", de_DE, "3,1,2", std::nullopt},
        {"de_DE", de_DE, "3.1.2", std::nullopt},
        {"de_DE", de_DE, "drei", std::nullopt},
        {"de_DE", de_DE, "", std::nullopt},
        {"fr_FR", fr_FR, "3,1", 3.1},
        {"fr_FR", fr_FR, "3.1", 3.1},
        {"fr_FR", fr_FR, "100", 100.0},
        // fr_FR groups with a narrow no-break space, which a level never has.
        {"fr_FR", fr_FR, "1\u202f000,5", std::nullopt},
        {"fr_FR", fr_FR, "1 000,5", std::nullopt},
        {"fr_FR", fr_FR, "3,1v", std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.locale) + " '" + k.text + "'");
        EXPECT_EQ(readLevel(k.text, k.format), k.value);
        if (k.value) {
            EXPECT_EQ(strictLevel(k.text, k.format), *k.value);
            EXPECT_EQ(lenientLevel(k.text, k.format), *k.value);
        } else {
            try {
                (void)strictLevel(k.text, k.format);
                ADD_FAILURE() << "no conversion failure";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), "'" + k.text + "' is not a valid floating point value");
            }
            EXPECT_EQ(lenientLevel(k.text, k.format), 0.0);
        }
    }
}

// Only the alert levels and the battery's reset level fail a reading; the
// two temperature margins never do.
TEST(AlertLevels, OnlyStrictLevelsHaveAProblem) {
    const LocaleFormat c{"."};
    for (const auto& level : levelSettings) {
        SCOPED_TRACE(std::string(settingName(level.setting)));
        const bool strict = level.setting == Setting::Volts ||
                            level.setting == Setting::ResetVolts ||
                            level.setting == Setting::HighTemp || level.setting == Setting::LowTemp;
        EXPECT_EQ(level.read == LevelRead::Strict, strict);
        EXPECT_EQ(levelProblem(level, "2.5", c), std::nullopt);
        EXPECT_EQ(levelProblem(level, "warm", c),
                  strict ? std::optional<std::string>("'warm' is not a valid floating point value")
                         : std::nullopt);
    }
}

}  // namespace
}  // namespace corvalis::test
