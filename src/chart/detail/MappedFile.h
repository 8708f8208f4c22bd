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

struct FileBytes {
    Block block;
    std::size_t size = 0;
    struct stat info {};
    [[nodiscard]] std::string_view view() const { return {block.data(), size}; }
};

// The file's bytes, or nothing when it does not exist. Any other failure is
// thrown, with what names the file for the message.
[[nodiscard]] std::optional<FileBytes> readFileBytes(const std::string& path,
                                                     const std::string& what);

}  // namespace corvalis::chart
