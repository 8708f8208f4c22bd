/*
 * Pins down which texts the number readers take and what the volts writer gives, mostly through
 * tables of accepted and refused input. The readers differ on purpose in spaces, prefixes and
 * range, so a text that one takes another may refuse. The last test repeats some cases under a
 * decimal comma locale, which it sets for the whole process and puts back at its end.
 */
#include "core/NumberText.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace corvalis {
namespace {

// A check of characters, not of form: the empty text and "1.2.3" pass here, though parseDecimal
// refuses "" and "3.9.5".
TEST(IsNumber, AcceptsOnlyDigitsAndFullStops) {
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {
        {"", true},      {"21.5", true}, {"1.2.3", true}, {"-3.5", false}, {"+1", false},
        {"21,5", false}, {"2e1", false}, {" 1", false},   {"abc", false},  {"3950", true},
    };
    for (const auto& c : cases) EXPECT_EQ(IsNumber(c.text), c.expected) << c.text;
}

// Spaces are allowed around the number but not within it. A value too small for a double reads as
// 0, while one too large is refused.
TEST(ParseDecimal, ReadsWithTheGivenSeparator) {
    EXPECT_EQ(parseDecimal("21.5"), 21.5);
    EXPECT_EQ(parseDecimal(".5"), 0.5);
    EXPECT_EQ(parseDecimal("5."), 5.0);
    EXPECT_EQ(parseDecimal(" -3.5 "), -3.5);
    EXPECT_EQ(parseDecimal("2e1"), 20.0);
    EXPECT_EQ(parseDecimal("3,7", ","), 3.7);
    EXPECT_EQ(parseDecimal("1e-400"), 0.0);
    for (const char* bad : {"", ".", "3.9.5", "21,5", "abc", "1e", "1e999", "2 1", "--1"})
        EXPECT_FALSE(parseDecimal(bad)) << bad;
    // The given separator replaces the full stop instead of joining it.
    EXPECT_FALSE(parseDecimal("3.7", ","));
}

// Leading spaces pass but trailing ones do not, and a prefix needs digits after it. The range ends
// at 2147483647, so one more is refused, not wrapped.
TEST(ParseInteger, ReadsDecimalAndHexadecimal) {
    EXPECT_EQ(parseInteger("80"), 80);
    EXPECT_EQ(parseInteger("-40"), -40);
    EXPECT_EQ(parseInteger("0x10"), 16);
    EXPECT_EQ(parseInteger("0X1f"), 31);
    EXPECT_EQ(parseInteger("$10"), 16);
    EXPECT_EQ(parseInteger(" 7"), 7);
    EXPECT_EQ(parseInteger("2147483647"), 2147483647);
    for (const char* bad : {"", "abc", "8 0", "80 ", "0x", "$", "2147483648", "1.5", "0xg"})
        EXPECT_FALSE(parseInteger(bad)) << bad;
    EXPECT_EQ(invalidIntegerMessage("abc"), "'abc' is not a valid integer value");
}

// Unlike parseInteger this takes 64-bit values and no hexadecimal, and only spaces may lead, not
// tabs.
TEST(ParseWholeNumber, SignedDecimalDigitsAfterSpaces) {
    EXPECT_EQ(parseWholeNumber("1709622540"), 1709622540);
    EXPECT_EQ(parseWholeNumber("  -67"), -67);
    EXPECT_EQ(parseWholeNumber("+5"), 5);
    EXPECT_EQ(parseWholeNumber("9999999999999"), 9999999999999);
    // The least value has no positive counterpart in 64 bits, so reading the digits first and
    // negating after would overflow.
    EXPECT_EQ(parseWholeNumber("-9223372036854775808"), INT64_MIN);
    for (const char* bad : {"", "-", "+-1", "1.5", "0x10", "5 ", "abc", "99999999999999999999",
                            "\t1709622540", " \t5", "\t-67"})
        EXPECT_FALSE(parseWholeNumber(bad)) << bad;
}

// 123.456 keeps four digits, 123.5, and is then padded to "123.50"; two decimals would have given
// 123.46. 3.125 is an exact half and goes away from zero, to 3.13.
TEST(FormatVolts, RoundsOnceAtTheShorterOfTwoDecimalsAndFourDigits) {
    struct Case {
        double value;
        const char* point;
        const char* comma;
    } cases[] = {
        {3.7, "3.70", "3,70"},
        {0, "0.00", "0,00"},
        {4.126, "4.13", "4,13"},
        {3.125, "3.13", "3,13"},
        {123.456, "123.50", "123,50"},
        {static_cast<float>(3.1), "3.10", "3,10"},
        {static_cast<float>(3.95), "3.95", "3,95"},
        {9.999, "10.00", "10,00"},
        {12345.6, "12350.00", "12350,00"},
        {0.005, "0.01", "0,01"},
        {0.004, "0.00", "0,00"},
        {-3.125, "-3.13", "-3,13"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatVolts(c.value, "."), c.point) << c.value;
        EXPECT_EQ(formatVolts(c.value, ","), c.comma) << c.value;
    }
}

// The program runs under the user's locale (Qt sets it from LANG), and
// under de_DE the C library writes and reads a decimal comma. The number
// texts must not follow it.
TEST(NumberTextUnderTheUsersLocale, ADecimalCommaLocaleChangesNothing) {
    // Copied into a string because a later setlocale call may overwrite the text returned.
    const std::string before = std::setlocale(LC_NUMERIC, nullptr);
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr)
        << "the locale de_DE.UTF-8 is missing: scripts/setup generates it";
    EXPECT_EQ(formatVolts(3.7, "."), "3.70");
    EXPECT_EQ(formatVolts(static_cast<float>(3.1), ","), "3,10");
    EXPECT_EQ(formatVolts(123.456, ","), "123,50");
    EXPECT_EQ(parseDecimal("1e-400"), 0.0);
    // Unlike the line above, this text has a full stop, where a locale-bound reader would stop.
    EXPECT_EQ(parseDecimal("1.5e-400"), 0.0);
    EXPECT_FALSE(parseDecimal("1.5e400"));
    EXPECT_EQ(parseDecimal("2,5", ","), 2.5);
    // The checks above go on after a failure, so the locale is restored for later tests.
    std::setlocale(LC_NUMERIC, before.c_str());
}

}  // namespace
}  // namespace corvalis
