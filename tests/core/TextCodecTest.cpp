#include "core/TextCodec.h"

#include <gtest/gtest.h>

#include <string>

namespace corvalis {
namespace {

TEST(Windows1252, EveryByteBecomesItsCharacter) {
    EXPECT_EQ(windows1252ToUtf8("21.5"), "21.5");
    EXPECT_EQ(windows1252ToUtf8("\xb0"), "\u00b0");  // degree sign
    EXPECT_EQ(windows1252ToUtf8("\x80"), "\u20ac");  // euro sign
    EXPECT_EQ(windows1252ToUtf8("\x9f"), "\u0178");
    EXPECT_EQ(windows1252ToUtf8("\x81"), "\u0081");  // unassigned stays C1
    EXPECT_EQ(windows1252ToUtf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Windows1252, BackFromUtf8) {
    EXPECT_EQ(utf8ToWindows1252("Chart Title"), "Chart Title");
    EXPECT_EQ(utf8ToWindows1252("21\u00b0 \u20ac"), "21\xb0 \x80");
    EXPECT_EQ(utf8ToWindows1252("\u4e2d"), "?");     // not in the code page
    EXPECT_EQ(utf8ToWindows1252("\xff\xc3"), "??");  // not UTF-8
    EXPECT_EQ(utf8ToWindows1252(windows1252ToUtf8("\x80\x9f\xe9")), "\x80\x9f\xe9");
}

TEST(Windows1252, CharactersItCannotHoldAreWrittenByTheCaller) {
    const auto named = [](std::string& out, char32_t c) {
        out += "<" + std::to_string(static_cast<unsigned>(c)) + ">";
    };
    EXPECT_EQ(utf8ToWindows1252("\u0422\u00fc\u20ac\U0001F600", named), "<1058>\xfc\x80<128512>");
    // Not UTF-8, a surrogate's code and a code past the last character.
    EXPECT_EQ(utf8ToWindows1252("\xff\xed\xa0\x80\xf7\xbf\xbf\xbf", named), "???");
}

// A settings value that is not UTF-8 is read as Windows-1252, so a text
// that merely looks like UTF-8 must not pass.
TEST(Utf8, OnlyWellFormedTextIsUtf8) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"Chart Title", true},
        {"Gew\u00e4chshaus \u00b0C \u20ac", true},
        {"\U0001F600 \U0010FFFF", true},
        {"Gew\xe4"
         "chshaus",
         false},                      // Windows-1252
        {"\u00b0C \xe4", false},      // UTF-8 and Windows-1252 mixed
        {"\xc3", false},              // cut short
        {"\xc3(", false},             // no continuation byte
        {"\x80", false},              // a continuation byte alone
        {"\xc0\xaf", false},          // overlong
        {"\xe0\x80\xaf", false},      // overlong
        {"\xf0\x80\x80\xaf", false},  // overlong
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.bytes;
}

TEST(Windows1252, ASettingIsUtf8WhenItCanBeElseWindows1252) {
    EXPECT_EQ(asUtf8("Garden shed"), "Garden shed");
    EXPECT_EQ(asUtf8("Gew\u00e4chshaus \u20ac"), "Gew\u00e4chshaus \u20ac");
    // One byte that is no UTF-8 makes the whole text Windows-1252.
    EXPECT_EQ(asUtf8("Gew\xe4"
                     "chshaus \x80"),
              "Gew\u00e4chshaus \u20ac");
    EXPECT_EQ(asUtf8("\u00e4\xe4"), windows1252ToUtf8("\xc3\xa4\xe4"));
    EXPECT_EQ(asUtf8("\xed\xa0\x80"), "\u00ed\u00a0\u20ac");  // a surrogate's code
}

}  // namespace
}  // namespace corvalis
