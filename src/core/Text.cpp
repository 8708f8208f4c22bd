/*
 * Locale-free text helpers: trimming only narrows the caller's view, comparison folds just A to Z,
 * and failure messages join a caller's words with the system's text for an error number.
 */
#include "core/Text.h"

#include <cstring>

namespace corvalis {

namespace {

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// The result points into the caller's characters, so it lives no longer than they do; a text of
// blanks alone ends up empty.
std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

std::string printable(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Unsigned, since where char is signed a byte from 0x80 up would be negative and pass for
        // a control character.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

std::string systemErrorText(int error) {
    char buffer[256];
    // The GNU strerror_r may return a static text instead of filling the buffer.
    return ::strerror_r(error, buffer, sizeof buffer);
}

std::string describeFailure(const std::string& what, int error) {
    return what + ": " + systemErrorText(error);
}

}  // namespace corvalis
