#pragma once

// The real program, started the way a user starts it: a copy of the built
// executable in a folder of its own beside its settings file, on Qt's
// offscreen platform, from a current folder elsewhere. The end-to-end tests
// drive it only through what a user or the transmitter has: its files, its
// port, its output and the signals that ask it to close. CORVALIS_PROGRAM
// names the built program.

#include <fcntl.h>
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
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Poll.h"
#include "support/TempFolder.h"

namespace corvalis::test {

// Generous bounds for a loaded machine; the waits end as soon as the thing
// waited for happens.
inline constexpr std::chrono::milliseconds startBound = std::chrono::seconds(15);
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
    void SetUp() override {
        std::filesystem::copy_file(CORVALIS_PROGRAM, programFile());
        std::filesystem::permissions(programFile(), std::filesystem::perms::owner_all |
                                                        std::filesystem::perms::group_read |
                                                        std::filesystem::perms::group_exec |
                                                        std::filesystem::perms::others_read |
                                                        std::filesystem::perms::others_exec);
        // Qt wants a runtime folder only its user can enter.
        std::filesystem::create_directory(runtimeFolder());
        std::filesystem::permissions(runtimeFolder(), std::filesystem::perms::owner_all);
        std::filesystem::create_directory(homeFolder());
    }

    void TearDown() override {
        child_.kill();
        if (HasFailure()) std::cout << "Program output:\n" << readFile(outputFile()) << "\n";
    }

    [[nodiscard]] std::string inRoot(std::string_view name) const {
        return root_.path() + "/" + std::string(name);
    }
    [[nodiscard]] std::string programFile() const { return inRoot("corvalis"); }
    [[nodiscard]] std::string iniFile() const { return inRoot("corvalis.ini"); }
    [[nodiscard]] std::string configFolder() const { return inRoot("config"); }
    [[nodiscard]] std::string runtimeFolder() const { return inRoot("runtime"); }
    [[nodiscard]] std::string homeFolder() const { return inRoot("home"); }
    [[nodiscard]] std::string outputFile() const { return elsewhere_.path() + "/output.log"; }

    void writeIni(const std::string& text) const { root_.write("corvalis.ini", text); }
    [[nodiscard]] std::string savedIni() const { return readFile(iniFile()); }

    // changes: "NAME=value" entries that replace the entry of that name
    // (LANG=de_DE.UTF-8) or are added.
    void start(const std::vector<std::string>& changes = {}) {
        int output = ::open(outputFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(output, 0) << std::strerror(errno);
        std::vector<std::string> environment =
            programEnvironment(configFolder(), runtimeFolder(), homeFolder());
        for (const auto& change : changes) {
            const std::string name = change.substr(0, change.find('=') + 1);
            std::erase_if(environment, [&](const std::string& e) { return e.starts_with(name); });
            environment.push_back(change);
        }
        const bool started =
            child_.start(programFile(), environment, elsewhere_.path(), output, arguments_);
        ::close(output);
        ASSERT_TRUE(started) << std::strerror(errno);
    }

    // Start-up has reached the window's first step, which comes after the
    // close signals are taken over.
    ::testing::AssertionResult startedUp() {
        bool up = waitFor(
            [this] {
                return !child_.running() || (std::filesystem::is_directory(inRoot("Data")) &&
                                             std::filesystem::is_directory(inRoot("js")));
            },
            startBound);
        if (!child_.running()) return ::testing::AssertionFailure() << "the program ended early";
        if (!up) return ::testing::AssertionFailure() << "no Data and js folders after start-up";
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult listeningOn(std::uint16_t port) {
        bool up = waitFor([&] { return !child_.running() || accepting(port); }, startBound);
        if (!child_.running()) return ::testing::AssertionFailure() << "the program ended early";
        if (!up) return ::testing::AssertionFailure() << "nothing listens on port " << port;
        return ::testing::AssertionSuccess();
    }

    // Asks the program to close as the session does, and waits for its end.
    std::optional<int> closeWith(int signal) {
        child_.signal(signal);
        return child_.waitForExit(exitBound);
    }

    std::vector<std::string> arguments_;  // the program's command line after its name
    TempFolder root_;       // the program's own folder, and its config and runtime folders
    TempFolder elsewhere_;  // the current folder it is started from
    ChildProcess child_;
};

}  // namespace corvalis::test
