#pragma once

#include <string>
#include <string_view>

namespace corvalis {

// The decimal separator the program writes, from the one the user's locale
// names (as UTF-8). The data log is single-byte text, and its readers (the
// chart above all) take a point or a comma between the digits of the volts;
// any other separator (the Arabic U+066B of ar_EG and fa_IR, which is two
// bytes in UTF-8, or an empty one) would cost every voltage point, so a
// point is written in its place.
[[nodiscard]] inline std::string logDecimalSeparator(std::string_view localeSeparator) {
    if (localeSeparator == ",") return ",";
    return ".";
}

}  // namespace corvalis
