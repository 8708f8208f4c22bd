/*
 * Gives a test its own folder and helpers that write and read whole files in binary, so that bytes
 * and line ends stay as given.
 */
#include "support/TempFolder.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvalis::test {

TempFolder::TempFolder() {
    auto base = std::filesystem::temp_directory_path() / "corvalis-test-XXXXXX";
    std::string pattern = base.string();
    // mkdtemp puts the real name in place of the X's, so pattern is the folder's path from here
    // on.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // The program folder is always a resolved path, so the tests use one too.
    path_ = std::filesystem::canonical(pattern).string();
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::write(std::string_view relative, std::string_view content) const {
    // relative must not be absolute: the / operator would then drop path_.
    std::filesystem::path full = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return full.string();
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

}  // namespace corvalis::test
