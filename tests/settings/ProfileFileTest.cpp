/*
 * Checks the INI text class that the settings are read from and written to. A ProfileFile takes
 * the whole text, read looks up a value by section and key without regard to case, write replaces
 * a line or adds one, and bytes gives the text back. The tests compare whole texts after writing,
 * so a change to an unrelated line shows.
 */
#include "settings/ProfileFile.h"

#include <gtest/gtest.h>

namespace corvalis {
namespace {

TEST(ProfileFile, ReadsValuesTheWayTheFormatDoes) {
    ProfileFile file(
        "; a comment\r\n"
        "[ESP8266]\r\n"
        "Port=8080\r\n"
        "  chartTitle =  \"My Chart\"  \r\n"
        "Quoted='x'\r\n"
        "HalfQuoted=\"x\r\n"
        "Empty=\r\n"
        "Long=" +
        std::string(3000, 'a') +
        "\r\n"
        "[esp8266]\r\n"
        "Port=9\r\n"
        "[DataFile]\n"
        "TrimTime=10:00:00");
    EXPECT_EQ(file.read("esp8266", "PORT"), "8080");  // the first section of a name counts
    EXPECT_EQ(file.read("ESP8266", "ChartTitle"), "My Chart");
    EXPECT_EQ(file.read("ESP8266", "Quoted"), "x");
    // Quotes come off only as a pair; a lone one belongs to the value.
    EXPECT_EQ(file.read("ESP8266", "HalfQuoted"), "\"x");
    EXPECT_EQ(file.read("ESP8266", "Empty"), "");
    // A reading is cut to 2047 of the 3000 characters.
    EXPECT_EQ(file.read("ESP8266", "Long")->size(), 2047u);
    EXPECT_EQ(file.read("DataFile", "TrimTime"), "10:00:00");
    EXPECT_FALSE(file.read("ESP8266", "Missing"));
    EXPECT_FALSE(file.read("Nowhere", "Port"));
    EXPECT_FALSE(file.read("ESP8266", "; a comment"));
}

TEST(ProfileFile, WritingLeavesEveryOtherLineByteForByte) {
    const std::string before =
        "; kept\r\n"
        "[ESP8266]\r\n"
        "Port=80\r\n"
        "Unknown = stays \r\n"
        "\r\n"
        "[Other]\n"
        "x=1\n";
    ProfileFile file(before);
    file.write("esp8266", "Port", "8080");
    file.write("ESP8266", "ID", "T1");
    file.write("DataFile", "TrimTime", "10:00:00");
    // Port is replaced in its place, ID goes before the blank line that closes its section, and
    // the new section follows at the end with CRLF, even after lines ending in LF.
    EXPECT_EQ(file.bytes(),
              "; kept\r\n"
              "[ESP8266]\r\n"
              "Port=8080\r\n"
              "Unknown = stays \r\n"
              "ID=T1\r\n"
              "\r\n"
              "[Other]\n"
              "x=1\n"
              "[DataFile]\r\n"
              "TrimTime=10:00:00\r\n");
}

TEST(ProfileFile, ANewFileAndALastLineWithoutEnd) {
    ProfileFile empty;
    empty.write("A", "k", "v");
    // The line break is dropped from the value, so x=evil cannot become a line of its own.
    empty.write("A", "j", "w\r\nx=evil");
    EXPECT_EQ(empty.bytes(), "[A]\r\nk=v\r\nj=wx=evil\r\n");

    ProfileFile unterminated("[A]\r\nk=v");
    unterminated.write("A", "j", "w");
    EXPECT_EQ(unterminated.bytes(), "[A]\r\nk=v\r\nj=w\r\n");
}

TEST(ProfileFile, AByteOrderMarkStaysBeforeTheFirstLine) {
    ProfileFile file("\xef\xbb\xbf[ESP8266]\r\nPort=8080\r\n");
    EXPECT_EQ(file.read("ESP8266", "Port"), "8080");
    file.write("ESP8266", "ID", "T1");
    EXPECT_EQ(file.bytes(), "\xef\xbb\xbf[ESP8266]\r\nPort=8080\r\nID=T1\r\n");

    // Only at the very start is it a mark.
    ProfileFile later("[A]\r\n\xef\xbb\xbfk=v\r\n");
    // Further down the three bytes are part of the key's name, so "k" is not found.
    EXPECT_FALSE(later.read("A", "k"));
    EXPECT_EQ(later.bytes(), "[A]\r\n\xef\xbb\xbfk=v\r\n");
}

// A junk byte after an ID would otherwise make every reading of that
// transmitter miss its match.
TEST(ProfileFile, AValueEndsAtItsFirstNulByte) {
    using namespace std::string_literals;
    // The s suffix keeps the text whole past its NUL bytes. The cut comes before blanks and quotes
    // are taken off, so Title gives Shed.
    ProfileFile file(
        "[ESP8266]\r\nID=T1\0junk\r\nPort= 8080 \0 9\r\nTitle=\"Shed\"\0\"\r\n"
        "Empty=\0x\r\nAfter=kept\r\n"s);
    EXPECT_EQ(file.read("ESP8266", "ID"), "T1");
    EXPECT_EQ(file.read("ESP8266", "Port"), "8080");
    EXPECT_EQ(file.read("ESP8266", "Title"), "Shed");
    EXPECT_EQ(file.read("ESP8266", "Empty"), "");
    EXPECT_EQ(file.read("ESP8266", "After"), "kept");

    file.write("ESP8266", "ID", "T2\0junk"s);
    EXPECT_EQ(file.read("ESP8266", "ID"), "T2");
    // Searched from the ID line on: write drops the part after the NUL too.
    EXPECT_EQ(file.bytes().find("junk", file.bytes().find("ID=")), std::string::npos);
}

}  // namespace
}  // namespace corvalis
