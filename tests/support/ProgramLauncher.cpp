/*
 * Sets up folders for a program, copies the built executable into one of them, runs it with an
 * environment of its own and waits on it. makeFolders has to come before install, which copies
 * into the folder made there, and install before start, which runs that copy. The waits and
 * closeWith then act on the one process_ that start launched.
 */
#include "support/ProgramLauncher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "support/Poll.h"

namespace corvalis::test {

namespace fs = std::filesystem;

ProgramLauncher::ProgramLauncher(std::string programFolder, std::string sessionFolder)
    : programFolder_(std::move(programFolder)), sessionFolder_(std::move(sessionFolder)) {}

void ProgramLauncher::makeFolders() const {
    fs::create_directories(programFolder_);
    // Qt wants a runtime folder only its user can enter.
    fs::create_directories(runtimeFolder());
    fs::permissions(runtimeFolder(), fs::perms::owner_all);
    fs::create_directories(homeFolder());
}

void ProgramLauncher::install(const std::string& builtProgram) const {
    // copy_file without options does not overwrite, so a second install into the same folder
    // throws.
    fs::copy_file(builtProgram, programFile());
    fs::permissions(programFile(), fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
}

std::vector<std::string> ProgramLauncher::environment(
    const std::vector<std::string>& changes) const {
    std::vector<std::string> entries =
        programEnvironment(configFolder(), runtimeFolder(), homeFolder());
    for (const auto& change : changes) {
        // The name keeps its '=': "LANG=de_DE.UTF-8" gives "LANG=", which leaves an entry such as
        // "LANGUAGE=en" alone. Each change must therefore hold a '='; an empty name would match
        // all entries.
        const std::string name = change.substr(0, change.find('=') + 1);
        std::erase_if(entries, [&](const std::string& e) { return e.starts_with(name); });
        entries.push_back(change);
    }
    return entries;
}

std::string ProgramLauncher::start(const std::vector<std::string>& changes,
                                   const std::string& currentFolder, const std::string& outputFile,
                                   const std::vector<std::string>& arguments) {
    const int output = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (output < 0) return "cannot create " + outputFile + ": " + std::strerror(errno);
    const bool started =
        process_.start(programFile(), environment(changes), currentFolder, output, arguments);
    // errno is kept before close, which may overwrite it.
    const int error = errno;
    ::close(output);
    if (!started) return "cannot start " + programFile() + ": " + std::strerror(error);
    return {};
}

ProgramLauncher::Wait ProgramLauncher::waitUntil(const std::function<bool()>& ready,
                                                 std::chrono::milliseconds bound) {
    // The program's end also stops the wait, so a crash at startup does not use up the whole
    // bound.
    const bool done = waitFor([&] { return !process_.running() || ready(); }, bound);
    // Asked again before done is looked at: a program that has ended counts as ended even if
    // ready() held just before.
    if (!process_.running()) return Wait::ended;
    return done ? Wait::ready : Wait::timedOut;
}

ProgramLauncher::Wait ProgramLauncher::waitUntilListening(std::uint16_t port,
                                                          std::chrono::milliseconds bound) {
    return waitUntil([port] { return accepting(port); }, bound);
}

std::optional<int> ProgramLauncher::closeWith(int signal, std::chrono::milliseconds bound) {
    process_.signal(signal);
    return process_.waitForExit(bound);
}

}  // namespace corvalis::test
