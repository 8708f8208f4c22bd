#pragma once

// The real program, started as a user starts it: a copy of the built
// executable (CORVALIS_PROGRAM) in a folder of its own beside its settings
// file, on Qt's offscreen platform, from a current folder elsewhere.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

#include "support/Poll.h"
#include "support/RawClient.h"
#include "support/TempFolder.h"

namespace corvalis::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous bounds for a loaded machine; the waits end as soon as the thing
// waited for happens.
inline constexpr std::chrono::milliseconds startBound = 15s;
inline constexpr std::chrono::milliseconds exitBound = 15s;

inline bool accepting(std::uint16_t port) {
    return RawClient(port).connected();
}

inline std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("was ended by signal ") + ::strsignal(WTERMSIG(status));
    return "ended with wait status " + std::to_string(status);
}

inline ::testing::AssertionResult exitedWithZero(std::optional<int> status) {
    if (!status) return ::testing::AssertionFailure() << "the program is still running";
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the program " << describeStatus(*status);
}

// A started program. It is killed and reaped when the object goes, unless
// it has been reaped already, so that no test leaves one behind whatever
// failed on the way.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { kill(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts program in folder with exactly the given environment, its
    // output going to outputFd. False when it cannot be started.
    bool start(const std::string& program, const std::vector<std::string>& environment,
               const std::string& folder, int outputFd) {
        // Everything the child needs is made before the fork: after it only
        // calls that are safe in a child of a threaded process are allowed.
        std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
        std::vector<char*> envp;
        for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);

        pid_t pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            if (::chdir(folder.c_str()) != 0) ::_exit(126);
            ::dup2(outputFd, STDOUT_FILENO);
            ::dup2(outputFd, STDERR_FILENO);
            // As from a terminal: a test run in the background of a shell
            // would otherwise hand on ignored interrupts and hang-ups.
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGHUP, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        pid_ = pid;
        status_.reset();
        return true;
    }

    // True while the program runs; reaps it once it has ended.
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        pid_ = -1;
        status_ = status;
        return false;
    }

    // The wait status once the program has ended, if it ends within bound.
    std::optional<int> waitForExit(std::chrono::milliseconds bound) {
        (void)waitFor([this] { return !running(); }, bound);
        return status_;
    }

    void signal(int number) const {
        if (pid_ > 0) ::kill(pid_, number);
    }

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        status_ = status;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

class ProgramFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy_file(CORVALIS_PROGRAM, programFile());
        fs::permissions(programFile(), fs::perms::owner_all | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read |
                                           fs::perms::others_exec);
        // Qt wants a runtime folder only its user can enter.
        fs::create_directory(runtimeFolder());
        fs::permissions(runtimeFolder(), fs::perms::owner_all);
        fs::create_directory(homeFolder());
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

    // extraEnvironment: entries ("TZ=Asia/Kolkata") added to the program's
    // environment, which is otherwise the same for every test.
    void start(const std::vector<std::string>& extraEnvironment = {}) {
        int output = ::open(outputFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(output, 0) << std::strerror(errno);
        std::vector<std::string> environment{
            "QT_QPA_PLATFORM=offscreen",
            "XDG_CONFIG_HOME=" + configFolder(),
            "XDG_RUNTIME_DIR=" + runtimeFolder(),
            "HOME=" + homeFolder(),
            "LANG=C.UTF-8",
            "PATH=/usr/bin:/bin",
        };
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        // A sanitizer build of the program reads its options as the tests do.
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name))
                environment.push_back(std::string(name) + "=" + value);
        const bool started = child_.start(programFile(), environment, elsewhere_.path(), output);
        ::close(output);
        ASSERT_TRUE(started) << std::strerror(errno);
    }

    // Start-up has reached the window's first step, which comes after the
    // close signals are taken over.
    ::testing::AssertionResult startedUp() {
        bool up = waitFor(
            [this] {
                return !child_.running() ||
                       (fs::is_directory(inRoot("Data")) && fs::is_directory(inRoot("js")));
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

    TempFolder root_;       // the program's own folder, and its config and runtime folders
    TempFolder elsewhere_;  // the current folder it is started from
    ChildProcess child_;
};

}  // namespace corvalis::test
