/*
 * Checks three steps in turn: command-line arguments become options, options drive a simulated
 * board, and a board's reading becomes the target of an HTTP request. The parser tests compare
 * exact error texts, so rewording a message means changing the table here too. The board tests
 * fill in the options directly and step the board with next(), so they don't depend on the parser.
 * No state is shared between tests.
 */
#include "transmitter/Transmitter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvalis::test {
namespace {

TEST(TransmitterOptions, CommandLinesAreReadOrRefusedWithAReason) {
    struct Case {
        std::vector<std::string> arguments;
        const char* error;  // empty when the line is good
    };
    // Order matters: the checks after the loop pick cases 0 and 1 by index, so new cases belong at
    // the end. Ports 0 and 70000 lie on either side of the valid 1 to 65535.
    const Case cases[] = {
        {{"127.0.0.1:8080"}, ""},
        {{"--id", "Shed 2", "--count", "5", "--every", "0.5", "--interval", "15", "--start-temp",
          "-3.5", "--battery-mv", "3700", "--seed", "9", "localhost:80"},
         ""},
        {{}, "HOST:PORT is missing"},
        {{"127.0.0.1"}, "'127.0.0.1' is not HOST:PORT"},
        {{"127.0.0.1:0"}, "'127.0.0.1:0' is not HOST:PORT"},
        {{"127.0.0.1:70000"}, "'127.0.0.1:70000' is not HOST:PORT"},
        {{"a:1", "b:2"}, "more than one HOST:PORT"},
        {{"--count", "-1", "a:1"}, "'-1' is no value for --count"},
        {{"--every", "soon", "a:1"}, "'soon' is no value for --every"},
        {{"--interval", "1.5", "a:1"}, "'1.5' is no value for --interval"},
        {{"--interval", "-5", "a:1"}, "'-5' is no value for --interval"},
        {{"--battery-mv", "0", "a:1"}, "'0' is no value for --battery-mv"},
        {{"a:1", "--seed"}, "--seed needs a value"},
        {{"--colour", "red", "a:1"}, "unknown option --colour"},
    };
    for (const auto& c : cases) {
        // back() on an empty vector is undefined, so the case without arguments gets a label of
        // its own.
        SCOPED_TRACE(c.arguments.empty() ? "(nothing)" : c.arguments.back());
        const ParsedOptions parsed = parseTransmitterOptions(c.arguments);
        EXPECT_EQ(parsed.error, c.error);
        // Exactly one of the two outcomes holds: options without an error, or an error without
        // options.
        EXPECT_EQ(parsed.options.has_value(), std::string(c.error).empty());
    }
    const auto full = parseTransmitterOptions(cases[1].arguments).options;
    ASSERT_TRUE(full);
    EXPECT_EQ(full->host, "localhost");
    EXPECT_EQ(full->port, 80);
    EXPECT_EQ(full->id, "Shed 2");
    EXPECT_EQ(full->count, 5);
    EXPECT_EQ(full->everySeconds, 0.5);
    EXPECT_EQ(full->intervalMinutes, 15);
    EXPECT_EQ(full->batteryMillivolts, 3700);
    // Without --count the field stays empty, which is distinct from a count of 0.
    EXPECT_FALSE(parseTransmitterOptions(cases[0].arguments).options->count);
}

TEST(SimulatedBoard, TheSameSeedGivesTheSameReadingsAndTheBatteryRunsDown) {
    TransmitterOptions options;
    options.seed = 3;
    options.startTemp = 20.0;
    options.batteryMillivolts = 4000;
    options.everySeconds = 300;
    SimulatedBoard a(options), b(options);
    // One above the starting 4000, so the first reading passes the no-rise check even at full
    // charge.
    int lastMillivolts = 4001;
    for (int i = 0; i < 200; ++i) {
        const SimulatedReading r = a.next();
        const SimulatedReading again = b.next();
        EXPECT_EQ(r.temperature, again.temperature);
        EXPECT_EQ(r.rssi, again.rssi);
        EXPECT_LE(r.millivolts, lastMillivolts);
        EXPECT_GE(r.rssi, -78);
        EXPECT_LE(r.rssi, -55);
        // 300 seconds are 5 whole minutes.
        EXPECT_EQ(r.intervalMinutes, 5);
        lastMillivolts = r.millivolts;
    }
    // The loop also accepts a constant voltage; this demands a real drop over the 200 readings.
    EXPECT_LT(lastMillivolts, 4000);
    // A fresh board's first reading is the start temperature itself, with one decimal.
    EXPECT_EQ(SimulatedBoard(options).next().temperature, "20.0");
}

// The interval field counts whole minutes, as the board's does: readings
// seconds apart say one minute unless told otherwise.
TEST(SimulatedBoard, TheIntervalIsWholeMinutesFromEveryOrAsGiven) {
    struct Case {
        double everySeconds;
        std::optional<int> intervalMinutes;
        int sent;
    };
    // 150 s is 2.5 minutes and goes out as 3; 5 s would round to 0 but is raised to 1. A given
    // interval wins over the derived one, even 0.
    const Case cases[] = {{5, std::nullopt, 1},
                          {60, std::nullopt, 1},
                          {150, std::nullopt, 3},
                          {600, std::nullopt, 10},
                          {5, 5, 5},
                          {600, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.everySeconds);
        TransmitterOptions options;
        options.everySeconds = c.everySeconds;
        options.intervalMinutes = c.intervalMinutes;
        const SimulatedReading reading = SimulatedBoard(options).next();
        EXPECT_EQ(reading.intervalMinutes, c.sent);
        // The suffix match also pins interval as the last key.
        EXPECT_TRUE(readingTarget("T1", reading).ends_with("&interval=" + std::to_string(c.sent)));
    }
}

TEST(SimulatedBoard, TheRequestCarriesTheSketchsKeysEscaped) {
    SimulatedReading reading{"21.5", 3950, -67, 5};
    EXPECT_EQ(readingTarget("T1", reading),
              "/?id=T1&leftaxis=21.5&rightaxis=3950&rssi=-67&interval=5");
    // 17 characters reach just past the escaped id: the space becomes %20, and & becomes %26 so
    // that it can't start a new key.
    EXPECT_EQ(readingTarget("Shed 2&x", reading).substr(0, 17), "/?id=Shed%202%26x");
}

}  // namespace
}  // namespace corvalis::test
