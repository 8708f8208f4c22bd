#pragma once

#include <optional>

namespace corvalis {

// What the program's command line asks for.
struct CommandLine {
    bool service = false;  // --service: no window
    // Set when the program is to end at once with this status, its text
    // printed: 0 after --help or --version, 2 for a line it cannot read.
    std::optional<int> exitStatus;
};

// Reads the command line before any application object exists, since which
// one to make depends on it, and without a display. Prints the help, the
// version, or why the line was refused followed by the usage. Qt's own
// options for the window (-platform, -style, -session ...) are taken and
// left to Qt.
[[nodiscard]] CommandLine readCommandLine(int argc, char* argv[]);

}  // namespace corvalis
