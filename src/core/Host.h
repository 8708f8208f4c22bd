#pragma once

#include <string>
#include <vector>

namespace corvalis {

// Opens /dev/null on each of standard input, output and error that was
// closed when the program was started, so that no file or socket of the
// program's own is ever given one of those numbers: a library that closes
// or writes to "its" descriptor 0, 1 or 2 then harms nothing.
void openClosedStandardDescriptors();

// The running program's own file, with every link resolved.
[[nodiscard]] std::string programPath();

// The folder that holds a program file, without a trailing separator.
[[nodiscard]] std::string folderOf(const std::string& path);

// The host's own IPv4 addresses in the interfaces' order, loopback left out.
// Throws std::runtime_error when the system cannot list them.
[[nodiscard]] std::vector<std::string> hostIPv4Addresses();

}  // namespace corvalis
