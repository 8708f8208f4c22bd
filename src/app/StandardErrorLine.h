#pragma once

#include <string_view>

namespace corvalis {

// Writes "Corvalis: " and the UTF-8 text as one line on standard error, its
// line breaks turned into blanks, so that a program run without a display,
// or as a service, still says what a box would have shown. Safe from any
// thread: the line goes out in one write.
void writeStandardErrorLine(std::string_view text);

}  // namespace corvalis
