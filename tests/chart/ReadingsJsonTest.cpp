#include "chart/ReadingsJson.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TempFolder.h"

namespace corvalis {
namespace {

struct JsonCase {
    const char* name;
    std::string log;
    std::optional<std::int64_t> since;
    std::int64_t days;
    std::string json;
};

class ReadingsJsonTest : public ::testing::TestWithParam<JsonCase> {};

TEST_P(ReadingsJsonTest, GivesTheLinesAfterSinceWithinTheDays) {
    const JsonCase& c = GetParam();
    EXPECT_EQ(readingsJson(c.log, c.since, c.days), c.json);
}

const std::string threeDays =
    "1000;20.50;3.70;-67\r\n"
    "87400;21.00;3,65;-70\r\n"   // a day later, volts with a decimal comma
    "173800;-3.5;3.60;-71\r\n";  // two days after the first

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadingsJsonTest,
    ::testing::Values(
        JsonCase{"EmptyLog", "", std::nullopt, 1, "[]"},
        JsonCase{"WithinOneDayOfTheLast", threeDays, std::nullopt, 1, "[[173800000,-3.5,3.6,-71]]"},
        JsonCase{"WithinTwoDays", threeDays, std::nullopt, 2,
                 "[[87400000,21,3.65,-70],[173800000,-3.5,3.6,-71]]"},
        JsonCase{"AfterSince", threeDays, 87400000, 30, "[[173800000,-3.5,3.6,-71]]"},
        JsonCase{"SinceTheLast", threeDays, 173800000, 30, "[]"},
        JsonCase{"SinceBeforeAll", threeDays, -5, 30,
                 "[[1000000,20.5,3.7,-67],[87400000,21,3.65,-70],[173800000,-3.5,3.6,-71]]"},
        // No-number values, missing fields, a lone LF and a line with no
        // stamp (left out).
        JsonCase{"NoNumbersAreNull", "10;abc;;-6x\n11;1e999\nx;1;2;3\n12;" + std::string(400, '9'),
                 std::nullopt, 1,
                 "[[10000,null,null,null],[11000,null,null,null],"
                 "[12000,null,null,null]]"},
        JsonCase{"LastLineWithoutStamp", "10;1;2;3\r\nend\r\n", std::nullopt, 1, "[]"}),
    [](const ::testing::TestParamInfo<JsonCase>& test) { return std::string(test.param.name); });

TEST(ReadingsJsonFileTest, NoLogGivesAnEmptyList) {
    test::TempFolder folder;
    EXPECT_EQ(readingsJsonOfFile(folder.path() + "/HCDataFile.txt", std::nullopt, 1), "[]");
    folder.write("HCDataFile.txt", "5;1.5;3.7;-60\r\n");
    EXPECT_EQ(readingsJsonOfFile(folder.path() + "/HCDataFile.txt", 0, 1), "[[5000,1.5,3.7,-60]]");
}

// The live page reads the log while a reading may be appending to it.
TEST(ReadingsJsonFileTest, ALineNotYetEndedIsLeftForTheNextPoll) {
    test::TempFolder folder;
    const std::string log = folder.path() + "/HCDataFile.txt";
    folder.write("HCDataFile.txt", "5;1.5;3.7;-60\r\n6;2.5;3.");
    EXPECT_EQ(readingsJsonOfFile(log, std::nullopt, 1), "[[5000,1.5,3.7,-60]]");
    folder.write("HCDataFile.txt", "6;2.5;3.");
    EXPECT_EQ(readingsJsonOfFile(log, std::nullopt, 1), "[]");
}

// A title or ID as set may hold quotes, markup and control characters, and
// a settings file of the Windows program holds Windows-1252: each is one
// well-formed JSON string that no page reads as markup.
TEST(DevicesJsonTest, TextsAreEscapedAndReadAsTheSettingsAre) {
    DeviceSummary first{.key = "",
                        .id = "T\"1\\",
                        .title = "Caf\xE9 <b>&\t",
                        .lastReadingUnixSeconds = 1'700'000'000,
                        .temperature = -3.25F,
                        .volts = std::nullopt,
                        .signalDbm = -71,
                        .lockouts = {}};
    first.lockouts[Alert::LowTemp] = true;
    DeviceSummary freezer;
    freezer.key = "freezer-2";
    freezer.id = "FZ1";
    freezer.title = "K\xC3\xBChl";
    const DeviceSummary devices[] = {first, freezer};
    EXPECT_EQ(devicesJson(devices),
              "[{\"key\":\"\",\"id\":\"T\\\"1\\\\\",\"title\":\"Caf\xC3\xA9 "
              "\\u003cb\\u003e\\u0026\\u0009\","
              "\"last\":{\"time\":1700000000000,\"temperature\":-3.25,\"volts\":null,\"rssi\":-71},"
              "\"lockouts\":{\"battery\":false,\"highTemp\":false,\"lowTemp\":true,"
              "\"noReading\":false}},"
              "{\"key\":\"freezer-2\",\"id\":\"FZ1\",\"title\":\"K\xC3\xBChl\",\"last\":null,"
              "\"lockouts\":{\"battery\":false,\"highTemp\":false,\"lowTemp\":false,"
              "\"noReading\":false}}]");
    EXPECT_EQ(devicesJson({}), "[]");
}

}  // namespace
}  // namespace corvalis
