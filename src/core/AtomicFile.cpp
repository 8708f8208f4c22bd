#include "core/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Text.h"

namespace corvalis {

namespace {}  // namespace

std::string temporaryFileTemplate(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, nameStart) + "." + path.substr(nameStart) + ".tmp-XXXXXX";
}

std::optional<std::string> replaceFile(const std::string& path, std::string_view bytes, bool sync,
                                       unsigned newFileMode) {
    auto mode = static_cast<mode_t>(newFileMode);
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0) mode = old.st_mode & 07777;

    std::string temporary = temporaryFileTemplate(path);
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) return describeFailure("Cannot create a file beside " + path, errno);
    auto fail = [&](const std::string& what) {
        int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return describeFailure(what, error);
    };
    if (::fchmod(fd, mode) != 0) return fail("Cannot set the permissions of " + temporary);
    while (!bytes.empty()) {
        auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("Cannot write " + path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (sync && ::fsync(fd) != 0) return fail("Cannot write " + path);
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return describeFailure("Cannot write " + path, error);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return describeFailure("Cannot replace " + path, error);
    }
    if (sync) {
        // The rename itself reaches the disk only with its folder.
        auto slash = path.rfind('/');
        std::string folder =
            slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
        int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
    return std::nullopt;
}

}  // namespace corvalis
