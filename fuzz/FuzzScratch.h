#pragma once

// A scratch folder for a fuzzer that works on files.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace corvalis::fuzz {

// A new folder under the temporary folder, resolved, removed at exit; a run
// that crashes leaves it behind there.
inline std::string makeScratchFolder() {
    static std::string made;
    std::string pattern =
        (std::filesystem::temp_directory_path() / "corvalis-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    made = std::filesystem::canonical(pattern).string();
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(made, ignored);
    });
    return made;
}

}  // namespace corvalis::fuzz
