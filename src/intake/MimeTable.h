#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace corvalis {

// Content types by file extension: a built-in table, then the host's
// registered types on top of it. Only read once made, so it needs no lock.
class MimeTable {
public:
    // hostTypesFile is a file in the format of /etc/mime.types; a missing
    // file leaves the built-in table alone.
    explicit MimeTable(const std::string& hostTypesFile = "/etc/mime.types");

    // The type of a file name by its extension, "application/octet-stream"
    // when the extension is unknown or there is none.
    [[nodiscard]] std::string GetMIMEType(std::string_view fileName) const;

private:
    std::unordered_map<std::string, std::string> types_;  // ".ext" -> type
};

// The extension of a name's last segment from its last '.' on, lower case;
// empty when that segment has no '.'.
[[nodiscard]] std::string fileExtension(std::string_view fileName);

}  // namespace corvalis
