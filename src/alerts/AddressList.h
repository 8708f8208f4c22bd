#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvalis {

// One recipient: the address itself and the display name that came with it
// (empty when there was none).
struct MailAddress {
    std::string name;
    std::string address;

    bool operator==(const MailAddress&) const = default;
};

// Reads a list of recipients as people type it into a mail program's To
// field: entries are separated by commas or semicolons, except inside double
// quotes, parentheses (comments) or angle brackets. An entry is a bare
// address or a display name followed by the address in angle brackets; a
// comment beside a bare address serves as its display name. Group labels
// ("Team:") are dropped and empty entries are skipped.
//
// An at sign outside the address of its entry (an at sign in an unquoted
// display name, after the closing angle bracket, or two bare addresses
// separated by a blank) makes the text unreadable, and so does an entry whose
// address is empty, holds an angle bracket or is never closed ("Name <>",
// "a@b>", "<<a@b>>", "<a@b"):
// that throws std::runtime_error("@ Outside address").
[[nodiscard]] std::vector<MailAddress> parseAddressList(std::string_view text);

}  // namespace corvalis
