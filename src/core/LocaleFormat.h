#pragma once

#include <string>

namespace corvalis {

// What the core needs of the user's locale, handed in by the window so the
// core never asks the GUI toolkit.
struct LocaleFormat {
    std::string decimalSeparator = ".";
};

}  // namespace corvalis
