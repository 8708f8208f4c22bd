#pragma once

// A process's memory figures from /proc, for the tests that bound what the
// program holds.

#include <sys/types.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>

namespace corvalis::test {

// A memory figure of a process in KiB ("VmRSS", "VmHWM"), 0 when unknown.
inline std::size_t memoryKiB(pid_t pid, const std::string& figure) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    const std::string status((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
    const auto at = status.find(figure + ":");
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + figure.size() + 1));
}

// Starts the process's resident peak (VmHWM) anew from what it holds now;
// false when it cannot.
inline bool clearPeak(pid_t pid) {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
    clear.close();
    return static_cast<bool>(clear);
}

}  // namespace corvalis::test
