#pragma once

#include <string>
#include <vector>

namespace corvalis {

// The running program's own file, with every link resolved.
[[nodiscard]] std::string programPath();

// The folder that holds a program file, without a trailing separator.
[[nodiscard]] std::string folderOf(const std::string& path);

// The host's own IPv4 addresses in the interfaces' order, loopback left out.
// Throws std::runtime_error when the system cannot list them.
[[nodiscard]] std::vector<std::string> hostIPv4Addresses();

}  // namespace corvalis
