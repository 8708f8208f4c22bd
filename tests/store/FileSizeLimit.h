#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <stdexcept>

namespace corvalis::test {

// A full file system, as a writer sees it: while this lives, no file of the
// process can grow past the limit. A write across it is cut short and the
// next one fails with EFBIG, the way a disk that fills up in the middle of a
// write behaves. SIGXFSZ is ignored meanwhile, so the failure is an error
// code and not the end of the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uintmax_t bytes) {
        if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) throw std::runtime_error("getrlimit failed");
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{static_cast<rlim_t>(bytes), old_.rlim_max};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit failed");
    }
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // Space is back.
    void lift() {
        if (lifted_) return;
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
        lifted_ = true;
    }

private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
    bool lifted_ = false;
};

}  // namespace corvalis::test
