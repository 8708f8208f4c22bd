#include "chart/ChartPage.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "chart/detail/LogLine.h"
#include "core/Text.h"
#include "core/TextCodec.h"
#include "embedded/HighChartTemplate.h"

namespace corvalis {

namespace {

using Kind = ChartPage::Kind;
using Context = ChartPage::Context;
using Segment = ChartPage::Segment;

bool startsWithNoCase(std::string_view text, std::string_view start) {
    return text.size() >= start.size() && equalsNoCase(text.substr(0, start.size()), start);
}

// The template's text cut where its context changes. Scripts open at
// "<script" (after the tag's ">") and close at "</script", even inside a
// string, as the HTML parser has it; in a script, a string literal runs from
// its quote to the same quote not escaped by a backslash, or to the line's
// end, and comments hold no strings. A placeholder holds none of the bytes
// that change the context, so it stands wholly in one.
std::vector<Segment> contextsOf(const std::string& text) {
    std::vector<Segment> out;
    std::size_t from = 0;
    Context context = Context::Html;
    auto cut = [&](std::size_t at, Context next) {
        if (next == context) return;
        if (at > from) out.push_back({Kind::Text, text.substr(from, at - from), context});
        from = at;
        context = next;
    };
    enum class Inside { Html, Tag, Code, LineComment, BlockComment, String };
    Inside inside = Inside::Html;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::string_view rest = std::string_view(text).substr(i);
        const char c = text[i];
        if (c == '<' && inside != Inside::Html && inside != Inside::Tag &&
            startsWithNoCase(rest, "</script")) {
            cut(i, Context::Html);
            inside = Inside::Html;
            continue;
        }
        switch (inside) {
            case Inside::Html:
                if (c == '<' && startsWithNoCase(rest, "<script")) inside = Inside::Tag;
                break;
            case Inside::Tag:
                if (c == '>') {
                    cut(i + 1, Context::Script);
                    inside = Inside::Code;
                }
                break;
            case Inside::Code:
                if (c == '\'' || c == '"' || c == '`') {
                    quote = c;
                    cut(i + 1, Context::ScriptString);
                    inside = Inside::String;
                } else if (rest.starts_with("//")) {
                    inside = Inside::LineComment;
                } else if (rest.starts_with("/*")) {
                    inside = Inside::BlockComment;
                    ++i;
                }
                break;
            case Inside::LineComment:
                if (c == '\r' || c == '\n') inside = Inside::Code;
                break;
            case Inside::BlockComment:
                if (rest.starts_with("*/")) {
                    inside = Inside::Code;
                    ++i;
                }
                break;
            case Inside::String:
                if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\r' &&
                    text[i + 1] != '\n') {
                    ++i;
                } else if (c == quote || c == '\r' || c == '\n') {
                    cut(i, Context::Script);
                    inside = Inside::Code;
                }
                break;
        }
    }
    if (from < text.size()) out.push_back({Kind::Text, text.substr(from), context});
    return out;
}

void appendHex4(std::string& out, unsigned value) {
    constexpr char digits[] = "0123456789ABCDEF";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
}

// The value as it is written where it stands. Only typed text is read as
// UTF-8 and made Windows-1252; the program's own values are ASCII.
std::string written(std::string_view value, Context context, bool typed) {
    std::string text;
    if (context == Context::ScriptString) {
        // Bytes below 0x80 never stand inside a UTF-8 sequence, so these
        // are escaped before the characters are read.
        text.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            const char c = value[i];
            if (c == '\\' || c == '\'' || c == '"' || c == '`' ||
                (c == '/' && i > 0 && value[i - 1] == '<'))
                text += '\\';
            if (c == '\r')
                text += "\\r";
            else if (c == '\n')
                text += "\\n";
            else
                text += c;
        }
        value = text;
    }
    if (!typed) return std::string(value);
    return utf8ToWindows1252(value, [context](std::string& out, char32_t c) {
        if (context == Context::Html) {
            out += "&#" + std::to_string(static_cast<std::uint32_t>(c)) + ";";
        } else if (c <= 0xFFFF) {
            appendHex4(out, static_cast<unsigned>(c));
        } else {
            // A character past the first 65536 as a surrogate pair.
            const auto above = static_cast<unsigned>(c - 0x10000);
            appendHex4(out, 0xD800 + (above >> 10));
            appendHex4(out, 0xDC00 + (above & 0x3FF));
        }
    });
}

// What a placeholder is filled with: a text, typed by the user or the
// program's own, or one of the series.
struct Fill {
    Kind kind = Kind::Text;
    std::string text;
    bool typed = false;
};

// Every placeholder in the text of the page becomes the value, written for
// where it stands: a text value joins the text around it, a series stands
// between the text before and after. The search goes on after each value,
// so a value never replaces its own placeholder again. Segments without it
// are moved on, not copied: the page is passed through once per placeholder.
std::vector<Segment> replaced(std::vector<Segment> page, std::string_view placeholder,
                              const Fill& value) {
    std::vector<Segment> out;
    out.reserve(page.size());
    for (Segment& segment : page) {
        if (segment.kind != Kind::Text || segment.text.find(placeholder) == std::string::npos) {
            out.push_back(std::move(segment));
            continue;
        }
        const std::string_view from = segment.text;
        const std::string text =
            value.kind == Kind::Text ? written(value.text, segment.context, value.typed) : "";
        Segment* current = &out.emplace_back(Segment{Kind::Text, {}, segment.context});
        std::size_t done = 0;
        for (std::size_t at = from.find(placeholder); at != std::string_view::npos;
             at = from.find(placeholder, done)) {
            current->text.append(from.substr(done, at - done));
            if (value.kind == Kind::Text) {
                current->text.append(text);
            } else {
                out.push_back({value.kind, {}, segment.context});
                current = &out.emplace_back(Segment{Kind::Text, {}, segment.context});
            }
            done = at + placeholder.size();
        }
        current->text.append(from.substr(done));
    }
    return out;
}

