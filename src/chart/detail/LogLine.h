#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The lines of the data log read the plain way, byte by byte, as the chart
// describes them. The fast reader (FastLogLine) must agree with this one.
namespace corvalis::chart {

// Walks the lines of a text: a line ends at CR LF, at a lone CR or at a lone
// LF; a line end at the very end of the text starts no further line.
class LineCursor {
public:
    explicit LineCursor(std::string_view text)
        : pos_(text.data()), end_(text.data() + text.size()) {}

    [[nodiscard]] bool atEnd() const { return pos_ == end_; }
    // The text from the cursor to the end.
    [[nodiscard]] std::string_view rest() const {
        return {pos_, static_cast<std::size_t>(end_ - pos_)};
    }

    // The line at the cursor; the cursor moves on to the next one.
    std::string_view next();

private:
    const char* pos_;
    const char* end_;
};

// The last line of a non-empty text, found from its end so that the walk
// over all lines is not needed for it.
[[nodiscard]] std::string_view lastLine(std::string_view text);

// How much of a log that may still be being written holds whole lines: up
// to its last LF, or its last CR that another byte than LF follows. A CR at
// the very end may be the first half of a CR LF, and its line waits for
// what comes after.
[[nodiscard]] std::size_t wholeLinesSize(std::string_view text);

// Splits a line at ';'. Empty fields are dropped and not counted. An
// apostrophe or a double quote opens a stretch up to the next one of the
// same kind (or the line's end) in which ';' does not split; the quote marks
// stay in the field. Fills out with the first fields, and returns how many
// fields were found: all of them when countAll, else at most out's size.
std::size_t splitFields(std::string_view line, std::string_view* out, std::size_t outSize,
                        bool countAll);

// Where a reading value has its separator, when it may stand in the page:
// an optional minus sign, digits, and optionally a separator and more
// digits. The separator may be a point or a comma, since the volts are
// logged with the user's decimal separator; the page always gets a point.
// Nothing for a value that is no such number or one that a browser reads
// as Infinity, the value's size when it has no separator.
[[nodiscard]] std::optional<std::size_t> chartValueSeparator(std::string_view text);

// Values of this many bytes or more may be too large for a double.
constexpr std::size_t kLeastInfiniteBytes = 309;

// For a number of the form above: true when its magnitude is too large for
// a double, which a browser reads as Infinity (a whole series of points
// with one of those in it is not drawn).
[[nodiscard]] bool readsAsInfinity(std::string_view number, std::size_t separator);

// "Line N" for the line of that index, as the build's failures name it.
[[nodiscard]] std::string lineNumberText(std::int64_t index);

}  // namespace corvalis::chart
