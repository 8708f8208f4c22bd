#pragma once

#include <string>
#include <string_view>

namespace corvalis {

// Small text and file helpers shared by every module. Comparisons and
// character classes are ASCII only: the texts they see are protocol names,
// settings keys and log fields, never words of a language.

[[nodiscard]] constexpr bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

[[nodiscard]] constexpr bool isLetterOrDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A blank is a space or a tab.
[[nodiscard]] constexpr bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

[[nodiscard]] std::string_view trimBlanks(std::string_view text);

[[nodiscard]] bool equalsNoCase(std::string_view a, std::string_view b);

// A text from the network shown on one line (standard error, a table of the
// window): control characters, which a request can carry escaped, are
// written as \xNN.
[[nodiscard]] std::string printable(std::string_view text);

// The system's description of an error number, safe to call from any thread.
[[nodiscard]] std::string systemErrorText(int error);

// "what: description", the form every file failure is reported in.
[[nodiscard]] std::string describeFailure(const std::string& what, int error);

}  // namespace corvalis
