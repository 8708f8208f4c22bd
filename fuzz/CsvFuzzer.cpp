// Fuzzes the data log's CSV export against the log read whole.
//
// The input is a data log. Read a block at a time, with blocks of several
// sizes, it must give the rows that its whole lines give read at once (a
// line of a block's length or longer left out), the header first; every row
// must be a time, three values that are numbers or empty and a line end,
// and its time must read back as the line's stamp.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "FuzzScratch.h"
#include "chart/LogCsv.h"
#include "chart/detail/LogLine.h"
#include "core/NumberText.h"

namespace corvalis {
namespace {

constexpr std::int64_t kOffset = -12600;  // -03:30, west of UTC by the half hour

LocalOffsets fixedOffset(std::int64_t /*localSeconds*/) {
    return {kOffset, kOffset};
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::int64_t digitsAt(std::string_view text, std::size_t at, std::size_t count) {
    std::int64_t value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        FUZZ_CHECK(isDigit(text[i]));
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Days from 1970-01-01 to a day of the calendar, the usual way round.
std::int64_t daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t ofEra = year - era * 400;
    const std::int64_t ofYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t ofCycle = ofEra * 365 + ofEra / 4 - ofEra / 100 + ofYear;
    return era * 146097 + ofCycle - 719468;
}

// A row as "YYYY-MM-DDTHH:MM:SS-03:30,V,V,V\r\n"; its stamp.
std::int64_t checkRow(std::string_view row) {
    FUZZ_CHECK(row.size() >= 30 && row.ends_with("\r\n"));
    FUZZ_CHECK(row[4] == '-' && row[7] == '-' && row[10] == 'T' && row[13] == ':' &&
               row[16] == ':');
    FUZZ_CHECK(row.substr(19, 7) == "-03:30,");
    const std::int64_t month = digitsAt(row, 5, 2);
    const std::int64_t day = digitsAt(row, 8, 2);
    FUZZ_CHECK(month >= 1 && month <= 12 && day >= 1 && day <= 31);
    const std::int64_t hour = digitsAt(row, 11, 2);
    const std::int64_t minute = digitsAt(row, 14, 2);
    const std::int64_t second = digitsAt(row, 17, 2);
    FUZZ_CHECK(hour < 24 && minute < 60 && second < 60);
    int commas = 1;
    for (char c : row.substr(26, row.size() - 28)) {
        if (c == ',') {
            ++commas;
            continue;
        }
        FUZZ_CHECK(isDigit(c) || c == '-' || c == '.');
    }
    FUZZ_CHECK(commas == 3);
    return daysFromCivil(digitsAt(row, 0, 4), month, day) * 86400 + hour * 3600 + minute * 60 +
           second;
}

}  // namespace
}  // namespace corvalis

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvalis;
    static const std::string file = fuzz::makeScratchFolder() + "/HCDataFile.txt";
    const std::string_view log(reinterpret_cast<const char*>(data), size);
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(log.data(), static_cast<std::streamsize>(log.size()));

    for (const std::size_t block : {std::size_t{16}, std::size_t{61}, std::size_t{4096}}) {
        // The whole lines read at once, with the export's rule for long ones.
        std::string expected(LogCsv::header);
        CsvRows rows({}, fixedOffset);
        const std::size_t end = log.find_last_of("\r\n");
        const std::string_view whole = log.substr(0, end == std::string_view::npos ? 0 : end + 1);
        for (chart::LineCursor lines(whole); !lines.atEnd();) {
            const std::string_view line = lines.next();
            if (line.size() >= block) continue;
            const std::size_t before = expected.size();
            if (!rows.append(expected, line)) continue;
            std::string_view stampField = line;
            chart::splitFields(line, &stampField, 1, false);
            FUZZ_CHECK(checkRow(std::string_view(expected).substr(before)) ==
                       parseWholeNumber(stampField).value_or(-1));
        }

        LogCsv csv(file, {}, fixedOffset, block);
        std::string got;
        std::string part;
        while (csv.next(part)) {
            FUZZ_CHECK(part.size() <= csv.mostHeld());
            got += part;
        }
        FUZZ_CHECK(got == expected);
    }
    return 0;
}
