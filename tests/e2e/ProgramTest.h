#pragma once

// The real program with prepared settings, for the tests of ProgramTest.cpp
// and KilledProgramTest.cpp: the keys it saves, a user's hand-written lines
// and a start on a free port (support/ProgramFixture.h starts the program).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Poll.h"
#include "support/ProgramFixture.h"
#include "support/RawClient.h"
#include "support/SmtpTestServer.h"
#include "support/TempFolder.h"
#include "transmitter/Transmitter.h"

namespace corvalis::test {

// Every key the program writes, as they stand in a file it wrote from
// nothing: by section, each section's keys in the order they are saved.
struct SavedKey {
    std::string_view section;
    std::string_view key;
};

inline constexpr std::array<SavedKey, 29> savedKeys{{
    {"ESP8266", "Port"},           {"ESP8266", "Auto"},       {"ESP8266", "IP"},
    {"ESP8266", "UseThisIP"},      {"ESP8266", "ID"},         {"ESP8266", "ChartTitle"},
    {"ESP8266", "Notify"},         {"ESP8266", "Volts"},      {"ESP8266", "cbHighTemp"},
    {"ESP8266", "HighTemp"},       {"ESP8266", "cbLowTemp"},  {"ESP8266", "LowTemp"},
    {"ESP8266", "MaxTemp"},        {"ESP8266", "MinTemp"},    {"ESP8266", "Days"},
    {"ESP8266", "Interval"},       {"ESP8266", "ResetVolts"}, {"ESP8266", "ResetHighTemp"},
    {"ESP8266", "ResetLowTemp"},   {"ESP8266", "Server"},     {"ESP8266", "Username"},
    {"ESP8266", "Password"},       {"ESP8266", "To"},         {"ESP8266", "From"},
    {"ESP8266", "TrimDays"},       {"ESP8266", "TrimData"},   {"ESP8266", "Minimize"},
    {"ESP8266", "StartMinimized"}, {"DataFile", "TrimTime"},
}};

// Lines a user wrote by hand, which the program must leave as they are: a
// comment with Latin-1 letters, a tab and a trailing blank, and a key of
// its own with blanks around its '='.
inline const std::string handComment =
    "; Shed sensor, set up by h\xE9"
    "l\xE8ne\t \n";
inline const std::string handKey = "Legacy key = kept  as is \n";

// Settings that start the server on port, on the loopback address only.
inline std::string preparedIni(std::uint16_t port) {
    return handComment + "[ESP8266]\r\n" + "Port=" + std::to_string(port) +
           "\r\n"
           "Auto=1\r\n"
           "UseThisIP=1\r\n"
           "IP=127.0.0.1\r\n"
           "ID=T1\r\n" +
           handKey +
           "ChartTitle=Garden shed\r\n"
           "Days=3\r\n";
}

class ProgramTest : public ProgramFixture {
protected:
    // Starts the program with the prepared settings on a free port and waits
    // until it listens there.
    void startListening(std::uint16_t& port) { startOnFreePort(port, preparedIni); }
};

}  // namespace corvalis::test
