#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvalis {

// True when every character is a digit 0-9 or '.', and for the empty text.
// It tests characters only: "1.2.3" passes, "-3.5" and "2e1" do not.
[[nodiscard]] bool IsNumber(std::string_view text);

// Reads a decimal number the way a typed number field is read: blanks around
// it, an optional sign, digits with at most one decimal separator, an
// optional exponent. Returns nothing for anything else, and for a value that
// does not fit in a double.
[[nodiscard]] std::optional<double> parseDecimal(std::string_view text,
                                                 std::string_view decimalSeparator = ".");

// Reads an integer: optional leading blanks and sign, then decimal digits or
// hexadecimal digits after "0x", "0X" or "$". Must fit in 32 bits.
[[nodiscard]] std::optional<std::int32_t> parseInteger(std::string_view text);

// Reads a whole number as the data log and its readers write it: optional
// leading spaces (not tabs), an optional sign, decimal digits and nothing
// after them.
[[nodiscard]] std::optional<std::int64_t> parseWholeNumber(std::string_view text);

// The shortest text that reads back as the same float: 3.7, not
// 3.70000005; nothing when it cannot be written.
[[nodiscard]] std::optional<std::string> shortestText(float value);

// The message for a text that parseInteger refused.
[[nodiscard]] std::string invalidIntegerMessage(std::string_view text);

// Fixed notation with two decimals and at most four significant digits,
// rounded once, half away from zero, at whichever of the two keeps fewer
// digits; digits past the fourth significant one are written as 0.
// 3.7 -> "3.70", 4.126 -> "4.13", 3.125 -> "3.13", 123.456 -> "123.50".
[[nodiscard]] std::string formatVolts(double value, std::string_view decimalSeparator);

}  // namespace corvalis
