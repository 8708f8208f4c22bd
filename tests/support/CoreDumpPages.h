#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/Secret.h"

namespace corvalis::test {

// The VmFlags of the mapping that holds address, from /proc/self/smaps; the
// kernel marks the pages left out of core dumps with "dd" there.
inline std::optional<std::string> mappingFlags(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream header(line);
        if (header >> std::hex >> start >> dash >> end && dash == '-') {
            inside = at >= start && at < end;
        } else if (inside && line.starts_with("VmFlags:")) {
            return line.substr(8) + " ";
        }
    }
    return std::nullopt;
}

inline ::testing::AssertionResult leftOutOfCoreDumps(const Secret& secret) {
    auto flags = mappingFlags(secret.data());
    if (!flags) return ::testing::AssertionFailure() << "no mapping holds the secret";
    if (flags->find(" dd ") == std::string::npos)
        return ::testing::AssertionFailure() << "the secret's pages are dumped:" << *flags;
    return ::testing::AssertionSuccess();
}

// Whether the memory of process pid that a core dump would hold, and where
// a program's data can be (its writable mappings, less the pages marked
// "dd"), holds bytes anywhere. Needs the right to trace pid, which a
// parent has.
inline bool dumpedMemoryHolds(pid_t pid, std::string_view bytes) {
    struct Range {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        bool writable = false;
        bool dumped = true;
    };
    std::vector<Range> ranges;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    for (std::string line; std::getline(smaps, line);) {
        Range range;
        char dash = 0;
        std::string perms;
        std::istringstream header(line);
        if (header >> std::hex >> range.start >> dash >> range.end >> perms && dash == '-') {
            range.writable = perms.size() > 1 && perms[0] == 'r' && perms[1] == 'w';
            ranges.push_back(range);
        } else if (!ranges.empty() && line.starts_with("VmFlags:")) {
            ranges.back().dumped = (line.substr(8) + " ").find(" dd ") == std::string::npos;
        }
    }
    const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    if (mem < 0) return false;
    std::vector<char> block(1 << 20);
    bool found = false;
    for (const Range& range : ranges) {
        if (!range.writable || !range.dumped || found) continue;
        // Blocks overlap by the length of bytes, so none is missed at an edge.
        for (std::uintptr_t at = range.start; at < range.end && !found;) {
            const std::size_t want = std::min<std::uintptr_t>(block.size(), range.end - at);
            const ssize_t got = ::pread(mem, block.data(), want, static_cast<off_t>(at));
            if (got <= 0) break;
            const std::string_view seen(block.data(), static_cast<std::size_t>(got));
            found = seen.find(bytes) != std::string_view::npos;
            if (static_cast<std::size_t>(got) <= bytes.size()) break;
            at += static_cast<std::size_t>(got) - bytes.size();
        }
    }
    ::close(mem);
    return found;
}

}  // namespace corvalis::test
