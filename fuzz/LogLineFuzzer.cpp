// Fuzzes the chart's fast line reader against its plain one.
//
// The input is a data log. At every line start the plain reader (LogLine)
// walks to the line's end and splits its fields; whatever the fast reader
// (FastLogLine) takes there, it must read the same: the same first three
// fields, the same value forms, the same time stamp and the same next line.
// The word-at-a-time search for a line end must find the byte a plain loop
// finds, and the last line found from the end must be the walk's last.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "FuzzCheck.h"
#include "chart/detail/FastLogLine.h"
#include "chart/detail/LogLine.h"
#include "core/NumberText.h"

namespace corvalis::chart {
namespace {

// The same bytes at the same place, not only the same text.
bool same(std::string_view a, std::string_view b) {
    return a.data() == b.data() && a.size() == b.size();
}

void checkLineAt(const char* p, const char* end) {
    const std::string_view rest(p, static_cast<std::size_t>(end - p));
    LineCursor cursor(rest);
    const std::string_view line = cursor.next();

    const char* plainEnd = p;
    while (plainEnd != end && *plainEnd != '\r' && *plainEnd != '\n') ++plainEnd;
    FUZZ_CHECK(lineEndFrom(p, end) == plainEnd);
    FUZZ_CHECK(pastLineEnd(plainEnd, end) == cursor.rest().data());

    std::string_view fields[3];
    const std::size_t count = splitFields(line, fields, 3, false);

    PointLine point;
    if (readPlainPointLine(p, end, point)) {
        FUZZ_CHECK(count == 3);
        FUZZ_CHECK(same(point.stamp, fields[0]));
        FUZZ_CHECK(same(point.temperature, fields[1]));
        FUZZ_CHECK(same(point.volts, fields[2]));
        FUZZ_CHECK(point.temperatureSeparator == chartValueSeparator(fields[1]).value_or(kNoPoint));
        FUZZ_CHECK(point.voltsSeparator == chartValueSeparator(fields[2]).value_or(kNoPoint));
        FUZZ_CHECK(point.next == cursor.rest().data());
        FUZZ_CHECK(stampValue(point, true) == parseWholeNumber(fields[0]).value_or(0));
    }
    if (std::optional<std::int64_t> stamp = plainStamp(p, end)) {
        FUZZ_CHECK(count >= 1);
        FUZZ_CHECK(*stamp == parseWholeNumber(fields[0]).value_or(0));
    }
}

}  // namespace
}  // namespace corvalis::chart

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvalis::chart;
    const std::string_view log(reinterpret_cast<const char*>(data), size);
    const char* const end = log.data() + log.size();
    std::string_view last;
    for (LineCursor cursor(log); !cursor.atEnd();) {
        checkLineAt(cursor.rest().data(), end);
        last = cursor.next();
    }
    if (!log.empty()) FUZZ_CHECK(lastLine(log) == last);
    return 0;
}
