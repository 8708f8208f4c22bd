/*
 * Cuts log text into lines and fields and checks the values that go into the chart, one byte at a
 * time. The lines and fields are views into the caller's text, which has to outlive them. Lines
 * are walked forwards by the cursor, while the last line and the end of the whole lines are
 * searched from the back.
 */
#include "chart/detail/LogLine.h"

#include "core/Text.h"

namespace corvalis::chart {

std::string_view LineCursor::next() {
    const char* start = pos_;
    const char* p = start;
    while (p != end_ && *p != '\r' && *p != '\n') ++p;
    std::string_view line(start, static_cast<std::size_t>(p - start));
    if (p != end_) {
        // CR LF is passed as one line end; stopping between the two would yield an extra empty
        // line. At the end of the text the cursor stays put and the line is empty, so atEnd has to
        // tell that from a real empty line.
        if (*p == '\r' && p + 1 != end_ && p[1] == '\n') ++p;
        ++p;
    }
    pos_ = p;
    return line;
}

std::string_view lastLine(std::string_view text) {
    // The pair is tested first: taking off just its LF would leave the CR, and the last line would
    // come out empty.
    if (text.ends_with("\r\n"))
        text.remove_suffix(2);
    else if (text.ends_with('\r') || text.ends_with('\n'))
        text.remove_suffix(1);
    std::size_t cut = text.find_last_of("\r\n");
    return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

std::size_t wholeLinesSize(std::string_view text) {
    // From the end back: an LF after a CR was met before the CR.
    for (std::size_t at = text.size(); at > 0; --at) {
        const char c = text[at - 1];
        if (c == '\n' || (c == '\r' && at < text.size())) return at;
    }
    return 0;
}

std::size_t splitFields(std::string_view line, std::string_view* out, std::size_t outSize,
                        bool countAll) {
    std::size_t count = 0;
    const std::size_t n = line.size();
    std::size_t i = 0;
    while (i < n && (countAll || count < outSize)) {
        std::size_t start = i;
        while (i < n && line[i] != ';') {
            char c = line[i];
            if (c == '\'' || c == '"') {
                std::size_t close = line.find(c, i + 1);
                // A quote without a partner takes the rest of the line into its field. For
                // a;;'b;c' the fields are a and 'b;c', so the count is 2.
                i = close == std::string_view::npos ? n : close + 1;
            } else {
                ++i;
            }
        }
        if (i > start) {
            // With countAll the count may pass outSize, and the fields beyond it are counted but
            // not stored.
            if (count < outSize) out[count] = line.substr(start, i - start);
            ++count;
        }
        ++i;  // past the ';'
    }
    return count;
}

std::optional<std::size_t> chartValueSeparator(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    if (i < n && text[i] == '-') ++i;
    std::size_t digits = i;
    while (i < n && isDigit(text[i])) ++i;
    if (i == digits) return std::nullopt;
    std::size_t separator = i;
    if (i != n) {
        if (text[i] != '.' && text[i] != ',') return std::nullopt;
        std::size_t fraction = ++i;
        while (i < n && isDigit(text[i])) ++i;
        // Digits are needed on both sides: -12,5 gives 3, while 5. and ,5 give nothing.
        if (i != n || i == fraction) return std::nullopt;
    }
    if (readsAsInfinity(text, separator)) return std::nullopt;
    return separator;
}

bool readsAsInfinity(std::string_view number, std::size_t separator) {
    if (number.size() < kLeastInfiniteBytes) return false;
    // 2^1024 - 2^970, halfway between the largest double and 2^1024: a
    // number from there on is rounded up, past the largest double.
    constexpr std::string_view halfwayPastLargest =
        "1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490"
        "1797758720709633028641669288791094655554785194040263065748867150582068190890200070838367"
        "6273854845817711531764475730270069855571366959622842914819860834936475292719074168444365"
        "510704342711559699508093042880177904174497792";
    std::string_view whole = number.substr(0, separator);
    if (whole.starts_with('-')) whole.remove_prefix(1);
    while (whole.starts_with('0')) whole.remove_prefix(1);
    // Without leading zeros the longer number is the larger, and at equal length the order of the
    // text is that of the numbers. The fraction can be left out because the limit is a whole
    // number.
    if (whole.size() != halfwayPastLargest.size()) return whole.size() > halfwayPastLargest.size();
    return whole >= halfwayPastLargest;
}

std::string lineNumberText(std::int64_t index) {
    return "Line " + std::to_string(index + 1);
}

}  // namespace corvalis::chart
