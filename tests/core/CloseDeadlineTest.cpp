#include "core/CloseDeadline.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

namespace corvalis::test {
namespace {

using namespace std::chrono_literals;

// Runs body in a child process; its wait status, or nothing when it has not
// ended within bound (it is then killed).
template <typename Body>
std::optional<int> inChild(Body body, std::chrono::milliseconds bound) {
    pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
}

// A process whose every thread is stuck (here: asleep for a minute) is
// ended once the bound has passed after the request.
TEST(CloseDeadline, EndsAProcessThatIsStuckAfterTheRequest) {
    auto status = inChild(
        [] {
            CloseDeadline deadline(200ms, "ending now\n");
            deadline.requested();
            deadline.requested();  // a second request changes nothing
            std::this_thread::sleep_for(60s);
        },
        10s);
    ASSERT_TRUE(status.has_value()) << "the stuck process was not ended";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
}

// Without a request nothing happens, and a process that ends in order
// before the bound keeps its own status.
TEST(CloseDeadline, LeavesAProcessAloneThatEndsInOrder) {
    auto status = inChild(
        [] {
            {
                CloseDeadline idle(100ms, "ending now\n");
                std::this_thread::sleep_for(300ms);
            }
            {
                CloseDeadline deadline(300ms, "ending now\n");
                deadline.requested();
                std::this_thread::sleep_for(50ms);
            }
            std::this_thread::sleep_for(500ms);
            ::_exit(7);
        },
        10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 7);
}

}  // namespace
}  // namespace corvalis::test
