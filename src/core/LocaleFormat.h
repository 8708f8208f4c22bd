#pragma once

#include <array>
#include <string>

namespace corvalis {

// What the core needs of the user's locale, handed in by the window so the
// core never asks the GUI toolkit.
struct LocaleFormat {
    std::string decimalSeparator = ".";
    // Abbreviated names as UTF-8, Sunday first and January first.
    std::array<std::string, 7> shortDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    std::array<std::string, 12> shortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
};

}  // namespace corvalis
