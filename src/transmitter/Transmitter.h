#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace corvalis {

// What the simulated board is told on its command line.
struct TransmitterOptions {
    std::string host;
    int port = 0;
    std::string id = "T1";
    std::optional<long> count;  // none: until stopped
    double everySeconds = 60;
    // The interval field the readings carry, in whole minutes; none: the
    // one everySeconds gives.
    std::optional<int> intervalMinutes;
    double startTemp = 21.0;
    int batteryMillivolts = 4100;
    std::uint32_t seed = 1;
};

// Reads the command line; the message for the user when it cannot.
struct ParsedOptions {
    std::optional<TransmitterOptions> options;
    std::string error;
};
[[nodiscard]] ParsedOptions parseTransmitterOptions(const std::vector<std::string>& arguments);

[[nodiscard]] const char* transmitterUsage();

// One reading as the board's sketch sends it.
struct SimulatedReading {
    std::string temperature;  // degrees, one decimal
    int millivolts = 0;
    int rssi = 0;
    int intervalMinutes = 1;
};

// A board in a room: the temperature wanders slowly, the battery discharges
// a little with every reading, and the signal strength varies. The same seed
// gives the same readings.
class SimulatedBoard {
public:
    explicit SimulatedBoard(const TransmitterOptions& options);
    [[nodiscard]] SimulatedReading next();

private:
    std::mt19937 random_;
    double temperature_;
    double millivolts_;
    int intervalMinutes_;
};

// The request target of a reading: "/?id=...&leftaxis=...".
[[nodiscard]] std::string readingTarget(const std::string& id, const SimulatedReading& reading);

// Sends one GET and gives "STATUS BODY" of the reply, or nothing when the
// program cannot be reached; error then says why.
[[nodiscard]] std::optional<std::string> sendReading(const std::string& host, int port,
                                                     const std::string& target, std::string& error);

}  // namespace corvalis
