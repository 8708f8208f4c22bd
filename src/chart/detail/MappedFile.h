#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/RegularFile.h"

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
    explicit Block(std::size_t capacity, bool hugePages = true);
    ~Block();
    Block(Block&& other) noexcept;
    Block& operator=(Block&& other) noexcept;

    [[nodiscard]] char* data() const { return data_; }
    [[nodiscard]] std::size_t capacity() const { return capacity_; }
    // Gives the pages from the one after offset on back to the system: a
    // huge page only partly written would otherwise be held whole. They read
    // as zeros when touched again.
    void release(std::size_t offset);
    // Gives back the pages wholly inside [from, to), read as zeros after.
    void release(std::size_t from, std::size_t to);

private:
    char* base_ = nullptr;
    char* data_ = nullptr;
    std::size_t mapped_ = 0;
    std::size_t capacity_ = 0;
};

// A file's bytes, read into a block.
struct FileBytes {
    [[nodiscard]] std::string_view view() const { return {block.data(), size}; }

    Block block;
    std::size_t size = 0;
    struct stat info {};  // what fstat told of the file when it was opened
};

// The file's bytes, or nothing when it does not exist. Any other failure is
// thrown, with what names the file for the message.
[[nodiscard]] std::optional<FileBytes> readFileBytes(const std::string& path,
                                                     const std::string& what);

// Thrown when a file ends before the size it had when it was opened: it was
// cut short while it was read.
class CutShort : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The memory one build read the log into, for the next: a reading then
// reads the log's end into memory already there instead of mapping a block
// of the log's size and giving it back, which costs more than the read.
struct LogMemory {
    Block block;
    std::size_t touchedFrom = 0;  // pages before this byte were given back
};

// The data log's bytes, read with reads as far as they are asked for, from
// the end back: a build after a reading needs only the lines the log gained.
// The log is read, never mapped: a file cut short under a mapping would end
// the program at the first look past the new end.
class LogBytes {
public:
    // The log opened, or nothing when it does not exist. Any other failure
    // is thrown, with what names the file for the message. Its size is taken
    // now; what is added later is read by the next build. With whole, room is
    // made for reading all of it. The memory of an earlier build is used
    // again while the log fits in it; a new block has room for the log to
    // grow by readings for weeks.
    [[nodiscard]] static std::optional<LogBytes> open(const std::string& path,
                                                      const std::string& what, bool whole,
                                                      LogMemory earlier = {});
    // The memory, for the next build. What the reads left in it is given
    // back once it comes to more than kKeptBytes; below that, the pages the
    // next build reads again stay.
    static constexpr std::size_t kKeptBytes = std::size_t{256} << 10;
    [[nodiscard]] LogMemory keep() &&;

    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] const struct stat& info() const { return file_.info(); }

    // The whole log, of which only the bytes from the last load on are there.
    [[nodiscard]] std::string_view view() const { return {block_.data(), size_}; }
    // Reads the bytes from offset to the end that are not there yet, a
    // large stretch in parts side by side on up to mostThreads threads (no
    // more than the processors the process may run on): memory
    // touched for the first time costs more than the copy on some machines,
    // and each thread then pays for its own part. Throws CutShort when the
    // file now ends before its size, FileFailure when a read fails.
    void load(std::size_t offset, unsigned mostThreads = 1);
    // Gives the memory of the pages wholly inside done back: bytes the build
    // has no more use for, which then read as zeros. Bytes beyond the view
    // are left alone.
    void giveBack(std::string_view done);

private:
    LogBytes(RegularFile file, std::string path, std::string what, bool whole, LogMemory earlier);

    RegularFile file_;
    std::string path_;
    std::string what_;
    Block block_;
    std::size_t size_ = 0;
    std::size_t loaded_ = 0;  // the first byte there
    std::size_t touchedFrom_ = 0;
};

}  // namespace corvalis::chart
