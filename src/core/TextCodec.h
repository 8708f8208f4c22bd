#pragma once

#include <string>
#include <string_view>

namespace corvalis {

// Texts from the transmitter and in the log are single bytes; where one must
// become a character (window labels, e-mail) it is read as Windows-1252.
[[nodiscard]] std::string windows1252ToUtf8(std::string_view bytes);

}  // namespace corvalis
