#pragma once

// The one way the tests and the bench start the real program as a user
// starts it: a copy of the built executable in a folder of its own, its
// settings file beside it; folders of its own for its user's key, runtime
// files and home; an environment made from nothing; its output in a file;
// a current folder elsewhere. Its process is always reaped (ChildProcess).
// What a caller adds is its own: the X display of the desktop tests, the
// timings of the bench.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace corvalis::test {

class ProgramLauncher {
public:
    // The program goes into programFolder; its config, runtime and home
    // folders are made in sessionFolder. The two may be the same.
    ProgramLauncher(std::string programFolder, std::string sessionFolder);

    [[nodiscard]] const std::string& programFolder() const { return programFolder_; }
    [[nodiscard]] std::string programFile() const { return programFolder_ + "/corvalis"; }
    [[nodiscard]] std::string configFolder() const { return sessionFolder_ + "/config"; }
    [[nodiscard]] std::string runtimeFolder() const { return sessionFolder_ + "/runtime"; }
    [[nodiscard]] std::string homeFolder() const { return sessionFolder_ + "/home"; }

    // Makes the program's folder and the runtime and home folders. The config
    // folder is left to the program, which makes it for its key.
    void makeFolders() const;
    // Copies builtProgram into the program's folder; throws when it cannot.
    void install(const std::string& builtProgram) const;

    // The environment the program gets: programEnvironment, with each
    // "NAME=value" of changes replacing the entry of that name
    // (LANG=de_DE.UTF-8) or added.
    [[nodiscard]] std::vector<std::string> environment(
        const std::vector<std::string>& changes = {}) const;

    // Starts the installed program with arguments from currentFolder, its
    // standard output and error going to outputFile. Empty when it started,
    // else what failed.
    [[nodiscard]] std::string start(const std::vector<std::string>& changes,
                                    const std::string& currentFolder, const std::string& outputFile,
                                    const std::vector<std::string>& arguments = {});

    enum class Wait { ready, ended, timedOut };
    // Waits until ready() holds while the program runs.
    [[nodiscard]] Wait waitUntil(const std::function<bool()>& ready,
                                 std::chrono::milliseconds bound);
    // Waits until something accepts connections on port on 127.0.0.1.
    [[nodiscard]] Wait waitUntilListening(std::uint16_t port, std::chrono::milliseconds bound);

    // Asks the program to close as the session does, and waits for its end:
    // the wait status, or nothing when it still runs after bound.
    std::optional<int> closeWith(int signal, std::chrono::milliseconds bound);

    [[nodiscard]] ChildProcess& process() { return process_; }

private:
    std::string programFolder_;
    std::string sessionFolder_;
    ChildProcess process_;
};

}  // namespace corvalis::test
