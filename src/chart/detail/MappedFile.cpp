#include "chart/detail/MappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/Text.h"

namespace corvalis::chart {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}  // namespace

Block::Block(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
    mapped_ = capacity_ >= kHugePage ? capacity_ + kHugePage : capacity_;
    void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<char*>(p);
    data_ = base_;
    if (mapped_ != capacity_) {
        auto address = reinterpret_cast<std::uintptr_t>(base_);
        data_ = base_ + ((kHugePage - address % kHugePage) % kHugePage);
        // Only a hint: without huge pages the block works all the same.
        ::madvise(data_, capacity_, MADV_HUGEPAGE);
    }
}

Block::~Block() {
    if (base_ != nullptr) ::munmap(base_, mapped_);
}

Block::Block(Block&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      data_(std::exchange(other.data_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Block& Block::operator=(Block&& other) noexcept {
    std::swap(base_, other.base_);
    std::swap(data_, other.data_);
    std::swap(mapped_, other.mapped_);
    std::swap(capacity_, other.capacity_);
    return *this;
}

FileBytes::~FileBytes() {
    if (mapped != nullptr) ::munmap(const_cast<char*>(mapped), size);
}

FileBytes::FileBytes(FileBytes&& other) noexcept
    : block(std::move(other.block)),
      mapped(std::exchange(other.mapped, nullptr)),
      size(std::exchange(other.size, 0)),
      info(other.info) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
    std::swap(block, other.block);
    std::swap(mapped, other.mapped);
    std::swap(size, other.size);
    std::swap(info, other.info);
    return *this;
}

namespace {

// The file opened for reading, and what fstat tells of it; nothing when it
// does not exist. Any other failure is thrown.
std::optional<int> openForReading(const std::string& path, const std::string& what,
                                  struct stat& info) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw std::runtime_error(describeFailure("Cannot open " + what + " " + path, errno));
    }
    int error = ::fstat(fd, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : 0;
    if (error != 0) {
        ::close(fd);
        throw std::runtime_error(describeFailure("Cannot read " + what + " " + path, error));
    }
    return fd;
}

// Reads the open file to its end.
FileBytes readAll(int fd, const struct stat& info, const std::string& path,
                  const std::string& what) {
    auto fail = [&](int error) {
        ::close(fd);
        throw std::runtime_error(describeFailure("Cannot read " + what + " " + path, error));
    };
    const std::size_t known = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
    FileBytes bytes;
    bytes.block = Block(known);
    bytes.info = info;
    for (;;) {
        if (bytes.size == bytes.block.capacity()) {
            // The size was only a hint (a file that is not regular, or one
            // that grew): read on into a larger block until the end.
            Block larger(bytes.size * 2 + 4096);
            std::memcpy(larger.data(), bytes.block.data(), bytes.size);
            bytes.block = std::move(larger);
        }
        ssize_t got =
            ::read(fd, bytes.block.data() + bytes.size, bytes.block.capacity() - bytes.size);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        if (got == 0) break;
        bytes.size += static_cast<std::size_t>(got);
        // A regular file read up to its known size is done; the extra read
        // that would only find the end is saved.
        if (S_ISREG(info.st_mode) && bytes.size == known) break;
    }
    ::close(fd);
    return bytes;
}

}  // namespace

std::optional<FileBytes> readFileBytes(const std::string& path, const std::string& what) {
    struct stat info {};
    std::optional<int> fd = openForReading(path, what, info);
    if (!fd) return std::nullopt;
    return readAll(*fd, info, path, what);
}

std::optional<FileBytes> mapFileBytes(const std::string& path, const std::string& what,
                                      bool whole) {
    struct stat info {};
    std::optional<int> fd = openForReading(path, what, info);
    if (!fd) return std::nullopt;
    if (!S_ISREG(info.st_mode) || info.st_size <= 0) return readAll(*fd, info, path, what);
    const auto size = static_cast<std::size_t>(info.st_size);
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (whole ? MAP_POPULATE : 0), *fd, 0);
    if (p == MAP_FAILED) return readAll(*fd, info, path, what);
    ::close(*fd);
    FileBytes bytes;
    bytes.mapped = static_cast<const char*>(p);
    bytes.size = size;
    bytes.info = info;
    return bytes;
}

}  // namespace corvalis::chart
