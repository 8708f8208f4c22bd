#pragma once

#include <cstdint>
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

    // The page's bytes in order, each series without points ("[],").
    [[nodiscard]] std::vector<std::string_view> pieces() const;

    // What a stretch of the page holds: text, or one of the two series.
    enum class Kind { Text, Left, Right };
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
    std::vector<Segment> segments_;
};

}  // namespace corvalis
