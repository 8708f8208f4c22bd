#include "core/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "core/RegularFile.h"
#include "core/Text.h"

namespace corvalis {

namespace {

constexpr std::string_view temporaryMark = ".tmp-";
constexpr std::size_t uniqueLength = 6;  // the XXXXXX that mkstemp fills in

// The folder part of a path, "." for a bare name.
std::string folderPart(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string temporaryFileTemplate(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, nameStart) + "." + path.substr(nameStart) + std::string(temporaryMark) +
           std::string(uniqueLength, 'X');
}

bool isTemporaryFileName(std::string_view name) {
    // "." + at least one character of the file's own name + ".tmp-XXXXXX"
    const std::size_t tail = temporaryMark.size() + uniqueLength;
    if (name.size() < 2 + tail || name.front() != '.') return false;
    if (name.substr(name.size() - tail, temporaryMark.size()) != temporaryMark) return false;
    for (char c : name.substr(name.size() - uniqueLength))
        if (!isLetterOrDigit(c)) return false;
    return true;
}

std::size_t removeStaleTemporaryFiles(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return 0;
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        if (!isTemporaryFileName(entry->d_name)) continue;
        struct stat info {};
        // A link or a folder of that name is not one the program made.
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode))
            stale.emplace_back(entry->d_name);
    }
    std::size_t removed = 0;
    for (const auto& name : stale)
        if (::unlinkat(::dirfd(dir), name.c_str(), 0) == 0) ++removed;
    ::closedir(dir);
    return removed;
}

std::string linkTarget(const std::string& path) {
    // The kernel's own bound on links followed in one lookup.
    constexpr int maxLinks = 40;
    std::string current = path;
    for (int hop = 0; hop < maxLinks; ++hop) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
        std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1,
                           '\0');
        auto n = ::readlink(current.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return current;
        target.resize(static_cast<std::size_t>(n));
        if (target.front() == '/') {
            current = target;
        } else {
            current = folderPart(current);
            current += '/';
            current += target;
        }
    }
    return path;
}

void syncFolderOf(const std::string& path) {
    int dir = ::open(folderPart(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

MaybeFailure replaceFile(const std::string& path, std::string_view bytes, bool sync,
                         unsigned newFileMode) {
    return replaceFile(path, std::span<const std::string_view>(&bytes, 1), sync, newFileMode);
}

MaybeFailure replaceFile(const std::string& path, std::span<const std::string_view> pieces,
                         bool sync, unsigned newFileMode, std::string* oldFileLeft) {
    auto write = [pieces](int fd) {
        std::vector<iovec> vectors;
        vectors.reserve(pieces.size());
        for (std::string_view piece : pieces)
            if (!piece.empty()) vectors.push_back({const_cast<char*>(piece.data()), piece.size()});
        std::size_t next = 0;
        while (next < vectors.size()) {
            const int count =
                static_cast<int>(std::min<std::size_t>(vectors.size() - next, IOV_MAX));
            ssize_t written = ::writev(fd, vectors.data() + next, count);
            if (written < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            // Past what went out, the first vector perhaps only in part.
            auto left = static_cast<std::size_t>(written);
            while (next < vectors.size() && left >= vectors[next].iov_len)
                left -= vectors[next++].iov_len;
            if (left > 0) {
                vectors[next].iov_base = static_cast<char*>(vectors[next].iov_base) + left;
                vectors[next].iov_len -= left;
            }
        }
        return 0;
    };
    return replaceFile(path, write, sync, newFileMode, oldFileLeft);
}

MaybeFailure replaceFile(const std::string& path, const WriteContent& write, bool sync,
                         unsigned newFileMode, std::string* oldFileLeft, int* writtenFd) {
    if (oldFileLeft != nullptr) oldFileLeft->clear();
    // Renaming onto a link would put a plain file in its place and leave the
    // file it points at as it was.
    const std::string target = linkTarget(path);
    auto mode = static_cast<mode_t>(newFileMode);
    // Only a regular file is replaced: a FIFO or a device in its place (or a
    // link to one, such as /dev/zero) is refused, never renamed over.
    const RegularFile old = RegularFile::open(target, O_PATH);
    if (old.notRegular()) {
        errno = 0;
        return Failure(describeNotRegular("Cannot replace " + target, old.info().st_mode));
    }
    const bool oldFile = old.isOpen();
    if (oldFile) mode = old.info().st_mode & 07777;

    std::string temporary = temporaryFileTemplate(target);
    // Not inherited: a file kept open would otherwise stay open in every
    // process the program starts after it.
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        Failure failure(describeFailure("Cannot create a file beside " + target, error), error);
        errno = error;
        return failure;
    }
    auto fail = [&](const std::string& what, int error) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        Failure failure(describeFailure(what, error), error);
        errno = error;
        return failure;
    };
    if (::fchmod(fd, mode) != 0) return fail("Cannot set the permissions of " + temporary, errno);

    int error = 0;
    try {
        error = write(fd);
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    if (error != 0) return fail("Cannot write " + path, error);
    if (sync && ::fsync(fd) != 0) return fail("Cannot write " + path, errno);
    // A file kept open is closed by the caller, who learns of a failed
    // write-back no later than the close would have told.
    if (writtenFd == nullptr) {
        const int closed = ::close(fd);
        fd = -1;
        if (closed != 0) return fail("Cannot write " + path, errno);
    }
    auto hand = [&] {
        if (writtenFd != nullptr) *writtenFd = std::exchange(fd, -1);
    };

    // Unsynced, the two files swap names and the old one goes: a rename
    // over the old file would have ext4 write the new one out at the next
    // commit of its journal, which the log's sync after every reading makes
    // at once. Where the swap is not there, a rename does the same.
    if (!sync && oldFile &&
        ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        if (oldFileLeft != nullptr)
            *oldFileLeft = std::move(temporary);
        else
            ::unlink(temporary.c_str());
        hand();
        return std::nullopt;
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return fail("Cannot replace " + target, errno);
    // The rename itself reaches the disk only with its folder.
    if (sync) syncFolderOf(target);
    hand();
    return std::nullopt;
}

}  // namespace corvalis
