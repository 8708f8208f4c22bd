/*
 * Runs a private X desktop as child processes and takes it down again. start() launches the
 * server, learns its display number through a pipe, exports it as DISPLAY and waits for the window
 * manager; startTray() relies on that DISPLAY, so it comes after. spawn() records every child it
 * starts in children_, which stop() walks backwards. A start that fails midway leaves its children
 * running until stop() or the destructor.
 */
#include "XSession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace corvalis::test {

namespace {

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t from = 0;
    // With <=, an empty last entry still gets its turn. For "/usr/bin:/bin" (13 characters) from
    // goes 0, 9, 14, and 14 ends the loop.
    while (from <= dirs.size()) {
        std::size_t to = dirs.find(':', from);
        if (to == std::string::npos) to = dirs.size();
        const std::string candidate = dirs.substr(from, to - from) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        from = to + 1;
    }
    return false;
}

}  // namespace

std::vector<std::string> XSession::missingPrograms() {
    std::vector<std::string> missing;
    for (const char* program : {"Xvfb", "openbox", "trayer", "xdotool", "xprop", "xwininfo"})
        if (!onPath(program)) missing.emplace_back(program);
    return missing;
}

XSession::~XSession() {
    stop();
}

pid_t XSession::spawn(const std::vector<std::string>& argv, int closeFd) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The session's chatter is not the tests' output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The child inherits both pipe ends; this drops the one only the parent reads.
    if (closeFd >= 0) posix_spawn_file_actions_addclose(&actions, closeFd);
    pid_t pid = -1;
    // Gives an error number instead of setting errno, and pid counts only when that is 0.
    const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return -1;
    children_.push_back(pid);
    return pid;
}

bool XSession::start() {
    // Xvfb picks a free display number itself and writes it to the pipe.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        why_ = "no pipe";
        return false;
    }
    const pid_t server = spawn({"Xvfb", "-displayfd", std::to_string(pipeFds[1]), "-screen", "0",
                                "1280x800x24", "-nolisten", "tcp", "-noreset"},
                               pipeFds[0]);
    ::close(pipeFds[1]);
    if (server < 0) {
        ::close(pipeFds[0]);
        why_ = "Xvfb did not start";
        return false;
    }
    std::string number;
    pollfd ready{pipeFds[0], POLLIN, 0};
    char c = 0;
    // The 10 seconds apply to each byte, not to the whole number. The parent's write end is closed
    // by now, so a server that dies makes read() return 0 and ends the loop. "99\n" leaves "99",
    // hence display ":99".
    while (::poll(&ready, 1, 10000) == 1 && ::read(pipeFds[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(pipeFds[0]);
    if (number.empty()) {
        why_ = "Xvfb gave no display number";
        return false;
    }
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);

    if (spawn({"openbox", "--sm-disable"}) < 0) {
        why_ = "openbox did not start";
        return false;
    }
    // The window manager is up once it has named itself on the root window.
    for (int i = 0; i < 100; ++i) {
        if (runTool("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    why_ = "openbox did not come up on " + display_;
    return false;
}

bool XSession::startTray() {
    // Success means only that the process was spawned; main() waits for the tray itself.
    if (spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
               "32", "--SetDockType", "true"}) < 0) {
        why_ = "trayer did not start";
        return false;
    }
    return true;
}

void XSession::stop() {
    // The newest first: the server goes last.
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
        ::kill(*it, SIGTERM);
        int status = 0;
        // waitpid() gives 0 while the child still runs, so it has about 5 seconds to exit.
        for (int i = 0; i < 50 && ::waitpid(*it, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // A child already reaped above gives -1 here, which skips the kill.
        if (::waitpid(*it, &status, WNOHANG) == 0) {
            ::kill(*it, SIGKILL);
            ::waitpid(*it, &status, 0);
        }
    }
    // Makes a second stop(), such as the destructor's after main()'s, do nothing.
    children_.clear();
}

std::string runTool(const std::string& commandLine) {
    std::string output;
    FILE* pipe = ::popen((commandLine + " 2>/dev/null").c_str(), "r");
    // A failed popen() looks like a tool that printed nothing; the exit status is dropped too, so
    // callers judge by the text.
    if (!pipe) return output;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        output.append(buffer.data(), n);
    ::pclose(pipe);
    return output;
}

}  // namespace corvalis::test
