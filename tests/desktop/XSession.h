#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace corvalis::test {

// A desktop of its own for the tests: Debian's Xvfb on a display number it
// picks itself, openbox as the window manager and trayer as the
// notification area, started in that order and stopped in the reverse one.
class XSession {
public:
    XSession() = default;
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;
    ~XSession();

    // The programs the session needs that are not installed.
    [[nodiscard]] static std::vector<std::string> missingPrograms();

    // Starts the server and the window manager; false with why() set when
    // one of them does not come up.
    [[nodiscard]] bool start();
    // Starts the notification area; its icon host comes up once Qt sees it.
    [[nodiscard]] bool startTray();
    void stop();

    [[nodiscard]] const std::string& display() const { return display_; }
    [[nodiscard]] const std::string& why() const { return why_; }

private:
    pid_t spawn(const std::vector<std::string>& argv, int closeFd = -1);

    std::vector<pid_t> children_;
    std::string display_;
    std::string why_;
};

// Runs a command line of the session's tools and gives what it printed.
std::string runTool(const std::string& commandLine);

}  // namespace corvalis::test
