/*
 * Runs a Python mail server as a child process and reads what it records. The constructor starts
 * it with folder_ as its record folder and learns the port from its standard output; the
 * destructor stops it. messages() and events() read the files in that folder anew at each call,
 * and count(), waitFor() and subjectsOf() build on them.
 */
#include "support/SmtpTestServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

extern char** environ;

namespace corvalis::test {

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

SmtpTestServer::SmtpTestServer(std::vector<std::string> options) {
    std::vector<std::string> arguments = {"/usr/bin/python3", CORVALIS_SMTP_SERVER, "--record",
                                          folder_.path()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    // The pointers lead into arguments, so its strings must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made here does not carry the close-on-exec flag, so the child keeps its standard
    // output while the pipe's own descriptors close.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        pid_ = -1;
        ::close(out[0]);
        return;
    }

    // The port line comes once the server accepts connections; making the
    // certificate comes first and takes a moment.
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd watch{out[0], POLLIN, 0};
        // Short waits, so that the deadline is looked at again while the server is silent.
        if (::poll(&watch, 1, 200) <= 0) continue;
        char buffer[64];
        ssize_t got = ::read(out[0], buffer, sizeof buffer);
        // The parent's write end is closed, so a server that exits early ends the read here and
        // port_ stays 0.
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    if (text.find('\n') != std::string::npos) port_ = static_cast<std::uint16_t>(std::stoi(text));
}

SmtpTestServer::~SmtpTestServer() {
    // pid_ is -1 when nothing was started, and kill() would take that as every process it may
    // signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waiting here means the server has ended before folder_ is removed with the other members.
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

void SmtpTestServer::release() const {
    if (pid_ > 0) ::kill(pid_, SIGUSR1);
}

std::vector<SmtpTestServer::Message> SmtpTestServer::messages() const {
    std::vector<Message> out;
    // Numbers run from 1; the first missing .env file ends the list.
    for (int n = 1;; ++n) {
        std::string base = folder_.path() + "/message-" + std::to_string(n);
        if (!std::filesystem::exists(base + ".env")) break;
        Message message;
        for (const auto& line : lines(readFile(base + ".env"))) {
            auto blank = line.find(' ');
            std::string key = line.substr(0, blank);
            std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
            if (key == "from") message.from = value;
            if (key == "to") message.to.push_back(value);
            if (key == "auth") message.auth = value;
            if (key == "tls") message.tls = value == "yes";
        }
        message.content = readFile(base + ".eml");
        out.push_back(std::move(message));
    }
    return out;
}

std::vector<std::string> SmtpTestServer::events() const {
    std::string path = folder_.path() + "/events.log";
    if (!std::filesystem::exists(path)) return {};
    return lines(readFile(path));
}

int SmtpTestServer::count(const std::string& event) const {
    auto all = events();
    // Compares whole lines, so an event with fields must be given with its tabs and fields.
    return static_cast<int>(std::count(all.begin(), all.end(), event));
}

bool SmtpTestServer::waitFor(const std::string& event, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Looks before it checks the time, so a timeout of 0 still gets one look.
    while (count(event) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::vector<std::string> subjectsOf(const SmtpTestServer& smtp) {
    std::vector<std::string> subjects;
    for (const auto& message : smtp.messages()) {
        // 9 is the length of "Subject: ". For "Subject: Hi\r\n" at 0, end is 11 and 2 characters
        // are taken.
        const auto at = message.content.find("Subject: ");
        const auto end = message.content.find("\r\n", at);
        subjects.push_back(at == std::string::npos ? ""
                                                   : message.content.substr(at + 9, end - at - 9));
    }
    return subjects;
}

}  // namespace corvalis::test
