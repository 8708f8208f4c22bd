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

// What the reading of one entry has gathered so far.
struct EntryParts {
    std::vector<Word> words;
    std::vector<std::string> comments;
    std::string address;
    bool inWord = false;
    bool atInWords = false;
    bool angleInWords = false;
    bool bracketed = false;

    void endWord() { inWord = false; }
    void wordChar(char typed, const std::string& read) {
        if (!inWord) words.emplace_back();
        inWord = true;
        words.back().typed += typed;
        words.back().read += read;
    }
};

// A quoted string, from its opening quote at i, belongs to the word it
// stands in. Returns where the entry goes on.
std::size_t readQuoted(std::string_view entry, std::size_t i, EntryParts& parts) {
    parts.wordChar('"', "");
    for (++i; i < entry.size() && entry[i] != '"'; ++i) {
        if (entry[i] == '\\' && i + 1 < entry.size()) {
            parts.wordChar('\\', "");
            ++i;
        }
        parts.wordChar(entry[i], std::string(1, entry[i]));
    }
    if (i < entry.size()) parts.wordChar('"', "");
    return i + 1;
}

// A comment, from its opening parenthesis at i, nested ones included.
// Returns where the entry goes on.
std::size_t readComment(std::string_view entry, std::size_t i, EntryParts& parts) {
    parts.endWord();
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
    parts.comments.push_back(collapseBlanks(text));
    return i;
}

// Reads the entry up to the end of its bracketed address, or to its end
// when it has none. Returns where it stopped.
std::size_t scanEntry(std::string_view entry, EntryParts& parts) {
    std::size_t i = 0;
    while (i < entry.size()) {
        char c = entry[i];
        if (c == '"') {
            i = readQuoted(entry, i, parts);
        } else if (c == '(') {
            i = readComment(entry, i, parts);
        } else if (c == ':' && !parts.bracketed) {
            // A group label: what came before it names the group, not a recipient.
            parts.words.clear();
            parts.comments.clear();
            parts.atInWords = false;
            parts.angleInWords = false;
            parts.endWord();
            ++i;
        } else if (c == '<') {
            // "<a@b" is as broken as "a@b>": an address never closed is no
            // address to send to.
            auto close = entry.find('>', i + 1);
            if (close == std::string_view::npos) outsideAddress();
            parts.address = std::string(entry.substr(i + 1, close - i - 1));
            parts.bracketed = true;
            return close + 1;
        } else if (isSpace(c)) {
            parts.endWord();
            ++i;
        } else {
            if (c == '@') parts.atInWords = true;
            if (c == '>') parts.angleInWords = true;
            parts.wordChar(c, std::string(1, c));
            ++i;
        }
    }
    return i;
}

// Only blanks and comments may follow a bracketed address.
void checkAfterAddress(std::string_view rest) {
    int depth = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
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
}

// An entry with its address in angle brackets: the words before it name the
// recipient, else the comments do.
void bracketedEntry(std::string_view rest, const EntryParts& parts, MailAddress& out) {
    checkAfterAddress(rest);
    if (parts.atInWords || parts.angleInWords) outsideAddress();
    std::vector<std::string> names;
    names.reserve(parts.words.size());
    for (const auto& word : parts.words) names.push_back(word.read);
    out.name = collapseBlanks(joinWords(names));
    if (out.name.empty()) out.name = joinWords(parts.comments);
    out.address = trimmedAddress(parts.address);
    // "Name <>" and "<<a@b>>" would become envelopes no server reads as
    // meant; they are as unreadable as an at sign outside the address.
    if (out.address.empty() || out.address.find_first_of("<>") != std::string::npos)
        outsideAddress();
}

// Reads one entry; false when it holds no address at all.
bool parseEntry(std::string_view entry, MailAddress& out) {
    EntryParts parts;
    const std::size_t stop = scanEntry(entry, parts);
    if (parts.bracketed) {
        bracketedEntry(entry.substr(stop), parts, out);
        return true;
    }

    if (parts.words.empty()) return false;
    if (parts.angleInWords) outsideAddress();
    if (parts.words.size() > 1 && parts.atInWords) outsideAddress();
    std::vector<std::string> typed;
    typed.reserve(parts.words.size());
    for (const auto& word : parts.words) typed.push_back(word.typed);
    out.address = joinWords(typed);
    out.name = joinWords(parts.comments);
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
