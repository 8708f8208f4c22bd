#pragma once

// The real program, started the way a user starts it: a copy of the built
// executable in a folder of its own beside its settings file, on Qt's
// offscreen platform, from a current folder elsewhere. The end-to-end tests
// drive it only through what a user or the transmitter has: its files, its
// port, its output and the signals that ask it to close. ProgramLauncher
// starts it; this fixture adds the test's folders, its waits as assertions
// and the program's output on a failure. CORVALIS_PROGRAM names the built
// program.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Poll.h"
#include "support/ProgramLauncher.h"
#include "support/TempFolder.h"

namespace corvalis::test {

// Generous bounds for a loaded machine; the waits end as soon as the thing
// waited for happens.
inline constexpr std::chrono::milliseconds startBound = std::chrono::seconds(20);
inline constexpr std::chrono::milliseconds exitBound = std::chrono::seconds(15);

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// The text after "key=" in the section, exactly as written.
inline std::optional<std::string> iniValue(const std::string& text, std::string_view section,
                                           std::string_view key) {
    const std::string header = "[" + std::string(section) + "]";
    const std::string prefix = std::string(key) + "=";
    bool inSection = false;
    for (const auto& line : linesOf(text)) {
        if (line.starts_with('['))
            inSection = line == header;
        else if (inSection && line.starts_with(prefix))
            return line.substr(prefix.size());
    }
    return std::nullopt;
}

class ProgramFixture : public ::testing::Test {
protected:
    // The program in the root folder, installed before each test.
    ProgramFixture() = default;
    // The program in a folder of that name in the root folder, installed only
    // when the test calls install(), so that a disk can be mounted there first.
    explicit ProgramFixture(const std::string& programSubfolder)
        : launcher_(root_.path() + "/" + programSubfolder, root_.path()), installAtSetUp_(false) {}

    void SetUp() override {
        launcher_.makeFolders();
        if (installAtSetUp_) install();
    }

    void TearDown() override {
        child_.kill();
        if (HasFailure()) std::cout << "Program output:\n" << output() << "\n";
    }

    void install() const { launcher_.install(CORVALIS_PROGRAM); }

    [[nodiscard]] std::string inRoot(std::string_view name) const {
        return root_.path() + "/" + std::string(name);
    }
    [[nodiscard]] std::string inProgram(std::string_view name) const {
        return launcher_.programFolder() + "/" + std::string(name);
    }
    [[nodiscard]] std::string programFile() const { return launcher_.programFile(); }
    [[nodiscard]] std::string iniFile() const { return inProgram("corvalis.ini"); }
    [[nodiscard]] std::string configFolder() const { return launcher_.configFolder(); }
    [[nodiscard]] std::string runtimeFolder() const { return launcher_.runtimeFolder(); }
    [[nodiscard]] std::string homeFolder() const { return launcher_.homeFolder(); }
    [[nodiscard]] std::string outputFile() const { return elsewhere_.path() + "/output.log"; }
    [[nodiscard]] std::string output() const { return readFile(outputFile()); }

    void writeIni(const std::string& text) const { write("corvalis.ini", text); }
    [[nodiscard]] std::string savedIni() const { return readFile(iniFile()); }
    // A file in the program's folder, with the folders it stands in.
    void write(const std::string& name, const std::string& bytes) const {
        std::filesystem::create_directories(std::filesystem::path(inProgram(name)).parent_path());
        std::ofstream(inProgram(name), std::ios::binary) << bytes;
    }

    // changes: "NAME=value" entries that replace the entry of that name
    // (LANG=de_DE.UTF-8) or are added.
    void start(const std::vector<std::string>& changes = {}) {
        const std::string failure =
            launcher_.start(changes, elsewhere_.path(), outputFile(), arguments_);
        ASSERT_TRUE(failure.empty()) << failure;
    }

    // Starts the program with the settings made for a free port, and waits
    // until it listens there.
    void startOnFreePort(std::uint16_t& port,
                         const std::function<std::string(std::uint16_t)>& settings,
                         const std::vector<std::string>& changes = {}) {
        port = freePort();
        ASSERT_NE(port, 0);
        writeIni(settings(port));
        ASSERT_NO_FATAL_FAILURE(start(changes));
        ASSERT_TRUE(listeningOn(port));
    }

    // Start-up has reached the window's first step, which comes after the
    // close signals are taken over.
    ::testing::AssertionResult startedUp() {
        return described(launcher_.waitUntil(
                             [this] {
                                 return std::filesystem::is_directory(inProgram("Data")) &&
                                        std::filesystem::is_directory(inProgram("js"));
                             },
                             startBound),
                         "no Data and js folders after start-up");
    }

    ::testing::AssertionResult listeningOn(std::uint16_t port,
                                           std::chrono::milliseconds bound = startBound) {
        return described(launcher_.waitUntilListening(port, bound),
                         "nothing listens on port " + std::to_string(port));
    }

    // The program's output holds text, once it has come.
    ::testing::AssertionResult said(const std::string& text,
                                    std::chrono::milliseconds bound = startBound) {
        if (waitFor([&] { return output().find(text) != std::string::npos; }, bound))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the program never said \"" << text << "\" in:\n"
                                             << output();
    }

    // Asks the program to close as the session does, and waits for its end.
    std::optional<int> closeWith(int signal, std::chrono::milliseconds bound = exitBound) {
        return launcher_.closeWith(signal, bound);
    }

    std::vector<std::string> arguments_;  // the program's command line after its name
    TempFolder root_;       // the program's own folder, and its config and runtime folders
    TempFolder elsewhere_;  // the current folder it is started from
    ProgramLauncher launcher_{root_.path(), root_.path()};
    ChildProcess& child_ = launcher_.process();

private:
    static ::testing::AssertionResult described(ProgramLauncher::Wait wait,
                                                const std::string& notReady) {
        switch (wait) {
            case ProgramLauncher::Wait::ready:
                return ::testing::AssertionSuccess();
            case ProgramLauncher::Wait::ended:
                return ::testing::AssertionFailure() << "the program ended early";
            case ProgramLauncher::Wait::timedOut:
                break;
        }
        return ::testing::AssertionFailure() << notReady;
    }

    bool installAtSetUp_ = true;
};

}  // namespace corvalis::test
