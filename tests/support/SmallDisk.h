#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace corvalis::test {

// A folder whose files cannot grow while it is full, and which gets its room
// back at once. Where the test may mount (as root) it is a small tmpfs of
// its own, filled by a file that takes every free byte: writes fail with
// ENOSPC, as on a full disk. Elsewhere the file size limit (RLIMIT_FSIZE)
// stands in: writes fail with EFBIG, and SIGXFSZ is ignored so that the
// failure is an error and not the end of the process.
class SmallDisk {
public:
    // Mounts a tmpfs of size bytes on folder when it can.
    SmallDisk(std::string folder, std::uintmax_t size);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    [[nodiscard]] bool mounted() const { return mounted_; }
    // The error number a write meets while the disk is full.
    [[nodiscard]] int fullError() const;

    // No file may grow any more: on the tmpfs for everyone; with the limit,
    // for this process and the processes it starts from now on, and only
    // past small bytes, so that a program's output can still go to a file.
    void fill(std::uintmax_t small = 0);
    // With the limit, the program started meanwhile keeps it and this
    // process gets its own room back; nothing to do on the tmpfs.
    void handOver(pid_t program);
    // There is room again, for this process or for the program handed over.
    void makeRoom();

private:
    std::string folder_;
    bool mounted_ = false;
    bool limited_ = false;
    pid_t program_ = 0;
};

}  // namespace corvalis::test
