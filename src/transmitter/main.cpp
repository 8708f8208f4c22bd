/*
 * Turns the command line into options, then loops: the board makes a reading, readingTarget puts
 * it into a request target, and sendReading sends it and brings the reply to print. A command line
 * it cannot read ends with status 2, a failed send with status 1 at once, without another try.
 */
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "transmitter/Transmitter.h"

// A stand-in for the ESP8266/ESP32 board: sends a reading the way its sketch
// does, every so often, and prints each reply on a line.
int main(int argc, char* argv[]) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    for (const auto& argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            std::cout << corvalis::transmitterUsage();
            return 0;
        }
    }
    auto parsed = corvalis::parseTransmitterOptions(arguments);
    if (!parsed.options) {
        std::cerr << "corvalis-transmitter: " << parsed.error << "\n"
                  << corvalis::transmitterUsage();
        return 2;
    }
    const corvalis::TransmitterOptions& options = *parsed.options;
    corvalis::SimulatedBoard board(options);
    // Without a count the loop has no end of its own. The pause comes before every send but the
    // first, so a count of 3 waits twice and nothing is waited for after the last reply.
    for (long sent = 0; !options.count || sent < *options.count; ++sent) {
        if (sent > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(options.everySeconds));
        const std::string target = corvalis::readingTarget(options.id, board.next());
        std::string error;
        auto reply = corvalis::sendReading(options.host, options.port, target, error);
        if (!reply) {
            std::cerr << "corvalis-transmitter: " << error << "\n";
            return 1;
        }
        std::cout << *reply << std::endl;
    }
    return 0;
}
