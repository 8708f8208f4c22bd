#pragma once

// Starting the real program from a test: a child process that is always
// reaped, what its end means, and the environment it gets.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/Poll.h"
#include "support/RawClient.h"

namespace corvalis::test {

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

    // Starts program with its arguments in folder with exactly the given
    // environment, its output going to outputFd. False when it cannot be
    // started.
    bool start(const std::string& program, const std::vector<std::string>& environment,
               const std::string& folder, int outputFd,
               const std::vector<std::string>& arguments = {}) {
        // Everything the child needs is made before the fork: after it only
        // calls that are safe in a child of a threaded process are allowed.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);

        pid_t pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            if (::chdir(folder.c_str()) != 0) ::_exit(126);
            ::dup2(outputFd, STDOUT_FILENO);
            ::dup2(outputFd, STDERR_FILENO);
            if (closeStandardInput) ::close(STDIN_FILENO);
            // As from a terminal: a test run in the background of a shell
            // would otherwise hand on ignored interrupts and hang-ups.
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGHUP, SIG_DFL);
            // A test that limits file sizes ignores SIGXFSZ for itself; the
            // program has to do so on its own.
            ::signal(SIGXFSZ, SIG_DFL);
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

    // The process's id while it has not been reaped, else -1.
    [[nodiscard]] pid_t pid() const { return pid_; }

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

    // Started without standard input, as a careless launcher may do.
    bool closeStandardInput = false;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The environment the program is started with: Qt's offscreen platform,
// folders of the test's own for its key, runtime files and home, and the
// sanitizer options of the tests, so that a sanitizer build reads them too.
inline std::vector<std::string> programEnvironment(const std::string& configFolder,
                                                   const std::string& runtimeFolder,
                                                   const std::string& homeFolder) {
    std::vector<std::string> environment{
        "QT_QPA_PLATFORM=offscreen",
        "XDG_CONFIG_HOME=" + configFolder,
        "XDG_RUNTIME_DIR=" + runtimeFolder,
        "HOME=" + homeFolder,
        "LANG=C.UTF-8",
        "PATH=/usr/bin:/bin",
    };
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = std::getenv(name))
            environment.push_back(std::string(name) + "=" + value);
    return environment;
}

}  // namespace corvalis::test
