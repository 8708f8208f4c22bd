#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace corvalis {

// Texts from the transmitter and in the log are single bytes; where one must
// become a character (window labels, e-mail) it is read as Windows-1252.
[[nodiscard]] std::string windows1252ToUtf8(std::string_view bytes);

// The length of the well-formed UTF-8 sequence at the start of bytes, 0
// when there is none: a stray or missing continuation byte, an overlong
// form, a surrogate or a code past U+10FFFF.
[[nodiscard]] std::size_t utf8SequenceLength(std::string_view bytes);
// True when bytes are well-formed UTF-8 throughout.
[[nodiscard]] bool isValidUtf8(std::string_view bytes);

// A text from the settings as UTF-8: as it stands when it is valid UTF-8,
// else read whole as Windows-1252, which a settings file written by the
// Windows program holds.
[[nodiscard]] std::string asUtf8(std::string_view text);

// UTF-8 text as a JSON string: quoted, with quotes, backslashes and control
// characters escaped, and '<', '>' and '&' as well, so that a text from the
// settings never reads as markup where a page shows it.
[[nodiscard]] std::string jsonString(std::string_view utf8);

// The other way, for window text that goes into single-byte files: a
// character Windows-1252 cannot hold becomes '?', and so does a byte that
// is not valid UTF-8.
[[nodiscard]] std::string utf8ToWindows1252(std::string_view text);
// The same with each character that Windows-1252 cannot hold written by
// unheld, which appends what stands for it; a byte that is not valid UTF-8
// and a code that is no character still become '?'.
[[nodiscard]] std::string utf8ToWindows1252(
    std::string_view text, const std::function<void(std::string&, char32_t)>& unheld);

// Base64 with padding: base64Length(n) characters for n bytes, written to
// out by base64Encode (for a buffer the caller owns, such as a Secret's).
[[nodiscard]] constexpr std::size_t base64Length(std::size_t bytes) {
    return (bytes + 2) / 3 * 4;
}
void base64Encode(std::string_view bytes, char* out);
[[nodiscard]] std::string base64(std::string_view bytes);

}  // namespace corvalis
