/*
 * Builds the whole line in memory first, so that one fwrite call carries prefix, text and newline.
 */
#include "app/StandardErrorLine.h"

#include <cstdio>
#include <string>

namespace corvalis {

void writeStandardErrorLine(std::string_view text) {
    std::string line = "Corvalis: ";
    line.reserve(line.size() + text.size() + 1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A CR LF pair gives one blank: "a\r\nb" becomes "a b".
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        line += c == '\r' || c == '\n' ? ' ' : c;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace corvalis
