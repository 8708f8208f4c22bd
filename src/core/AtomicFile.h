#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/Failure.h"

namespace corvalis {

// The name of a temporary file for path, beside it: hidden, so it is never
// served, and ending in ".tmp-XXXXXX" for mkstemp to fill in.
[[nodiscard]] std::string temporaryFileTemplate(const std::string& path);

// True for a name that temporaryFileTemplate and mkstemp make.
[[nodiscard]] bool isTemporaryFileName(std::string_view name);

// Removes the program's temporary files that a crash left in folder (not in
// its subfolders); how many were removed. Only regular files go.
std::size_t removeStaleTemporaryFiles(const std::string& folder);

// The file that path finally names: symbolic links are followed to their
// end, also when the last one points at nothing yet. A path that is not a
// link comes back as it is. A loop of links gives the path itself.
[[nodiscard]] std::string linkTarget(const std::string& path);

// Replaces a file whole: the bytes go to a temporary file in the same folder,
// which then takes the old one's place, so a reader never sees half of one.
// A symbolic link stays a link: the file it points at is the one replaced. A
// file that existed keeps its permissions; a new one gets newFileMode. Only
// a regular file is replaced: anything else in its place is refused.
// Returns the failure, with its error number (0 for a file that is not a
// regular one); errno holds that number too.
//
// With sync the data reach the disk before the new file takes the name, and
// the name's change reaches it after: a crash leaves the old or the new file.
// Without sync the file is one the program makes anew from its own data
// (the chart page), so a crash may leave it short; in exchange, replacing it
// never makes the next sync of another file wait for its data (ext4 writes a
// file renamed over another out with the next commit of its journal).
[[nodiscard]] MaybeFailure replaceFile(const std::string& path, std::string_view bytes, bool sync,
                                       unsigned newFileMode = 0644);
// The same with the bytes in pieces, written one after the other. With
// oldFileLeft, an old file that swapped names with the new one is not
// removed but left under the name put there, hidden beside the new file, for
// the caller to remove when it suits: removing a large file takes a while.
// It is left empty when there is nothing to remove.
[[nodiscard]] MaybeFailure replaceFile(const std::string& path,
                                       std::span<const std::string_view> pieces, bool sync,
                                       unsigned newFileMode = 0644,
                                       std::string* oldFileLeft = nullptr);

// The same with the bytes written by write into fd, a new file open for
// reading and writing, with pwrite or the like: it returns 0, or the error
// number of a write that failed. What it throws goes on to the caller, the
// new file removed. With writtenFd the new file stays open once it has the
// name, and its descriptor goes there for the caller to close.
using WriteContent = std::function<int(int fd)>;
[[nodiscard]] MaybeFailure replaceFile(const std::string& path, const WriteContent& write,
                                       bool sync, unsigned newFileMode,
                                       std::string* oldFileLeft = nullptr,
                                       int* writtenFd = nullptr);

// Makes a rename or a new name in path's folder reach the disk.
void syncFolderOf(const std::string& path);

}  // namespace corvalis
