#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace corvalis {

// What identifies a file's content as someone left it: a file of the same
// device, inode, size and status change time has not been written since
// (the change time, unlike the modification time, cannot be set back by
// hand).
struct FileMark {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;
    friend bool operator==(const FileMark&, const FileMark&) = default;
};

[[nodiscard]] inline FileMark fileMarkOf(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::int64_t>(info.st_size), static_cast<std::int64_t>(info.st_ctim.tv_sec),
            static_cast<std::int64_t>(info.st_ctim.tv_nsec)};
}

}  // namespace corvalis
