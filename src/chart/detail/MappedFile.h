#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvalis::chart {

// Memory mapped straight from the system, not taken from the heap: once the
// allocator has seen a block of the log's size come and go it keeps such
// blocks in the heap, and the process would then hold a log's worth of
// memory between builds. Pages are touched only as they are written. Large
// blocks ask for huge pages, which saves the build most of its page faults;
// the mapping is widened so that the block can start on a huge-page boundary.
class Block {
public:
    Block() = default;
    explicit Block(std::size_t capacity);
    ~Block();
    Block(Block&& other) noexcept;
    Block& operator=(Block&& other) noexcept;

    [[nodiscard]] char* data() const { return data_; }
    [[nodiscard]] std::size_t capacity() const { return capacity_; }

private:
    char* base_ = nullptr;
    char* data_ = nullptr;
    std::size_t mapped_ = 0;
    std::size_t capacity_ = 0;
};

// A file's bytes: read into a block, or mapped from the file itself.
struct FileBytes {
    FileBytes() = default;
    ~FileBytes();
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&& other) noexcept;

    [[nodiscard]] std::string_view view() const {
        return {mapped != nullptr ? mapped : block.data(), size};
    }

    Block block;
    const char* mapped = nullptr;  // unmapped when the bytes go
    std::size_t size = 0;
    struct stat info {};  // what fstat told of the file when it was opened
};

// The file's bytes, or nothing when it does not exist. Any other failure is
// thrown, with what names the file for the message.
[[nodiscard]] std::optional<FileBytes> readFileBytes(const std::string& path,
                                                     const std::string& what);

// The same, mapped instead of read where the file is a regular one: the
// bytes are read from the file's pages as they are looked at, and only
// those, with no copy. With whole, every page is read in at once, for a
// caller that goes through all of them. The file must not be cut short by
// anyone while the mapping lives; the data log is only ever written by the
// program, under the lock the build holds.
[[nodiscard]] std::optional<FileBytes> mapFileBytes(const std::string& path,
                                                    const std::string& what, bool whole);

}  // namespace corvalis::chart
