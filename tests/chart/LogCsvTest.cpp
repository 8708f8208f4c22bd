#include "chart/LogCsv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TempFolder.h"
#include "support/ZoneScope.h"

namespace corvalis {
namespace {

using test::ZoneScope;

// Every part of a log's CSV, one after the other.
std::vector<std::string> partsOf(LogCsv& csv) {
    std::vector<std::string> parts;
    std::string part;
    while (csv.next(part))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += part;
    return out;
}

CsvRows::UtcOffset fixedOffset(std::int64_t seconds) {
    return [seconds](std::int64_t) { return LocalOffsets{seconds, seconds}; };
}

struct RowCase {
    const char* name;
    std::string line;
    std::optional<std::string> row;  // none: the line gives no row
};

class CsvRowsTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(CsvRowsTest, TurnsALogLineIntoARow) {
    CsvRows rows({}, fixedOffset(3600));
    std::string out = "before;";
    const bool given = rows.append(out, GetParam().line);
    EXPECT_EQ(given, GetParam().row.has_value());
    EXPECT_EQ(out, "before;" + GetParam().row.value_or(""));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CsvRowsTest,
    ::testing::Values(
        RowCase{"AsTheProgramWritesIt", "1798675199;20.50;3.70;-67",
                "2026-12-30T23:59:59+01:00,20.50,3.70,-67\r\n"},
        RowCase{"DecimalComma", "0;-3,5;3,70;-60", "1970-01-01T00:00:00+01:00,-3.5,3.70,-60\r\n"},
        RowCase{"NoNumbers", "86399;abc;1e5;--5", "1970-01-01T23:59:59+01:00,,,\r\n"},
        RowCase{"TooLargeForADouble", "60;" + std::string(400, '9') + ";1;2",
                "1970-01-01T00:01:00+01:00,,1,2\r\n"},
        RowCase{"FieldsMissing", "3600;21", "1970-01-01T01:00:00+01:00,21,,\r\n"},
        RowCase{"MoreFieldsThanFour", "3600;1;2;3;4", "1970-01-01T01:00:00+01:00,1,2,3\r\n"},
        RowCase{"QuotedSemicolon", "3600;'a;b';2;3", "1970-01-01T01:00:00+01:00,,2,3\r\n"},
        RowCase{"BeforeNineteenSeventy", "-1;1;2;3", "1969-12-31T23:59:59+01:00,1,2,3\r\n"},
        RowCase{"YearZero", "-62167219200;1;2;3", "0000-01-01T00:00:00+01:00,1,2,3\r\n"},
        RowCase{"YearTenThousand", "253402300800;1;2;3", std::nullopt},
        RowCase{"StampNoWholeNumber", "12.5;1;2;3", std::nullopt},
        RowCase{"StampWord", "garbage;1;2;3", std::nullopt}, RowCase{"Empty", "", std::nullopt}),
    [](const ::testing::TestParamInfo<RowCase>& test) { return std::string(test.param.name); });

// The offset as the zone gives it, west of UTC and by the half hour too; in
// an hour the offset changes in, each row has its own.
TEST(CsvRowsOffsetTest, EachRowHasTheOffsetOfItsMoment) {
    std::string out;
    CsvRows newfoundland({}, fixedOffset(-12600));
    newfoundland.append(out, "0;1;2;3");
    EXPECT_EQ(out, "1970-01-01T00:00:00-03:30,1,2,3\r\n");

    // From 02:30 on, two hours ahead.
    const auto changing = [](std::int64_t local) {
        const std::int64_t offset = local % 3600 >= 1800 ? 7200 : 3600;
        return LocalOffsets{offset, offset};
    };
    CsvRows rows({}, changing);
    out.clear();
    for (const char* line : {"7200;1;2;3", "9000;1;2;3", "10799;1;2;3"}) rows.append(out, line);
    EXPECT_EQ(out,
              "1970-01-01T02:00:00+01:00,1,2,3\r\n"
              "1970-01-01T02:30:00+02:00,1,2,3\r\n"
              "1970-01-01T02:59:59+02:00,1,2,3\r\n");
}

// Berlin's zone, from TZ: winter, summer, the hour skipped in spring and the
// hour that comes twice in autumn.
TEST(UtcOffsetTest, AreTheLocalZonesAtTheMomentsThatShowATime) {
    const ZoneScope berlin("Europe/Berlin");
    const struct {
        const char* name;
        std::int64_t local;
        LocalOffsets offsets;
    } cases[] = {
        {"2026-12-30 23:59:59", 1798675199, {3600, 3600}},
        {"2027-07-01 09:15", 1814433300, {7200, 7200}},
        {"2027-03-28 01:59:59, before the change", 1806199199, {3600, 3600}},
        {"2027-03-28 02:30, skipped", 1806201000, {3600, 3600}},
        {"2027-03-28 03:00, after it", 1806202800, {7200, 7200}},
        {"2027-10-31 01:59:59, before the change", 1824947999, {7200, 7200}},
        {"2027-10-31 02:00, twice", 1824948000, {7200, 3600}},
        {"2027-10-31 02:59:59, twice", 1824951599, {7200, 3600}},
        {"2027-10-31 03:00, after it", 1824951600, {3600, 3600}},
    };
    for (const auto& c : cases) {
        const LocalOffsets offsets = utcOffsetsAtLocal(c.local);
        EXPECT_EQ(offsets.first, c.offsets.first) << c.name;
        EXPECT_EQ(offsets.last, c.offsets.last) << c.name;
    }
}

// Across the end of summer time the log's stamps go back an hour: the rows
// before that are the hour's first time round, those after it its second.
TEST(CsvRowsOffsetTest, TheHourThatComesTwiceIsTakenInTheLogsOrder) {
    const ZoneScope berlin("Europe/Berlin");
    CsvRows rows({});
    std::string out;
    for (const char* line : {"1824946200;1;2;3", "1824948000;1;2;3", "1824951599;1;2;3",
                             "1824948000;1;2;3", "1824949800;1;2;3", "1824951600;1;2;3"})
        rows.append(out, line);
    EXPECT_EQ(out,
              "2027-10-31T01:30:00+02:00,1,2,3\r\n"
              "2027-10-31T02:00:00+02:00,1,2,3\r\n"
              "2027-10-31T02:59:59+02:00,1,2,3\r\n"
              "2027-10-31T02:00:00+01:00,1,2,3\r\n"
              "2027-10-31T02:30:00+01:00,1,2,3\r\n"
              "2027-10-31T03:00:00+01:00,1,2,3\r\n");
}

// Lines of every length, with CR LF, LF and lone CR ends, read in blocks of
// every size around theirs: whatever falls on a block's edge (a CR LF
// split between two blocks among them), the parts make the rows of the
// whole log read at once, the line not yet ended left out, and no part holds
// more than the bound says.
TEST(LogCsvTest, BlocksOfAnySizeGiveTheRowsOfTheWholeLog) {
    test::TempFolder folder;
    std::mt19937 pick(7);
    const char* const ends[] = {"\r\n", "\n", "\r"};
    std::string log;
    for (int k = 0; k < 400; ++k)
        log += std::to_string(1798675200 + 60 * k) + ";" + std::to_string(k % 30) + ".5;3,7;-" +
               std::to_string(k % 90) + ";" + std::string(pick() % 20, 'x') + ends[pick() % 3];
    log += "1798700000;1;2;3";  // not yet ended
    const std::string file = folder.write("HCDataFile.txt", log);

    std::string expected(LogCsv::header);
    CsvRows rows({}, fixedOffset(3600));
    const std::string whole = log.substr(0, log.find_last_of("\r\n") + 1);
    for (std::size_t start = 0; start < whole.size();) {
        std::size_t end = whole.find_first_of("\r\n", start);
        rows.append(expected, std::string_view(whole).substr(start, end - start));
        end += whole.compare(end, 2, "\r\n") == 0 ? 2u : 1u;
        start = end;
    }
    for (std::size_t block = 48; block < 160; ++block) {
        LogCsv csv(file, {}, fixedOffset(3600), block);
        const std::vector<std::string> parts = partsOf(csv);
        EXPECT_EQ(joined(parts), expected) << "blocks of " << block;
        for (const auto& part : parts) EXPECT_LE(part.size(), csv.mostHeld()) << block;
    }
}

// A line longer than a block is no line of the log: it is left out, and the
// lines around it are not.
TEST(LogCsvTest, ALineLongerThanABlockIsLeftOut) {
    test::TempFolder folder;
    const std::string file = folder.write(
        "HCDataFile.txt", "0;1;2;3\r\n60;" + std::string(300, '5') + ";2;3\r\n120;4;5;6\r\n");
    LogCsv csv(file, {}, fixedOffset(0), 64);
    EXPECT_EQ(joined(partsOf(csv)), std::string(LogCsv::header) +
                                        "1970-01-01T00:00:00+00:00,1,2,3\r\n"
                                        "1970-01-01T00:02:00+00:00,4,5,6\r\n");
}

// Whole days, both included, counted on the log's own clock.
TEST(LogCsvTest, GivesTheDaysAskedFor) {
    test::TempFolder folder;
    const std::string file = folder.write("HCDataFile.txt",
                                          "86399;1;1;1\r\n86400;2;2;2\r\n172799;3;3;3\r\n"
                                          "172800;4;4;4\r\n");
    const struct {
        DayRange days;
        std::string temperatures;
    } cases[] = {
        {{}, "1234"}, {{1, std::nullopt}, "234"}, {{std::nullopt, 1}, "123"}, {{1, 1}, "23"},
        {{3, 4}, ""},
    };
    for (const auto& c : cases) {
        LogCsv csv(file, c.days, fixedOffset(0));
        std::string temperatures;
        const std::string text = joined(partsOf(csv));
        for (std::size_t at = text.find("+00:00,"); at != std::string::npos;
             at = text.find("+00:00,", at + 1))
            temperatures += text[at + 7];
        EXPECT_EQ(temperatures, c.temperatures)
            << c.days.from.value_or(-1) << " to " << c.days.to.value_or(-1);
    }
}

// The server's one thread makes the parts between its other work, so a
// part reads no more than one block, even where the days asked for leave
// out everything it read: a day at the end of a long log comes after many
// parts, most of them empty.
TEST(LogCsvTest, APartReadsNoMoreThanOneBlock) {
    test::TempFolder folder;
    std::string log;
    for (int k = 0; k < 2000; ++k) log += std::to_string(60 * k) + ";1;2;3\r\n";
    log += "172800;4;5;6\r\n";
    const std::string file = folder.write("HCDataFile.txt", log);
    constexpr std::size_t block = 256;
    LogCsv csv(file, {2, 2}, fixedOffset(0), block);
    std::size_t parts = 0;
    std::string text;
    std::string part;
    while (csv.next(part)) {
        ++parts;
        text += part;
    }
    EXPECT_EQ(text, std::string(LogCsv::header) + "1970-01-03T00:00:00+00:00,4,5,6\r\n");
    EXPECT_GE(parts, log.size() / block);
}

TEST(LogCsvTest, NoLogIsTheHeaderAloneAndAFolderIsAFailure) {
    test::TempFolder folder;
    LogCsv none(folder.path() + "/HCDataFile.txt", {});
    EXPECT_EQ(joined(partsOf(none)), LogCsv::header);
    EXPECT_THROW(LogCsv(folder.path(), {}), std::runtime_error);
}

}  // namespace
}  // namespace corvalis
