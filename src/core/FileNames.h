#pragma once

#include <string>
#include <string_view>

namespace corvalis {

// The files the program keeps in its folder, relative to it.
namespace fileNames {
inline constexpr std::string_view dataFolder = "Data";
inline constexpr std::string_view dataLog = "Data/HCDataFile.txt";
inline constexpr std::string_view chartPage = "HighChart.htm";
// The page for phones, written while the live page is on.
inline constexpr std::string_view livePage = "live.htm";
inline constexpr std::string_view userTemplate = "HighChart-template.htm";
inline constexpr std::string_view scriptFolder = "js";
inline constexpr std::string_view highstockScript = "js/highstock.js";
inline constexpr std::string_view jqueryScript = "js/jquery.min.js";
// The settings file is the program's own path with this added.
inline constexpr std::string_view settingsSuffix = ".ini";
}  // namespace fileNames

// A file of the program folder by its name above.
[[nodiscard]] inline std::string inFolder(const std::string& folder, std::string_view name) {
    std::string path = folder;
    path += '/';
    path += name;
    return path;
}

}  // namespace corvalis
