#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvalis {

namespace chart {
struct PointPart;
}  // namespace chart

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
// replacements after it. The points stay where they are: the page is held
// in pieces that point into its own text and into the parts' series, which
// must outlive it.
class ChartPage {
public:
    // The points of the parts' lines from startLine on.
    ChartPage(std::string_view templateText, const PageValues& values,
              const std::vector<chart::PointPart>& parts, std::int64_t startLine);

    // The page's bytes in order.
    [[nodiscard]] std::vector<std::string_view> pieces() const;

    // What a stretch of the page holds: text, or one of the two series.
    enum class Kind { Text, Left, Right };
    struct Segment {
        Kind kind = Kind::Text;
        std::string text;
    };

private:
    std::vector<Segment> segments_;
    std::vector<std::string_view> left_;
    std::vector<std::string_view> right_;
};

}  // namespace corvalis
