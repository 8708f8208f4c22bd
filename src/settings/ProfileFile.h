#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvalis {

// The classic profile-file format, worked on as bytes: "[Section]" lines,
// "Key=Value" lines, names matched without regard to case. Reading ends a
// value at a NUL byte, drops the blanks around it and one pair of enclosing
// quotes and cuts it at 2047 characters. Writing replaces a key's line or
// adds one at the end of its section (the section at the end of the file
// when it is missing); every other line stays byte for byte. New lines end
// in CR LF. A UTF-8 byte order mark at the start is no part of the first
// line, and is written back where it was.
class ProfileFile {
public:
    static constexpr std::size_t maxValueLength = 2047;

    ProfileFile() = default;
    explicit ProfileFile(std::string_view bytes);
    // A settings file may hold a password in its old, plain-equivalent
    // form: the lines are overwritten before their memory is given back.
    ~ProfileFile();
    ProfileFile(const ProfileFile&) = default;
    ProfileFile(ProfileFile&&) noexcept = default;
    ProfileFile& operator=(const ProfileFile&) = default;
    ProfileFile& operator=(ProfileFile&&) noexcept = default;

    [[nodiscard]] std::optional<std::string> read(std::string_view section,
                                                  std::string_view key) const;
    // CR and LF in a value would split its line, so they are dropped; a NUL
    // byte ends the value, as it does on reading.
    void write(std::string_view section, std::string_view key, std::string_view value);
    // Takes the key's lines out; every other line stays as it is.
    void remove(std::string_view section, std::string_view key);

    [[nodiscard]] std::string bytes() const;
    [[nodiscard]] bool hasSection(std::string_view section) const {
        return findSection(section).has_value();
    }

private:
    struct Line {
        std::string text;  // without its line end
        std::string end;   // "\r\n", "\n", "\r" or empty for a last line without one
    };

    // Index of the section's header line, if any.
    [[nodiscard]] std::optional<std::size_t> findSection(std::string_view section) const;
    // The end (exclusive) of the section whose header is at header.
    [[nodiscard]] std::size_t sectionEnd(std::size_t header) const;
    [[nodiscard]] std::optional<std::size_t> findKey(std::size_t header,
                                                     std::string_view key) const;

    std::vector<Line> lines_;
    bool byteOrderMark_ = false;
};

}  // namespace corvalis
