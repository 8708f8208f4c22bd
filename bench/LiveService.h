#pragma once

// The real program as the live page's benchmarks run it: installed in a
// folder of its own with a long log, started as a service with the live page
// on, listening on 127.0.0.1; stopped when this goes.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "BenchLog.h"
#include "core/FileNames.h"
#include "support/ProgramLauncher.h"
#include "support/RawClient.h"
#include "support/TempFolder.h"

namespace corvalis::bench {

class LiveService {
public:
    // lines readings a minute apart from firstStamp on; the chart keeps days.
    LiveService(std::int64_t lines, std::int64_t firstStamp, std::int64_t days)
        : program_(root_.path(), root_.path()),
          logFile_(inFolder(root_.path(), fileNames::dataLog)),
          port_(test::freePort()) {
        program_.makeFolders();
        program_.install(CORVALIS_PROGRAM);
        std::filesystem::create_directory(root_.path() + "/Data");
        writeLog(logFile_, lines, firstStamp);
        std::ofstream(program_.programFile() + std::string(fileNames::settingsSuffix))
            << "[ESP8266]\r\nPort=" << port_
            << "\r\nUseThisIP=1\r\nIP=127.0.0.1\r\nID=T1\r\nDays=" << days
            << "\r\n[Extras]\r\nLivePage=1\r\n";
        const std::string output = elsewhere_.path() + "/output.log";
        if (const std::string failure =
                program_.start({}, elsewhere_.path(), output, {"--service"});
            !failure.empty())
            throw std::runtime_error(failure);
        if (program_.waitUntilListening(port_, std::chrono::seconds(60)) !=
            test::ProgramLauncher::Wait::ready)
            throw std::runtime_error("the program does not listen:\n" + test::readFile(output));
    }

    [[nodiscard]] std::uint16_t port() const { return port_; }
    // Asks the program to close as the system does; false when it has not
    // ended within 15 s.
    bool close() {
        return static_cast<bool>(program_.closeWith(SIGTERM, std::chrono::seconds(15)));
    }
    [[nodiscard]] const std::string& logFile() const { return logFile_; }

private:
    test::TempFolder root_;
    test::TempFolder elsewhere_;
    test::ProgramLauncher program_;
    std::string logFile_;
    std::uint16_t port_;
};

}  // namespace corvalis::bench
