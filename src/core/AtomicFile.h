#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvalis {

// The name of a temporary file for path, beside it: hidden, so it is never
// served, and ending in ".tmp-XXXXXX" for mkstemp to fill in.
[[nodiscard]] std::string temporaryFileTemplate(const std::string& path);

// Replaces a file whole: the bytes go to a temporary file in the same folder,
// which is then renamed over the old one, so a crash leaves the old or the
// new file and a reader never sees half of one. With sync the data reach the
// disk before the rename. A file that existed keeps its permissions; a new
// one gets newFileMode. Returns the failure's description.
[[nodiscard]] std::optional<std::string> replaceFile(const std::string& path,
                                                     std::string_view bytes, bool sync,
                                                     unsigned newFileMode = 0644);

}  // namespace corvalis