// A value that no placeholder can be found across once it is written: one
// that a placeholder would have to hold whole, and cannot.
bool staysOpen(std::string_view value) {
    return value.find('%') == std::string_view::npos &&
           std::any_of(value.begin(), value.end(), [](char c) { return c < 'A' || c > 'Z'; });
}

}  // namespace

std::string_view builtInTemplate() {
    return embedded::HighChartTemplate();
}

ChartPage::ChartPage(std::string_view templateText, const PageValues& values)
    : ChartPage(templateText, values, false) {}

ChartPage ChartPage::leftOpen(std::string_view templateText, const PageValues& values) {
    return ChartPage(templateText, values, true);
}

ChartPage::ChartPage(std::string_view templateText, const PageValues& values, bool open)
    : subtitle_{open && staysOpen(values.subtitle), values.subtitle},
      rssi_{open && staysOpen(values.rssi), values.rssi} {
    const Fill subtitle =
        subtitle_.open ? Fill{Kind::Subtitle, {}} : Fill{Kind::Text, values.subtitle};
    const Fill rssi = rssi_.open ? Fill{Kind::Rssi, {}} : Fill{Kind::Text, values.rssi};
    // The placeholders in the order they are replaced. The series come
    // last: they hold no '%', so nothing is found in them or across them.
    const std::pair<std::string_view, Fill> placeholders[] = {
        {"%%TITLE%%", {Kind::Text, values.title, true}},
        {"%%TYPE%%", {Kind::Text, "line"}},
        {"%%VGRID%%", {Kind::Text, "0"}},
        {"%%HGRID%%", {Kind::Text, "1"}},
        {"%%GRIDCOLOUR%%", {Kind::Text, "#cccccc"}},
        {"%%LEFTTICKINTERVAL%%", {Kind::Text, values.interval}},
        {"%%RIGHTTICKINTERVAL%%", {Kind::Text, "0.1"}},
        {"%%DAYS%%", subtitle},
        {"%%FORMAT%%", {Kind::Text, "2"}},
        {"%%HTML%%", rssi},
        {"%%LEFTAXIS%%", {Kind::Text, "Temperature"}},
        {"%%RIGHTAXIS%%", {Kind::Text, "Volts"}},
        {"%%HOVER%%", {Kind::Text, ""}},
        {"%%LEFTSCALE%%", {Kind::Text, "linear"}},
        {"%%LEFTMAX%%", {Kind::Text, values.maxTemp}},
        {"%%LEFTMIN%%", {Kind::Text, values.minTemp}},
        {"%%RIGHTSCALE%%", {Kind::Text, "linear"}},
        {"%%RIGHTMIN%%", {Kind::Text, "2.80"}},
        {"%%LEFTDATA%%", {Kind::Left, {}}},
        {"%%RIGHTDATA%%", {Kind::Right, {}}},
    };

    std::string page;
    page.reserve(templateText.size() + templateText.size() / 16);
    for (chart::LineCursor lines(templateText); !lines.atEnd();) {
        page.append(lines.next());
        page.append("\r\n");
    }
    segments_ = contextsOf(page);
    for (const auto& [placeholder, value] : placeholders)
        segments_ = replaced(std::move(segments_), placeholder, value);
}

std::optional<ChartPage> ChartPage::filled(std::string_view subtitle, std::string_view rssi) const {
    if (!subtitle_.takes(subtitle) || !rssi_.takes(rssi)) return std::nullopt;
    // An open place joins the text before and after it into one stretch, as
    // the value would have been written into the text it replaced.
    ChartPage page;
    std::vector<Segment>& out = page.segments_;
    out.reserve(segments_.size());
    bool join = false;
    for (const Segment& segment : segments_) {
        if (segment.kind == Kind::Subtitle || segment.kind == Kind::Rssi) {
            out.back().text +=
                written(segment.kind == Kind::Subtitle ? subtitle : rssi, segment.context, false);
            join = true;
            continue;
        }
        if (join && segment.kind == Kind::Text) {
            out.back().text += segment.text;
        } else {
            out.push_back(segment);
        }
        join = false;
    }
    return page;
}

bool ChartPage::Place::takes(std::string_view other) const {
    return open ? staysOpen(other) : other == value;
}

std::vector<std::string_view> ChartPage::pieces() const {
    std::vector<std::string_view> out;
    for (const Segment& segment : segments_) {
        if (segment.kind == Kind::Left || segment.kind == Kind::Right) {
            out.push_back("[],");
        } else if (!segment.text.empty()) {
            out.push_back(segment.text);
        }
    }
    return out;
}

}  // namespace corvalis
