#include "chart/detail/MappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "chart/detail/PointFormatter.h"
#include "core/RegularFile.h"
#include "core/Text.h"

namespace corvalis::chart {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// A read of the log is cut into parts of no less than this.
constexpr std::size_t kLoadPartBytes = std::size_t{4} << 20;
}  // namespace

Block::Block(std::size_t capacity, bool hugePages) : capacity_(capacity == 0 ? 1 : capacity) {
    mapped_ = hugePages && capacity_ >= kHugePage ? capacity_ + kHugePage : capacity_;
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

void Block::release(std::size_t offset) {
    if (base_ != nullptr) release(offset, mapped_ - static_cast<std::size_t>(data_ - base_));
}

void Block::release(std::size_t from, std::size_t to) {
    if (base_ == nullptr) return;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto lead = static_cast<std::size_t>(data_ - base_);
    const std::size_t first = (lead + from + page - 1) / page * page;
    const std::size_t end = std::min(lead + to, mapped_) / page * page;
    // Only hints as well: pages left in place do no harm. The range leaves
    // huge pages first, or khugepaged would collapse it into a huge page
    // again and fill the pages given back.
    if (first < end) {
        ::madvise(base_ + first, end - first, MADV_NOHUGEPAGE);
        ::madvise(base_ + first, end - first, MADV_DONTNEED);
    }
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

namespace {

// The file opened for reading, and what fstat told of it when it was
// opened; nothing when it does not exist. A file that is not a regular one
// (a FIFO, a device, a folder) and any other failure are thrown.
std::optional<RegularFile> openForReading(const std::string& path, const std::string& what) {
    RegularFile file = RegularFile::open(path, O_RDONLY);
    if (!file.isOpen()) {
        if (file.error() == ENOENT) return std::nullopt;
        throw FileFailure(file.failure("Cannot open " + what + " " + path), file.error());
    }
    return file;
}

// Reads the open file as far as its size when it was opened: what is added
// later is read by the next build, and nothing can make a read run on.
FileBytes readAll(const RegularFile& file, const std::string& path, const std::string& what) {
    const std::size_t known =
        file.info().st_size > 0 ? static_cast<std::size_t>(file.info().st_size) : 0;
    FileBytes bytes;
    bytes.block = Block(known);
    bytes.info = file.info();
    while (bytes.size < known) {
        ssize_t got = ::read(file.fd(), bytes.block.data() + bytes.size, known - bytes.size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            std::string action = "Cannot read ";
            action += what;
            action += ' ';
            action += path;
            throw FileFailure(describeFailure(action, error), error);
        }
        if (got == 0) break;
        bytes.size += static_cast<std::size_t>(got);
    }
    return bytes;
}

}  // namespace

std::optional<FileBytes> readFileBytes(const std::string& path, const std::string& what) {
    std::optional<RegularFile> file = openForReading(path, what);
    if (!file) return std::nullopt;
    return readAll(*file, path, what);
}

LogBytes::LogBytes(RegularFile file, std::string path, std::string what, bool whole,
                   LogMemory earlier)
    : file_(std::move(file)),
      path_(std::move(path)),
      what_(std::move(what)),
      size_(file_.info().st_size > 0 ? static_cast<std::size_t>(file_.info().st_size) : 0),
      loaded_(size_),
      touchedFrom_(size_) {
    if (!whole && earlier.block.capacity() >= size_) {
        block_ = std::move(earlier.block);
        touchedFrom_ = std::min(earlier.touchedFrom, size_);
        return;
    }
    // Untouched pages of the block take no memory: a build that reads only
    // the log's end holds only that. Readings add a few dozen bytes each.
    block_ = Block(whole ? size_ : size_ + size_ / 16 + kKeptBytes, whole);
}

std::optional<LogBytes> LogBytes::open(const std::string& path, const std::string& what, bool whole,
                                       LogMemory earlier) {
    std::optional<RegularFile> file = openForReading(path, what);
    if (!file) return std::nullopt;
    return LogBytes(std::move(*file), path, what, whole, std::move(earlier));
}

LogMemory LogBytes::keep() && {
    // A block without room to grow is of no use to a reading.
    if (block_.capacity() <= size_) return {};
    const std::size_t from = std::min(touchedFrom_, loaded_);
    if (size_ - from <= kKeptBytes) return {std::move(block_), from};
    block_.release(from, block_.capacity());
    return {std::move(block_), size_};
}

void LogBytes::load(std::size_t offset, unsigned mostThreads) {
    offset = std::min(offset, size_);
    if (offset < loaded_) {
        const std::size_t size = loaded_ - offset;
        const std::size_t parts = threadsFor(size, mostThreads, kLoadPartBytes);
        sideBySide(parts, parts, [&](std::size_t k) {
            const std::size_t from = offset + size / parts * k;
            const std::size_t to = k + 1 == parts ? loaded_ : offset + size / parts * (k + 1);
            const auto got = readAt(file_.fd(), block_.data() + from, to - from,
                                    static_cast<std::int64_t>(from));
            if (!got) {
                const int error = errno;
                throw FileFailure(describeFailure("Cannot read " + what_ + " " + path_, error),
                                  error);
            }
            if (*got < to - from) throw CutShort("The data log was cut short while it was read");
        });
    }
    loaded_ = std::min(loaded_, offset);
}

void LogBytes::giveBack(std::string_view done) {
    const char* const begin = block_.data();
    if (done.data() < begin || done.data() + done.size() > begin + size_) return;
    const auto from = static_cast<std::size_t>(done.data() - begin);
    block_.release(from, from + done.size());
}

}  // namespace corvalis::chart
