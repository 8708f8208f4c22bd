#include "chart/ChartPage.h"

#include <algorithm>
#include <utility>

#include "chart/detail/LogLine.h"
#include "chart/detail/PointFormatter.h"
#include "core/TextCodec.h"
#include "embedded/HighChartTemplate.h"

namespace corvalis {

namespace {

using Kind = ChartPage::Kind;
using Segment = ChartPage::Segment;

// Every placeholder in the text of the page becomes the value: a text value
// joins the text around it, a series stands between the text before and
// after. The search goes on after each value, so a value never replaces
// its own placeholder again.
std::vector<Segment> replaced(const std::vector<Segment>& page, std::string_view placeholder,
                              const Segment& value) {
    std::vector<Segment> out;
    auto text = [&out]() -> std::string& {
        if (out.empty() || out.back().kind != Kind::Text) out.push_back({Kind::Text, {}});
        return out.back().text;
    };
    for (const Segment& segment : page) {
        if (segment.kind != Kind::Text) {
            out.push_back(segment);
            continue;
        }
        const std::string_view from = segment.text;
        std::size_t done = 0;
        for (std::size_t at = from.find(placeholder); at != std::string_view::npos;
             at = from.find(placeholder, done)) {
            text().append(from.substr(done, at - done));
            if (value.kind == Kind::Text)
                text().append(value.text);
            else
                out.push_back(value);
            done = at + placeholder.size();
        }
        text().append(from.substr(done));
    }
    return out;
}

}  // namespace

std::string_view builtInTemplate() {
    return embedded::HighChartTemplate();
}

ChartPage::ChartPage(std::string_view templateText, const PageValues& values,
                     const std::vector<chart::PointPart>& parts, std::int64_t startLine) {
    for (const chart::PointPart& part : parts) {
        if (part.endLine() <= startLine) continue;
        const auto skip =
            static_cast<std::size_t>(std::max<std::int64_t>(startLine - part.firstLine, 0));
        left_.push_back(part.left->text().substr(part.leftBegins[skip]));
        right_.push_back(part.right->text().substr(part.rightBegins[skip]));
    }

    // The placeholders in the order they are replaced. The series come
    // last: they hold no '%', so nothing is found in them or across them.
    const std::pair<std::string_view, Segment> placeholders[] = {
        {"%%TITLE%%", {Kind::Text, utf8ToWindows1252(values.title)}},
        {"%%TYPE%%", {Kind::Text, "line"}},
        {"%%VGRID%%", {Kind::Text, "0"}},
        {"%%HGRID%%", {Kind::Text, "1"}},
        {"%%GRIDCOLOUR%%", {Kind::Text, "#cccccc"}},
        {"%%LEFTTICKINTERVAL%%", {Kind::Text, values.interval}},
        {"%%RIGHTTICKINTERVAL%%", {Kind::Text, "0.1"}},
        {"%%DAYS%%", {Kind::Text, values.subtitle}},
        {"%%FORMAT%%", {Kind::Text, "2"}},
        {"%%HTML%%", {Kind::Text, values.rssi}},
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

    Segment page{Kind::Text, {}};
    page.text.reserve(templateText.size() + templateText.size() / 16);
    for (chart::LineCursor lines(templateText); !lines.atEnd();) {
        page.text.append(lines.next());
        page.text.append("\r\n");
    }
    segments_.push_back(std::move(page));
    for (const auto& [placeholder, value] : placeholders)
        segments_ = replaced(segments_, placeholder, value);
}

std::vector<std::string_view> ChartPage::pieces() const {
    std::vector<std::string_view> out;
    for (const Segment& segment : segments_) {
        if (segment.kind == Kind::Text) {
            out.push_back(segment.text);
            continue;
        }
        // "[" + the points of every part in order + "],".
        out.push_back("[");
        for (std::string_view points : segment.kind == Kind::Left ? left_ : right_)
            out.push_back(points);
        out.push_back("],");
    }
    return out;
}

}  // namespace corvalis
