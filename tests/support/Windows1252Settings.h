#pragma once

// Text settings as a program that writes the ANSI code page leaves them in
// its settings file, next to ASCII and UTF-8 ones, with what each shows as
// once read: the window's fields and the service's chart page get the same.

#include <string>
#include <vector>

namespace corvalis::test {

struct StoredText {
    const char* key;
    std::string stored;  // the bytes in the file
    std::string shown;   // UTF-8
    const char* control;
};

inline const std::vector<StoredText>& storedTexts() {
    static const std::vector<StoredText> texts = {
        {"ChartTitle",
         "Gew\xe4"
         "chshaus \xb0"
         "C \x80",
         "Gew\u00e4chshaus \u00b0C \u20ac", "edTitle"},
        {"Server", "smtp.example.org", "smtp.example.org", "edMailServer"},
        {"Username", "J\xfcrgen", "J\u00fcrgen", "edUsername"},
        {"From", "gew\u00e4chshaus@example.org", "gew\u00e4chshaus@example.org", "edMailFrom"},
        // UTF-8 and Windows-1252 in one value: not UTF-8, so every byte is
        // a Windows-1252 character.
        {"To",
         "\xc2\xb0"
         "C \xe4@example.org",
         "\u00c2\u00b0"
         "C \u00e4@example.org",
         "edMailTo"},
    };
    return texts;
}

// Their lines in the settings file, each ending in CR LF.
inline std::string storedTextLines() {
    std::string lines;
    for (const auto& text : storedTexts())
        lines += std::string(text.key) + "=" + text.stored + "\r\n";
    return lines;
}

// The chart title as the single-byte page holds it.
inline const std::string pageTitle =
    "<title>Gew\xe4"
    "chshaus \xb0"
    "C \x80</title>";

inline const std::string byteOrderMark = "\xef\xbb\xbf";

}  // namespace corvalis::test
