/*
 * Makes writes to a folder fail on demand and work again afterwards. The constructor decides once
 * between a tmpfs of its own and the file size limit, and fill() and makeRoom() follow that choice
 * through mounted_. The order is fill(), then handOver() if a program was started in between, then
 * makeRoom(), which the destructor runs as well.
 */
#include "support/SmallDisk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvalis::test {

namespace {

constexpr const char* fillerName = "/filler";

// Changes the soft limit only. The hard one is read first and written back as it was, since the
// soft limit can later be raised no higher than that.
void setFileSizeLimit(pid_t pid, rlim_t soft) {
    rlimit limit{};
    if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &limit) != 0)
        throw std::runtime_error("cannot read the file size limit");
    limit.rlim_cur = soft;
    if (::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) != 0)
        throw std::runtime_error("cannot set the file size limit");
}

}  // namespace

SmallDisk::SmallDisk(std::string folder, std::uintmax_t size) : folder_(std::move(folder)) {
    if (::geteuid() != 0) return;
    const std::string options = "size=" + std::to_string(size) + ",mode=0755";
    mounted_ =
        ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
    try {
        makeRoom();
    } catch (const std::exception&) {
    }
    // Detaches the mount even while files in it are still open.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

int SmallDisk::fullError() const {
    return mounted_ ? ENOSPC : EFBIG;
}

void SmallDisk::fill(std::uintmax_t small) {
    if (!mounted_) {
        std::signal(SIGXFSZ, SIG_IGN);
        setFileSizeLimit(0, static_cast<rlim_t>(small));
        limited_ = true;
        return;
    }
    const std::string filler = folder_ + fillerName;
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot make the filler file");
    const std::vector<char> block(1 << 16, 'x');
    // Smaller and smaller pieces, so that not even a few bytes are left.
    for (std::size_t piece = block.size(); piece > 0; piece /= 2)
        while (::write(fd, block.data(), piece) == static_cast<ssize_t>(piece)) {
        }
    ::close(fd);
}

void SmallDisk::handOver(pid_t program) {
    if (!limited_) return;
    program_ = program;
    // limited_ stays true, so makeRoom() still lifts the limit the program inherited.
    setFileSizeLimit(0, RLIM_INFINITY);
}

void SmallDisk::makeRoom() {
    if (mounted_) {
        ::unlink((folder_ + fillerName).c_str());
        return;
    }
    if (!limited_) return;
    // program_ is 0, meaning this process, unless handOver() named another.
    setFileSizeLimit(program_, RLIM_INFINITY);
    limited_ = false;
}

}  // namespace corvalis::test
