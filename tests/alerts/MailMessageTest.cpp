/*
 * Checks how an alert becomes the text of a mail: the headers and body of composeMail, the two
 * forms of the time, the reading of bytes as UTF-8 and the encoding of header text. Several tests
 * cut wireText apart with headerBlock and crlfLines and then look at headers by index, so they
 * depend on the order of the headers. The time is a fixed one except in the zone tests, which read
 * the real clock.
 */
#include "alerts/MailMessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>

#include "support/ZoneScope.h"

namespace corvalis {
namespace {

using test::ZoneScope;

// Thursday 2025-06-05 14:03:07 local time, two hours ahead of UTC.
constexpr ZonedTime thursday{1749132187, 7200};

// The + 2 keeps the line end of the last header, which crlfLines needs to see that header, and
// leaves out the empty line. The text must hold an empty line: without one, npos + 2 wraps round
// to 1.
std::string headerBlock(const std::string& wire) {
    return wire.substr(0, wire.find("\r\n\r\n") + 2);
}

// Gives only lines that end in CRLF; text after the last CRLF is dropped. A lone \r or \n stays
// inside its line, so a stray one makes a comparison fail.
std::vector<std::string> crlfLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// Gathers six bits for each digit and gives out a byte whenever eight are there. "SsO2" has the
// values 18, 44, 14 and 54, which make the bytes 4A C3 B6. Characters outside the alphabet, the =
// padding among them, are skipped, and bits left over at the end are dropped.
std::string decodeBase64(const std::string& text) {
    const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        auto value = digits.find(c);
        if (value == std::string::npos) continue;
        // Bits already given out are not cleared: they move up and drop off the top of the
        // unsigned value, and the 0xFF mask below hides those still there.
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

// The recipients show three forms: an address without a name stands bare, a name with a comma is
// quoted, and a plain name is not. Garage stands twice in the subject because the title is put
// before an alert text that begins with the same word.
TEST(MailMessage, AlertMailHasTheHeadersAndTheThreeBodyLines) {
    MailMessage message = composeMail(
        "corvalis@example.com",
        {{"", "ann@example.com"}, {"Smith, Bob", "bob@example.com"}, {"Cy", "cy@example.com"}},
        "Garage", "Garage High temperature (41.5)", thursday, LocaleFormat{});
    EXPECT_EQ(message.wireText(),
              "From: corvalis@example.com\r\n"
              "To: ann@example.com, \"Smith, Bob\" <bob@example.com>, Cy <cy@example.com>\r\n"
              "Subject: Garage Garage High temperature (41.5)\r\n"
              "Date: Thu, 05 Jun 2025 14:03:07 +0200\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=us-ascii\r\n"
              "Content-Transfer-Encoding: 7bit\r\n"
              "\r\n"
              "Thu 05 Jun  14:03:07\r\n"
              "-----------------------------------\r\n"
              "Garage High temperature (41.5)\r\n");
}

TEST(MailMessage, LineBreakInTheTemperatureStaysOutOfTheHeaders) {
    MailMessage message = composeMail("from@example.com", {{"", "to@example.com"}}, "Garage",
                                      "Garage High temperature (4\r\n.5\n)", thursday, {});
    std::string wire = message.wireText();
    auto headers = crlfLines(headerBlock(wire));
    // An assertion that ends the test, because the indexes below would otherwise read past the
    // end. The count also catches a header that a line break had split in two.
    ASSERT_EQ(headers.size(), 7u);
    EXPECT_EQ(headers[2], "Subject: Garage Garage High temperature (4  .5 )");
    for (const auto& line : headers) EXPECT_NE(line.find(": "), std::string::npos) << line;
    // The body shows each break as a line of its own; a leading dot is left
    // for the transport to double.
    auto body = crlfLines(wire.substr(wire.find("\r\n\r\n") + 4));
    // In the body \r\n is one break, while in the subject above each of its two characters became
    // a blank.
    EXPECT_EQ(body, (std::vector<std::string>{"Thu 05 Jun  14:03:07", std::string(35, '-'),
                                              "Garage High temperature (4", ".5", ")"}));
}

// Sender and display name lose their breaks without a trace, so the Bcc text ends up inside the
// value before it. The name then holds a colon and is quoted. In the subject the break of
// "Garage\n" becomes a blank, and with the joining blank that makes two.
TEST(MailMessage, LineBreaksAreTakenOutOfEveryHeaderValue) {
    MailMessage message =
        composeMail("from@example.com\r\nBcc: eve@example.com",
                    {{"Ann\r\nBcc: x", "ann@example.com"}}, "Garage\n", "text", thursday, {});
    auto headers = crlfLines(headerBlock(message.wireText()));
    ASSERT_EQ(headers.size(), 7u);
    EXPECT_EQ(headers[0], "From: from@example.comBcc: eve@example.com");
    EXPECT_EQ(headers[1], "To: \"AnnBcc: x\" <ann@example.com>");
    EXPECT_EQ(headers[2], "Subject: Garage  text");
}

struct TimeCase {
    ZonedTime time;
    const char* bodyLine;
    const char* date;
};

void PrintTo(const TimeCase& c, std::ostream* out) {
    *out << c.date;
}

class MailTimes : public ::testing::TestWithParam<TimeCase> {};

TEST_P(MailTimes, BodyLineAndDateHeader) {
    EXPECT_EQ(bodyTimeLine(GetParam().time, {}), GetParam().bodyLine);
    EXPECT_EQ(dateHeaderValue(GetParam().time), GetParam().date);
}

// The seconds are local already and the offset only describes them: the two rows of 2024-12-31
// share one value and one clock time and differ just in the suffix. An offset is split into hours
// and minutes, so -12600 seconds gives -0330 and 20700 gives +0545.
INSTANTIATE_TEST_SUITE_P(
    Cases, MailTimes,
    ::testing::Values(
        TimeCase{thursday, "Thu 05 Jun  14:03:07", "Thu, 05 Jun 2025 14:03:07 +0200"},
        // 2024-01-07 00:00:09, a Sunday, in Newfoundland.
        TimeCase{{1704585609, -12600}, "Sun 07 Jan  00:00:09", "Sun, 07 Jan 2024 00:00:09 -0330"},
        // 2024-12-31 23:59:59 in Nepal and in UTC.
        TimeCase{{1735689599, 20700}, "Tue 31 Dec  23:59:59", "Tue, 31 Dec 2024 23:59:59 +0545"},
        TimeCase{{1735689599, 0}, "Tue 31 Dec  23:59:59", "Tue, 31 Dec 2024 23:59:59 +0000"}));

// suffixes[i] belongs to offsets[i]. A zone with a single offset leaves the second suffix null,
// which is not reached because the index comes from offsets.
struct ZoneCase {
    const char* zone;
    std::vector<int> offsets;  // what the zone's offset may be, by season
    const char* suffixes[2];   // the Date header's end for each
};

void PrintTo(const ZoneCase& c, std::ostream* out) {
    *out << c.zone;
}

class ClockZones : public ::testing::TestWithParam<ZoneCase> {};

// The real clock: the local time with the offset it really has, so that the
// local time less the offset is the moment of the call.
TEST_P(ClockZones, TheClockCarriesTheZonesOffset) {
    ZoneScope zone(GetParam().zone);
    // The clock is read on both sides of the call, so the test holds even when the second changes
    // in between.
    const std::int64_t before = std::time(nullptr);
    const ZonedTime now = zonedTimeNow();
    const std::int64_t after = std::time(nullptr);
    const auto& offsets = GetParam().offsets;
    auto which = std::find(offsets.begin(), offsets.end(), now.utcOffsetSeconds);
    // Must end the test on failure, since which serves as an index further down.
    ASSERT_NE(which, offsets.end()) << now.utcOffsetSeconds;
    EXPECT_GE(now.localSeconds - now.utcOffsetSeconds, before);
    EXPECT_LE(now.localSeconds - now.utcOffsetSeconds, after);
    EXPECT_TRUE(dateHeaderValue(now).ends_with(GetParam().suffixes[which - offsets.begin()]))
        << dateHeaderValue(now);
}

// Zones with summer time list both offsets, so the test passes at any time of the year.
INSTANTIATE_TEST_SUITE_P(
    Zones, ClockZones,
    ::testing::Values(ZoneCase{"Europe/Berlin", {3600, 7200}, {" +0100", " +0200"}},
                      ZoneCase{"Asia/Kolkata", {19800}, {" +0530"}},
                      ZoneCase{"America/St_Johns", {-12600, -9000}, {" -0330", " -0230"}}),
    [](const ::testing::TestParamInfo<ZoneCase>& param) {
        std::string name = param.param.zone;
        for (auto& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// Day names begin with Sunday, so Thursday is index 4, "Do."; June is index 5 of the months. The
// Date header must ignore these names, because mail programs read it by its English ones.
TEST(MailMessage, BodyTimeUsesTheLocaleNamesAndTheDateHeaderEnglish) {
    LocaleFormat german;
    german.shortDayNames = {"So.", "Mo.", "Di.", "Mi.", "Do.", "Fr.", "Sa."};
    german.shortMonthNames = {"Jan.", "Feb.", "März", "Apr.", "Mai",  "Juni",
                              "Juli", "Aug.", "Sep.", "Okt.", "Nov.", "Dez."};
    MailMessage message =
        composeMail("a@example.com", {{"", "b@example.com"}}, "T", "x", thursday, german);
    EXPECT_EQ(message.bodyLines.front(), "Do. 05 Juni  14:03:07");
    EXPECT_NE(message.wireText().find("Date: Thu, 05 Jun 2025"), std::string::npos);
}

struct TextCase {
    const char* what;
    std::string bytes;
    std::string utf8;
};

void PrintTo(const TextCase& c, std::ostream* out) {
    *out << c.what;
}

class MailTextRead : public ::testing::TestWithParam<TextCase> {};

TEST_P(MailTextRead, AsUtf8) {
    EXPECT_EQ(mailText(GetParam().bytes), GetParam().utf8);
}

// Valid UTF-8 passes unchanged, and a byte that is not part of a valid sequence is read as
// Windows-1252 by itself. Both can occur in one text: C3 A4 stays, while a lone B0 becomes C2 B0.
// The overlong C0 AF is not valid UTF-8 and so gives two characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, MailTextRead,
    ::testing::Values(TextCase{"ascii", "Garage 41.5", "Garage 41.5"},
                      TextCase{"window text", "G\xC3\xA4rage", "G\xC3\xA4rage"},
                      TextCase{"reading bytes", "41.5\xB0", "41.5\xC2\xB0"},
                      TextCase{"both in one alert text", "G\xC3\xA4rage (41.5\xB0)",
                               "G\xC3\xA4rage (41.5\xC2\xB0)"},
                      TextCase{"windows 1252 only byte", "\x80", "\xE2\x82\xAC"},
                      TextCase{"cut sequence", "\xC3", "\xC3\x83"},
                      TextCase{"overlong form", "\xC0\xAF", "\xC3\x80\xC2\xAF"}),
    [](const auto& testInfo) {
        // The labels hold just letters, digits and blanks, so replacing the blanks is enough for a
        // valid test name.
        std::string name = testInfo.param.what;
        for (auto& c : name)
            if (c == ' ') c = '_';
        return name;
    });

// In the To header only the name is encoded and the address stays readable. One byte above 127 in
// the text is enough to change the charset to UTF-8 and the transfer encoding to 8bit.
TEST(MailMessage, TextOutsideAsciiIsEncodedInSubjectAndNamesAndUtf8InTheBody) {
    MailMessage message =
        composeMail("a@example.com", {{"J\xC3\xB6rg", "j@example.com"}}, "G\xC3\xA4rage",
                    "G\xC3\xA4rage High temperature (41.5\xB0)", thursday, {});
    std::string wire = message.wireText();
    auto headers = crlfLines(headerBlock(wire));
    EXPECT_EQ(headers[1], "To: =?UTF-8?B?SsO2cmc=?= <j@example.com>");
    EXPECT_EQ(headers[2],
              "Subject: =?UTF-8?B?R8OkcmFnZSBHw6RyYWdlIEhpZ2ggdGVtcGVyYXR1cmUgKDQxLjXCsCk=?=");
    EXPECT_EQ(headers[5], "Content-Type: text/plain; charset=UTF-8");
    EXPECT_EQ(headers[6], "Content-Transfer-Encoding: 8bit");
    EXPECT_EQ(message.bodyLines.back(), "G\xC3\xA4rage High temperature (41.5\xC2\xB0)");
}

TEST(MailMessage, LongEncodedSubjectIsFoldedWithoutSplittingACharacter) {
    std::string text;
    // Forty rounds of 2 + 3 bytes make 200 bytes, far more than one encoded word can carry, so the
    // result has to be folded.
    for (int i = 0; i < 40; ++i) text += "\xC3\xA4\xE2\x82\xAC";  // a-umlaut, euro sign
    std::string encoded = encodeHeaderText(text);
    std::istringstream lines(encoded);
    std::string decoded;
    for (std::string line; std::getline(lines, line);) {
        // getline splits at \n and leaves the \r of each fold at the end of the line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // decoded is empty just for the first line; each later one must begin with the blank that
        // marks a continuation and is no part of the word.
        if (!decoded.empty()) {
            ASSERT_EQ(line.front(), ' ');
            line.erase(0, 1);
        }
        EXPECT_LE(line.size(), 75u);
        ASSERT_EQ(line.rfind("=?UTF-8?B?", 0), 0u) << line;
        ASSERT_EQ(line.substr(line.size() - 2), "?=");
        // Cuts off the 10 characters of the prefix and the 2 of the suffix. In a word of 75
        // characters that leaves 63, room for 60 base64 digits or 45 bytes, which is nine whole
        // pairs of the two characters.
        std::string part = decodeBase64(line.substr(10, line.size() - 12));
        // Each word decodes to whole characters on its own.
        EXPECT_EQ(part.size() % 5, 0u);
        decoded += part;
    }
    EXPECT_EQ(decoded, text);
}

}  // namespace
}  // namespace corvalis
