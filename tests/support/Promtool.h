#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include "support/TempFolder.h"

namespace corvalis::test {

// What promtool, Prometheus' own checker, says of a text: its exit status
// and everything it printed.
inline std::pair<int, std::string> promtool(const std::string& text) {
    TempFolder folder;
    const std::string input = folder.write("metrics.txt", text);
    FILE* out = ::popen(("/usr/bin/promtool check metrics < " + input + " 2>&1").c_str(), "r");
    if (!out) return {-1, "promtool could not be started"};
    std::string printed;
    char chunk[512];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, out)) printed.append(chunk, n);
    return {::pclose(out), printed};
}

}  // namespace corvalis::test
