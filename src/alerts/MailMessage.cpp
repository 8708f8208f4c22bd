/*
 * Builds an alert mail in two stages: composeMail gathers the decoded fields, then wireText turns
 * them into the header and body text that is sent. Sender, title and text go through mailText
 * first, so that stray bytes become UTF-8 before anything is split or encoded. Header values lose
 * their line breaks before they are encoded or folded, since a break left in one would start a new
 * header. Times travel as seconds already shifted to local time, with the offset from UTC kept
 * beside them.
 */
#include "alerts/MailMessage.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "core/TextCodec.h"

namespace corvalis {

namespace {

constexpr std::string_view englishDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view englishMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// localSeconds already contains the UTC offset, so gmtime_r yields the local clock; localtime_r
// would shift it a second time.
std::tm brokenDown(ZonedTime time) {
    auto seconds = static_cast<std::time_t>(time.localSeconds);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    return parts;
}

std::string twoDigits(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

// Bytes from 0x80 up fail whether char is signed (they are below ' ') or unsigned (they are above
// '~').
bool isPrintableAscii(std::string_view text) {
    for (char c : text)
        if (c < ' ' || c > '~') return false;
    return true;
}

bool isAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

std::string withoutLineBreaks(std::string_view text, std::string_view replacement) {
    std::string out;
    for (char c : text) {
        if (c == '\r' || c == '\n')
            out += replacement;
        else
            out += c;
    }
    return out;
}

// A display name in the To header: encoded when it is not ASCII, quoted when
// it holds a character that would end or split the name.
std::string headerName(const std::string& name) {
    // This test comes first because an encoded word inside quotes would not be decoded by mail
    // readers.
    if (!isPrintableAscii(name)) return encodeHeaderText(name);
    if (name.find_first_of("()<>[]:;@\\,.\"") == std::string::npos) return name;
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

// CR LF counts as one break, a lone CR or LF as one each. Empty text gives one empty line, and a
// break at the end gives a last empty line.
std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            lines.emplace_back();
        } else {
            lines.back() += text[i];
        }
    }
    return lines;
}

}  // namespace

// timegm reads the local clock fields as if they were UTC, so the result is true UTC seconds plus
// the offset: at +01:00 it is 3600 higher.
ZonedTime zonedTimeNow() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // timegm normalises its argument and sets the offset of UTC in it, so
    // the local offset is read first.
    const auto offset = static_cast<int>(local.tm_gmtoff);
    return {static_cast<std::int64_t>(::timegm(&local)), offset};
}

std::string mailText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t length = utf8SequenceLength(bytes);
        // A byte that starts no UTF-8 sequence is converted alone and reading resumes at the next
        // byte, so text mixing both encodings keeps its valid parts.
        if (length == 0) {
            out += windows1252ToUtf8(bytes.substr(0, 1));
            length = 1;
        } else {
            out += bytes.substr(0, length);
        }
        bytes.remove_prefix(length);
    }
    return out;
}

std::string encodeHeaderText(std::string_view utf8) {
    if (isPrintableAscii(utf8)) return std::string(utf8);
    // An encoded word is at most 75 characters: 12 for its frame, 60 for
    // the Base64 of 45 bytes. A character is never split between words.
    constexpr std::size_t maxBytes = 45;
    std::string out;
    while (!utf8.empty()) {
        // Thirty two-byte characters fill 60 bytes: the first word stops at 44, as 46 would pass
        // the limit, and the second takes 16.
        std::size_t take = 0;
        while (take < utf8.size()) {
            std::size_t length = utf8SequenceLength(utf8.substr(take));
            if (length == 0) length = 1;
            if (take + length > maxBytes) break;
            take += length;
        }
        // Readers drop the blank between adjacent encoded words, so the fold leaves no gap in the
        // text.
        if (!out.empty()) out += "\r\n ";
        out += "=?UTF-8?B?" + base64(utf8.substr(0, take)) + "?=";
        utf8.remove_prefix(take);
    }
    return out;
}

