/*
 * Converts text between UTF-8 and Windows-1252 and writes bytes as JSON strings or Base64. Both
 * directions of the code page share one table for 0x80 to 0x9F, while every other byte equals its
 * code point. Validation steps through a text one sequence at a time, and its verdict decides
 * whether a settings text is kept or converted. The way back to single bytes decodes for itself
 * and puts a substitute where it cannot convert, so it never reports failure.
 */
#include "core/TextCodec.h"

#include <cstdint>
#include <cstdio>

namespace corvalis {

namespace {

// 0x80 to 0x9F; the five bytes Windows-1252 leaves unassigned keep their
// C1 code points.
constexpr char32_t c1Range[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Three bytes are enough, as the only codes passed in are single bytes and table entries, all
// below 0x10000. The euro sign 0x20AC becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string asUtf8(std::string_view text) {
    return isValidUtf8(text) ? std::string(text) : windows1252ToUtf8(text);
}

std::string jsonString(std::string_view utf8) {
    std::string out = "\"";
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || c == '<' || c == '>' || c == '&') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + '"';
}

std::string utf8ToWindows1252(std::string_view text) {
    return utf8ToWindows1252(text, [](std::string& out, char32_t) { out += '?'; });
}

std::string utf8ToWindows1252(std::string_view text,
                              const std::function<void(std::string&, char32_t)>& unheld) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        char32_t c = 0;
        // The high bits of the lead byte tell the length: 110 begins two bytes, 1110 three, 11110
        // four. A continuation byte gives 0.
        std::size_t length = lead < 0x80         ? 1
                             : (lead >> 5) == 6  ? 2
                             : (lead >> 4) == 14 ? 3
                             : (lead >> 3) == 30 ? 4
                                                 : 0;
        bool valid = length != 0 && i + length <= text.size();
        if (valid) {
            // Drops the length marker from the lead byte; for three bytes the mask is 0x0F, which
            // leaves four bits of the code.
            c = length == 1 ? lead : lead & (0xFFu >> (length + 1));
            for (std::size_t k = 1; k < length; ++k) {
                auto next = static_cast<unsigned char>(text[i + k]);
                if ((next & 0xC0) != 0x80) valid = false;
                c = (c << 6) | (next & 0x3F);
            }
        }
        if (!valid) {
            out += '?';
            ++i;
            continue;
        }
        i += length;
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
            out += static_cast<char>(c);
            continue;
        }
        // The table searched backwards: the index found is the byte's distance from 0x80, so
        // 0x2122 at index 25 becomes 0x99.
        int mapped = -1;
        for (int k = 0; k < 32; ++k)
            if (c1Range[k] == c) mapped = 0x80 + k;
        if (mapped >= 0)
            out += static_cast<char>(mapped);
        else if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            out += '?';
        else
            unheld(out, c);
    }
    return out;
}

std::size_t utf8SequenceLength(std::string_view bytes) {
    if (bytes.empty()) return 0;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const auto lead = byte(0);
    if (lead < 0x80) return 1;
    // The range of the second byte narrows where the first alone would
    // allow an overlong form, a surrogate or a code past U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Must come before the checks below, which index up to length - 1.
    if (bytes.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if ((byte(i) & 0xC0) != 0x80) return 0;
    return length;
}

bool isValidUtf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t length = utf8SequenceLength(bytes);
        if (length == 0) return false;
        bytes.remove_prefix(length);
    }
    return true;
}

std::string windows1252ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char b : bytes) {
        auto byte = static_cast<unsigned char>(b);
        appendUtf8(out, (byte >= 0x80 && byte < 0xA0) ? c1Range[byte - 0x80] : char32_t{byte});
    }
    return out;
}

// Writes exactly base64Length(bytes.size()) characters and no terminating null, so out must have
// that much room; empty input writes nothing.
void base64Encode(std::string_view bytes, char* out) {
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = 0;
        std::size_t count = bytes.size() - i < 3 ? bytes.size() - i : 3;
        // Missing bytes count as zero, which keeps the digit positions the same in a short last
        // group.
        for (std::size_t k = 0; k < 3; ++k)
            group = (group << 8) | (k < count ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        // A group of count bytes fills count + 1 digits and '=' pads the rest: the single byte "M"
        // (0x4D) gives "TQ==".
        for (std::size_t k = 0; k < 4; ++k)
            *out++ = k <= count ? digits[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
}

std::string base64(std::string_view bytes) {
    std::string out(base64Length(bytes.size()), '\0');
    base64Encode(bytes, out.data());
    return out;
}

}  // namespace corvalis
