#include "alerts/AddressList.h"

#include <stdexcept>

namespace corvalis {

namespace {

// Folded header text may carry line breaks, so they count as blanks here.
constexpr bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

[[noreturn]] void outsideAddress() {
    throw std::runtime_error("@ Outside address");
}

// Cuts the text at every comma or semicolon that stands outside quotes,
// comments and angle brackets.
std::vector<std::string_view> splitEntries(std::string_view text) {
    std::vector<std::string_view> entries;
    bool quoted = false;
    bool angle = false;
    int comment = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if ((quoted || comment > 0) && c == '\\') {
            ++i;
        } else if (quoted) {
            quoted = c != '"';
        } else if (comment > 0) {
            if (c == '(') ++comment;
            if (c == ')') --comment;
        } else if (angle) {
            angle = c != '>';
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            comment = 1;
        } else if (c == '<') {
            angle = true;
        } else if (c == ',' || c == ';') {
            entries.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    entries.push_back(text.substr(start));
    return entries;
}

// A word of the part before the angle brackets: as typed (quotes kept, for
// a bare address whose local part is quoted) and as read (quotes removed,
// for a display name).
struct Word {
    std::string typed;
    std::string read;
};

std::string joinWords(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) {
        if (word.empty()) continue;
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

std::string collapseBlanks(std::string_view text) {
    std::vector<std::string> words(1);
    for (char c : text) {
        if (isSpace(c))
            words.emplace_back();
        else
            words.back() += c;
    }
    return joinWords(words);
}

std::string trimmedAddress(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// Reads one entry; false when it holds no address at all.
bool parseEntry(std::string_view entry, MailAddress& out) {
    std::vector<Word> words;
    std::vector<std::string> comments;
    std::string address;
    bool inWord = false;
    bool atInWords = false;
    bool angleInWords = false;
    bool bracketed = false;

    auto endWord = [&] { inWord = false; };
    auto wordChar = [&](char typed, const std::string& read) {
        if (!inWord) words.emplace_back();
        inWord = true;
        words.back().typed += typed;
        words.back().read += read;
    };

    std::size_t i = 0;
    while (i < entry.size()) {
        char c = entry[i];
        if (c == '"') {
            // A quoted string belongs to the word it stands in.
            wordChar('"', "");
            for (++i; i < entry.size() && entry[i] != '"'; ++i) {
                if (entry[i] == '\\' && i + 1 < entry.size()) {
                    wordChar('\\', "");
                    ++i;
                }
                wordChar(entry[i], std::string(1, entry[i]));
            }
            if (i < entry.size()) wordChar('"', "");
            ++i;
        } else if (c == '(') {
            endWord();
            std::string text;
            int depth = 1;
            for (++i; i < entry.size() && depth > 0; ++i) {
                if (entry[i] == '\\' && i + 1 < entry.size()) {
                    text += entry[++i];
                    continue;
                }
                if (entry[i] == '(') ++depth;
                if (entry[i] == ')' && --depth == 0) continue;
                text += entry[i];
            }
            comments.push_back(collapseBlanks(text));
        } else if (c == ':' && !bracketed) {
            // A group label: what came before it names the group, not a recipient.
            words.clear();
            comments.clear();
            atInWords = false;
            angleInWords = false;
            endWord();
            ++i;
        } else if (c == '<') {
            auto close = entry.find('>', i + 1);
            address = std::string(entry.substr(
                i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1));
            bracketed = true;
            i = close == std::string_view::npos ? entry.size() : close + 1;
            break;
        } else if (isSpace(c)) {
            endWord();
            ++i;
        } else {
            if (c == '@') atInWords = true;
            if (c == '>') angleInWords = true;
            wordChar(c, std::string(1, c));
            ++i;
        }
    }

    if (bracketed) {
        // Only blanks and comments may follow the address.
        int depth = 0;
        for (; i < entry.size(); ++i) {
            char c = entry[i];
            if (depth > 0 && c == '\\') {
                ++i;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')' && depth > 0) {
                --depth;
            } else if ((c == '@' || c == '<' || c == '>') && depth == 0) {
                outsideAddress();
            }
        }
        if (atInWords || angleInWords) outsideAddress();
        std::vector<std::string> names;
        for (const auto& word : words) names.push_back(word.read);
        out.name = collapseBlanks(joinWords(names));
        if (out.name.empty()) out.name = joinWords(comments);
        out.address = trimmedAddress(address);
        // "Name <>" and "<<a@b>>" would become envelopes no server reads as
        // meant; they are as unreadable as an at sign outside the address.
        if (out.address.empty() || out.address.find_first_of("<>") != std::string::npos)
            outsideAddress();
        return true;
    }

    if (words.empty()) return false;
    if (angleInWords) outsideAddress();
    if (words.size() > 1 && atInWords) outsideAddress();
    std::vector<std::string> typed;
    for (const auto& word : words) typed.push_back(word.typed);
    out.address = joinWords(typed);
    out.name = joinWords(comments);
    return true;
}

}  // namespace

std::vector<MailAddress> parseAddressList(std::string_view text) {
    std::vector<MailAddress> list;
    for (auto entry : splitEntries(text)) {
        MailAddress address;
        if (parseEntry(entry, address)) list.push_back(std::move(address));
    }
    return list;
}

}  // namespace corvalis