std::string bodyTimeLine(ZonedTime time, const LocaleFormat& locale) {
    std::tm parts = brokenDown(time);
    return locale.shortDayNames[static_cast<std::size_t>(parts.tm_wday)] + " " +
           twoDigits(parts.tm_mday) + " " +
           locale.shortMonthNames[static_cast<std::size_t>(parts.tm_mon)] + "  " +
           twoDigits(parts.tm_hour) + ":" + twoDigits(parts.tm_min) + ":" + twoDigits(parts.tm_sec);
}

// The names stay English whatever the locale, as the header format demands. An offset of -12600
// seconds becomes 210 minutes and prints as "-0330"; the sign is taken from the original value
// because abs loses it.
std::string dateHeaderValue(ZonedTime time) {
    std::tm parts = brokenDown(time);
    int offset = std::abs(time.utcOffsetSeconds) / 60;
    return std::string(englishDays[parts.tm_wday]) + ", " + twoDigits(parts.tm_mday) + " " +
           std::string(englishMonths[parts.tm_mon]) + " " + std::to_string(parts.tm_year + 1900) +
           " " + twoDigits(parts.tm_hour) + ":" + twoDigits(parts.tm_min) + ":" +
           twoDigits(parts.tm_sec) + " " + (time.utcOffsetSeconds < 0 ? "-" : "+") +
           twoDigits(offset / 60) + twoDigits(offset % 60);
}

std::string MailMessage::wireText() const {
    std::string recipients;
    // Starts at 4 for "To: ".
    std::size_t lineLength = 4;
    for (const auto& recipient : to) {
        std::string item = withoutLineBreaks(recipient.address, "");
        if (!recipient.name.empty()) {
            std::string named = headerName(withoutLineBreaks(recipient.name, ""));
            named += " <";
            named += item;
            named += '>';
            item = std::move(named);
        }
        if (!recipients.empty()) {
            recipients += ',';
            // Long lists go on continuation lines, one header all the same.
            bool fold = lineLength + item.size() + 2 > 76;
            // With 60 characters on the line, an item of 14 still fits (76), while one of 15
            // folds. The count restarts at 1 for the blank that opens the continuation line.
            recipients += fold ? "\r\n " : " ";
            lineLength = fold ? 1 : lineLength + 2;
        }
        recipients += item;
        lineLength += item.size();
    }

    std::string body;
    for (const auto& line : bodyLines) body += line + "\r\n";
    // Only the body decides the charset; an encoded subject or name declares its own.
    bool plain = isAscii(body);

    std::string out;
    out += "From: " + withoutLineBreaks(from, "") + "\r\n";
    out += "To: " + recipients + "\r\n";
    // Breaks go before encoding, because the folds that encodeHeaderText inserts must survive.
    out += "Subject: " + encodeHeaderText(withoutLineBreaks(subject, " ")) + "\r\n";
    out += "Date: " + dateHeaderValue(date) + "\r\n";
    out += "MIME-Version: 1.0\r\n";
    out +=
        std::string("Content-Type: text/plain; charset=") + (plain ? "us-ascii" : "UTF-8") + "\r\n";
    out += std::string("Content-Transfer-Encoding: ") + (plain ? "7bit" : "8bit") + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

std::string mailSubject(std::string_view title, std::string_view text) {
    return withoutLineBreaks(mailText(title) + " " + mailText(text), " ");
}

MailMessage composeMail(std::string_view from, std::vector<MailAddress> to, std::string_view title,
                        std::string_view text, ZonedTime now, const LocaleFormat& locale) {
    MailMessage message;
    message.from = mailText(from);
    message.to = std::move(to);
    message.subject = mailSubject(title, text);
    message.bodyLines = {bodyTimeLine(now, locale), std::string(35, '-')};
    // splitLines returns its own strings, so the decoded temporary it reads need not outlive the
    // call.
    for (auto& line : splitLines(mailText(text))) message.bodyLines.push_back(std::move(line));
    message.date = now;
    return message;
}

}  // namespace corvalis
