#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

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

}  // namespace corvalis::test
