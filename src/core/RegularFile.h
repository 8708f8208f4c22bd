#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvalis {

// A descriptor of a file that was a regular file when it was opened. The
// program's own files (the data log, its backups, the page template, the
// chart page, the files it serves) are only ever opened through here: a FIFO
// or a device put in one's place would hold the open or every read for good,
// and /dev/zero never ends.
class RegularFile {
public:
    // Opens path with flags; O_CLOEXEC and O_NONBLOCK are added, so that the
    // open itself can never wait. Kept only when it is a regular file, whose
    // descriptor then blocks as usual again. With O_PATH nothing is opened
    // for reading or writing, so no device is touched; only the file's kind
    // and status are learned.
    [[nodiscard]] static RegularFile open(const std::string& path, int flags, unsigned mode = 0);

    RegularFile() = default;
    ~RegularFile();
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    [[nodiscard]] bool isOpen() const { return fd_ >= 0; }
    [[nodiscard]] int fd() const { return fd_; }
    // Hands the descriptor over; the caller closes it.
    [[nodiscard]] int release();

    // The file's status as it was when it was opened. Its st_size is as far
    // as a reader goes: what was added later is read the next time.
    [[nodiscard]] const struct stat& info() const { return info_; }

    // Why the file is not open: the system's error number, or 0 when it was
    // there but not a regular file.
    [[nodiscard]] int error() const { return error_; }
    [[nodiscard]] bool notRegular() const { return fd_ < 0 && error_ == 0; }
    // "what: the reason", the form every file failure is reported in.
    [[nodiscard]] std::string failure(const std::string& what) const;

private:
    int fd_ = -1;
    int error_ = 0;
    struct stat info_ {};
};

// Reads up to size bytes at offset, going on after a short read or a signal:
// the count read, less than size only where the file ends, or nothing when a
// read fails (errno says why).
[[nodiscard]] std::optional<std::size_t> readAt(int fd, char* into, std::size_t size,
                                                std::int64_t offset);

// "what: it is not a regular file (a FIFO)" for a file of that st_mode.
[[nodiscard]] std::string describeNotRegular(const std::string& what, unsigned mode);

// The most the program reads of a small file of its own (the settings file,
// the password's key): a runaway file in its place would otherwise take all
// the memory.
inline constexpr std::size_t smallFileLimit = std::size_t{1} << 20;

// A small file read whole, or why it could not be.
struct WholeFile {
    std::optional<std::string> bytes;
    // Why there are no bytes, as "path: the reason", and the system's error
    // number: 0 when the file is there but no regular file or too large.
    std::string failure;
    int error = 0;

    [[nodiscard]] bool missing() const { return !bytes && error == ENOENT; }
};

// Reads a regular file whole, up to limit bytes: anything else in its place
// (a FIFO, a device, a link to /dev/zero) or a larger file is refused, so the
// read can neither hang nor run out of memory.
[[nodiscard]] WholeFile readWholeFile(const std::string& path, std::size_t limit = smallFileLimit);

// A failure of a file operation, with the system's error number (0 for one
// that has none, such as a file that is not a regular one), so that a caller
// can tell a passing cause from a lasting one.
class FileFailure : public std::runtime_error {
public:
    FileFailure(const std::string& message, int error)
        : std::runtime_error(message), error_(error) {}
    [[nodiscard]] int error() const noexcept { return error_; }

private:
    int error_;
};

// True for a failure that goes away by itself on a machine left alone: a
// full disk, quota or file size limit, an I/O error, a file that was missing
// for a moment.
[[nodiscard]] bool isPassingCause(const std::exception& failure);

}  // namespace corvalis
