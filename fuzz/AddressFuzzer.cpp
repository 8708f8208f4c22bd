// Fuzzes the reader of the "Mail To" recipients.
//
// The input is the text of the field. Reading it either gives a list or
// fails with the reader's own failure and a message; anything else (another
// exception, a crash, a read past the text) is a fault. A list that comes out
// must read back the same when written out again, and an ordinary list
// (without quotes or angle brackets) must come out as clean addresses, also
// when folded over several lines.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "FuzzCheck.h"
#include "alerts/AddressList.h"

namespace corvalis {
namespace {

// The recipients, or the message of the failure that the reader reports.
// Any other way out of the reader propagates and counts as a crash.
using ReadResult = std::variant<std::vector<MailAddress>, std::string>;

ReadResult readList(std::string_view text) {
    try {
        return parseAddressList(text);
    } catch (const std::runtime_error& failure) {
        return std::string(failure.what());
    }
}

bool isLineBreak(char c) {
    return c == '\r' || c == '\n';
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || isLineBreak(c);
}

std::size_t separators(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return c == ',' || c == ';'; }));
}

// A display name in double quotes, with its quotes and backslashes escaped.
std::string quoted(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

// The list as a mail program writes it: "Name" <address>, ...
std::string written(const std::vector<MailAddress>& list) {
    std::string out;
    for (const auto& recipient : list) {
        if (!out.empty()) out += ", ";
        if (!recipient.name.empty()) out += quoted(recipient.name) + ' ';
        out += '<' + recipient.address + '>';
    }
    return out;
}

// Angle brackets cannot hold an address with an angle bracket in it, nor
// keep blanks around one (only a quote left open leaves those).
bool cannotBeBracketed(const MailAddress& recipient) {
    const auto& address = recipient.address;
    return address.find_first_of("<>") != std::string::npos ||
           (!address.empty() && (isSpace(address.front()) || isSpace(address.back())));
}

void checkList(std::string_view text, const std::vector<MailAddress>& list) {
    // Every recipient comes from an entry of its own.
    FUZZ_CHECK(list.size() <= separators(text) + 1);

    for (const auto& recipient : list) {
        // Blanks in a name are made single ones; a name never holds a line
        // break, which would end the header it goes into.
        FUZZ_CHECK(recipient.name.find_first_of("\t\r\n") == std::string::npos);
        FUZZ_CHECK(recipient.name.find("  ") == std::string::npos);
        FUZZ_CHECK(recipient.name.empty() ||
                   (!isSpace(recipient.name.front()) && !isSpace(recipient.name.back())));
    }

    // Without quotes and angle brackets, blanks and line breaks only part
    // words: every address is there, whole, and clean.
    if (text.find_first_of("\"<") == std::string_view::npos) {
        for (const auto& recipient : list) {
            const auto& address = recipient.address;
            FUZZ_CHECK(!address.empty());
            FUZZ_CHECK(std::none_of(address.begin(), address.end(), isLineBreak));
            FUZZ_CHECK(address.find('\t') == std::string::npos);
            FUZZ_CHECK(!isSpace(address.front()) && !isSpace(address.back()));
            FUZZ_CHECK(address.find_first_of(",;") == std::string::npos);
        }
    }

    // Written out the way a mail program does, the list reads back the same.
    // The reader may also refuse an address with an angle bracket in it.
    if (std::any_of(list.begin(), list.end(), cannotBeBracketed)) return;
    const auto again = readList(written(list));
    FUZZ_CHECK(std::holds_alternative<std::vector<MailAddress>>(again));
    FUZZ_CHECK(std::get<std::vector<MailAddress>>(again) == list);
}

void fuzzOne(std::string_view text) {
    const auto result = readList(text);
    if (const auto* message = std::get_if<std::string>(&result)) {
        // A failure is shown to the user, who must be able to act on it.
        FUZZ_CHECK(!message->empty());
        FUZZ_CHECK(std::none_of(message->begin(), message->end(), isLineBreak));
        return;
    }
    checkList(text, std::get<std::vector<MailAddress>>(result));
    // Reading is a function of the text alone.
    FUZZ_CHECK(readList(text) == result);
}

}  // namespace
}  // namespace corvalis

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvalis::fuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
