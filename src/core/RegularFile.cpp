/*
 * Opens files so that only regular ones are kept, reads them by offset or whole, and turns
 * failures into texts. An open leaves one of three states: a descriptor, a system error number, or
 * neither, which means the path held something other than a regular file. The whole-file reader
 * builds on that open, enforces a size limit and wipes what it read whenever it gives up. Failures
 * thrown as FileFailure can then be sorted into passing and lasting ones by error number.
 */
#include "core/RegularFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/Secret.h"
#include "core/Text.h"

namespace corvalis {

namespace {

// S_IFMT masks off the permission bits, so only the type is compared.
const char* kindOf(unsigned mode) {
    switch (mode & S_IFMT) {
        case S_IFIFO:
            return "a FIFO";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        case S_IFDIR:
            return "a folder";
        case S_IFSOCK:
            return "a socket";
        case S_IFLNK:
            return "a symbolic link";
        default:
            return "of an unknown kind";
    }
}

}  // namespace

RegularFile RegularFile::open(const std::string& path, int flags, unsigned mode) {
    RegularFile file;
    int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, static_cast<mode_t>(mode));
    if (fd < 0) {
        file.error_ = errno;
        return file;
    }
    if (::fstat(fd, &file.info_) != 0) {
        // errno is saved before close, which may overwrite it.
        file.error_ = errno;
        ::close(fd);
        return file;
    }
    if (!S_ISREG(file.info_.st_mode)) {
        ::close(fd);
        // error_ is still 0 and fd_ still -1, which is what notRegular() tests; info_ stays filled
        // so that failure() can name the kind.
        return file;
    }
    // A regular file never waits anyway; the flag goes so that whoever gets
    // the descriptor finds it as an ordinary one.
    if ((flags & O_PATH) == 0) {
        const int status = ::fcntl(fd, F_GETFL);
        if (status >= 0) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    }
    // Set only now, so every earlier return yields an object that owns nothing.
    file.fd_ = fd;
    return file;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(other.error_), info_(other.info_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    // The descriptor held here until now passes to other, whose destructor closes it.
    std::swap(fd_, other.fd_);
    std::swap(error_, other.error_);
    std::swap(info_, other.info_);
    return *this;
}

int RegularFile::release() {
    // With fd_ back at -1 the destructor leaves the descriptor to the caller.
    return std::exchange(fd_, -1);
}

std::string RegularFile::failure(const std::string& what) const {
    if (notRegular()) return describeNotRegular(what, info_.st_mode);
    return describeFailure(what, error_);
}

std::optional<std::size_t> readAt(int fd, char* into, std::size_t size, std::int64_t offset) {
    std::size_t got = 0;
    // With size 100 and 60 bytes left in the file, the first pread gives 60, the second 0, and the
    // result is 60.
    while (got < size) {
        const ssize_t n = ::pread(fd, into + got, size - got,
                                  static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::string describeNotRegular(const std::string& what, unsigned mode) {
    return what + ": it is not a regular file (" + kindOf(mode) + ")";
}

namespace {

std::string sizeText(std::size_t bytes) {
    constexpr std::size_t mebibyte = std::size_t{1} << 20;
    // 1048576 gives "1 MiB", 1572864 gives "1572864 bytes".
    if (bytes >= mebibyte && bytes % mebibyte == 0)
        return std::to_string(bytes / mebibyte) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

WholeFile readWholeFile(const std::string& path, std::size_t limit) {
    WholeFile whole;
    const RegularFile file = RegularFile::open(path, O_RDONLY);
    if (!file.isOpen()) {
        whole.failure = file.failure(path);
        whole.error = file.error();
        return whole;
    }
    const std::string tooLarge = path + ": it is larger than " + sizeText(limit);
    // Checked before the reserve below, so a huge file costs no memory; error stays 0.
    if (static_cast<std::size_t>(file.info().st_size) > limit) {
        whole.failure = tooLarge;
        return whole;
    }
    std::string bytes;
    // Room for the whole file up front: a string that grows would leave unwiped copies of its
    // bytes on the heap.
    bytes.reserve(static_cast<std::size_t>(file.info().st_size) + 1);
    // The file may hold a password in its old form: what passed through the
    // stack is overwritten when the read is done.
    char chunk[65536];
    struct Wiped {
        char* bytes;
        std::size_t size;
        ~Wiped() { ::explicit_bzero(bytes, size); }
    } wiped{chunk, sizeof chunk};
    // One byte past the limit tells a file that grew since it was opened.
    while (bytes.size() <= limit) {
        // At least 1 inside the loop, so a read of 0 can only mean the end of the file. With a
        // limit of 100, at most 101 bytes are taken.
        const std::size_t wanted = std::min(sizeof chunk, limit + 1 - bytes.size());
        const ssize_t got = ::read(file.fd(), chunk, wanted);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            whole.error = errno;
            whole.failure = describeFailure(path, whole.error);
            wipe(bytes);
            return whole;
        }
        if (got == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    if (bytes.size() > limit) {
        wipe(bytes);
        whole.failure = tooLarge;
        return whole;
    }
    whole.bytes = std::move(bytes);
    return whole;
}

bool isPassingCause(const std::exception& failure) {
    // Any other exception type counts as lasting, as does a FileFailure with error 0.
    const auto* file = dynamic_cast<const FileFailure*>(&failure);
    if (file == nullptr) return false;
    switch (file->error()) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG:  // the file size limit, a full disk as one process sees it
        case EIO:
        case ENOENT:
            return true;
        default:
            return false;
    }
}

}  // namespace corvalis
