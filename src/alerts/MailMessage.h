#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/AddressList.h"
#include "core/LocaleFormat.h"

namespace corvalis {

// A moment as a mail shows it: the local wall-clock time, as seconds from
// 1970-01-01 00:00:00 read as if they were UTC (the base of LocalClock), and
// the local zone's offset from UTC at that moment.
struct ZonedTime {
    std::int64_t localSeconds = 0;
    int utcOffsetSeconds = 0;
};

using ZonedClock = std::function<ZonedTime()>;

// The real clock, to the second.
[[nodiscard]] ZonedTime zonedTimeNow();

// Texts reach the mail from two sides: the window's fields as UTF-8, and the
// transmitter's values as the single bytes received, which are Windows-1252.
// An alert text joins both ("Garage" from the window, "41.5\xB0" from the
// transmitter), so every text is read by one rule: a valid UTF-8 sequence is
// taken as it stands, and every other byte is a Windows-1252 character. A
// window text always comes through unchanged; a transmitter text does too,
// except for the rare byte pairs that also form valid UTF-8.
[[nodiscard]] std::string mailText(std::string_view bytes);

// A header value in printable ASCII as it is, anything else as RFC 2047
// encoded words (UTF-8, Base64), folded so no line grows past 76 characters.
[[nodiscard]] std::string encodeHeaderText(std::string_view utf8);

// "ddd dd mmm  hh:nn:ss" with the locale's abbreviated names.
[[nodiscard]] std::string bodyTimeLine(ZonedTime time, const LocaleFormat& locale);

// The Date header's value: "Thu, 05 Jun 2025 14:03:07 +0200".
[[nodiscard]] std::string dateHeaderValue(ZonedTime time);

// The message of one send. All texts are UTF-8.
struct MailMessage {
    std::string from;
    std::vector<MailAddress> to;
    std::string subject;
    std::vector<std::string> bodyLines;
    ZonedTime date;

    // Header lines, a blank line and the body, every line ending in CR LF.
    // CR and LF are taken out of every header value. Leading dots are not
    // doubled here: the SMTP transport does that on the wire.
    [[nodiscard]] std::string wireText() const;
};

// The alert mail's subject: the title, a blank and the alert text on one
// line (each CR or LF a blank), in UTF-8.
[[nodiscard]] std::string mailSubject(std::string_view title, std::string_view text);

// The alert mail: the subject is the title, a blank and the alert text on
// one line (each CR or LF a blank); the body is the time line, a rule of 35
// hyphens and the alert text, whose line breaks start further lines.
[[nodiscard]] MailMessage composeMail(std::string_view from, std::vector<MailAddress> to,
                                      std::string_view title, std::string_view text, ZonedTime now,
                                      const LocaleFormat& locale);

}  // namespace corvalis
