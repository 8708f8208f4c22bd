#pragma once

#include <string>
#include <string_view>

namespace corvalis::test {

// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }
    // Writes a file (making its folders) and returns its full path.
    std::string write(std::string_view relative, std::string_view content) const;

private:
    std::string path_;
};

[[nodiscard]] std::string readFile(const std::string& path);

}  // namespace corvalis::test
