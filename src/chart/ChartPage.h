#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvalis {

// The built-in page template, written out by New Template.
[[nodiscard]] std::string_view builtInTemplate();

// What fills the template's placeholders besides the points.
struct PageValues {
    std::string title;     // ChartTitle as typed
    std::string interval;  // the temperature axis' tick interval
    std::string maxTemp;
    std::string minTemp;
    std::string subtitle;  // the days shown and the next reading
    std::string rssi;      // the signal strength, empty when it is no whole number
};

// The chart page: the template with its line ends made CR LF and its
// placeholders filled one after the other, each value open to the
// replacements after it. A value is written for where it stands: inside a
// script's string literal its quotes, backslashes and line ends are
// escaped, and so is a "</" that would end the script. The title is typed
// text and the page is Windows-1252: a character that the code page does
// not hold is written as a \uXXXX escape in a script and as a numeric
// character reference in HTML, so that the browser shows it as typed. The
// page is held as its text and where the two series stand in it; the points
// are put there as it is written.
class ChartPage {
public:
    ChartPage(std::string_view templateText, const PageValues& values);
    // The page of these values with the subtitle and the signal strength
    // left open where they stand, for filled() to write at each reading: the
    // rest of the page stays the same from reading to reading, and making it
    // takes most of a build's own time on a short chart. Every placeholder
    // starts and ends with "%%", so one found across a value without '%'
    // would hold all of it; a value that holds a character other than '%'
    // and the capitals is left open, as no later placeholder can be found
    // across its place, and any other is written in.
    [[nodiscard]] static ChartPage leftOpen(std::string_view templateText,
                                            const PageValues& values);
    // This page with its open places written, the same as the page made with
    // the values it was left open with but this subtitle and rssi; nothing
    // when either would not have been left open where this page left it
    // open, or differs from the one written in where it did not.
    [[nodiscard]] std::optional<ChartPage> filled(std::string_view subtitle,
                                                  std::string_view rssi) const;

    // The page's bytes in order, each series without points ("[],").
    [[nodiscard]] std::vector<std::string_view> pieces() const;

    // What a stretch of the page holds: text, one of the two series, or in a
    // page left open the subtitle or signal strength still to be written.
    enum class Kind { Text, Left, Right, Subtitle, Rssi };
    // Where a stretch of text stands, which tells how a value is written
    // there: in the page's HTML, in a script, or in a script's string
    // literal.
    enum class Context { Html, Script, ScriptString };
    struct Segment {
        Kind kind = Kind::Text;
        std::string text;
        Context context = Context::Html;
    };
    // The page in order: its text, and where each series stands.
    [[nodiscard]] const std::vector<Segment>& segments() const { return segments_; }

private:
    ChartPage() = default;
    ChartPage(std::string_view templateText, const PageValues& values, bool open);

    std::vector<Segment> segments_;
    // The subtitle's places and the signal strength's: open, or with the
    // value written in.
    struct Place {
        bool open = false;
        std::string value;
        [[nodiscard]] bool takes(std::string_view other) const;
    };
    Place subtitle_;
    Place rssi_;
};

}  // namespace corvalis
