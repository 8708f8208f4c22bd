#pragma once

// What the benchmarks share: a data log of the size under test, the copy
// limit every build of the page is measured against, and the bytes a
// process has had written.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/AtomicFile.h"

namespace corvalis::bench {

constexpr std::int64_t kFirstStamp = 1709622540;  // 2024-03-05 07:09:00

// One reading a minute from firstStamp on, with values that move the way a
// real sensor's do. Written in pieces so that a benchmark's memory figure is
// the build's, not the generator's.
inline void writeLog(const std::string& path, std::int64_t lines,
                     std::int64_t firstStamp = kFirstStamp) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot create " + path);
    char line[64];
    for (std::int64_t k = 0; k < lines; ++k) {
        int temperature = 1800 + static_cast<int>((k * 7) % 800);  // 18.00 to 25.99
        int volts = 420 - static_cast<int>((k / 1440) % 50);       // falls a little each day
        int rssi = -50 - static_cast<int>(k % 31);
        int n = std::snprintf(line, sizeof line, "%lld;%d.%02d;%d.%02d;%d\r\n",
                              static_cast<long long>(firstStamp + k * 60), temperature / 100,
                              temperature % 100, volts / 100, volts % 100, rssi);
        std::fwrite(line, 1, static_cast<std::size_t>(n), file);
    }
    if (std::fclose(file) != 0) throw std::runtime_error("cannot write " + path);
}

// Fresh memory for the copy below, taken the way the builder takes its own:
// mapped from the system, with huge pages asked for.
class Mapped {
public:
    explicit Mapped(std::size_t size) : size_(size == 0 ? 1 : size) {
        void* p =
            ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
        ::madvise(data_, size_, MADV_HUGEPAGE);
    }
    ~Mapped() { ::munmap(data_, size_); }
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
    [[nodiscard]] char* data() const { return data_; }

private:
    char* data_ = nullptr;
    std::size_t size_;
};

// One reading's line added to a file with fdatasync, as the log gets it.
inline void appendLine(const std::string& file, std::int64_t stamp) {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + file);
    char line[64];
    const int n =
        std::snprintf(line, sizeof line, "%lld;21.50;3.70;-67\r\n", static_cast<long long>(stamp));
    const bool written = ::write(fd, line, static_cast<std::size_t>(n)) == n;
    const bool synced = ::fdatasync(fd) == 0;
    ::close(fd);
    if (!written || !synced) throw std::runtime_error("cannot append to " + file);
}

// Everything written so far reaches the disk: the page of the last build
// too, as it is when readings come a minute apart.
inline void syncEverything() {
    ::sync();
}

// The copy limit: what a reading has to cost at the least, with no work of
// the chart's own. It adds a line to a file with fdatasync (a file of its
// own beside the log, so that the log stays the builder's), reads the log
// whole into fresh memory, copies its bytes over and over into fresh memory
// of the page's size, and replaces a file beside the page with them the way
// the program replaces its page, the old file removed.
inline void copyLimit(const std::string& logFile, const std::string& appendFile,
                      const std::string& pageFile, std::size_t pageBytes) {
    appendLine(appendFile, kFirstStamp);

    int in = ::open(logFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw std::runtime_error("cannot open " + logFile);
    struct stat info {};
    ::fstat(in, &info);
    const auto logBytes = static_cast<std::size_t>(info.st_size);
    Mapped log(logBytes);
    for (std::size_t done = 0; done < logBytes;) {
        ssize_t n = ::read(in, log.data() + done, logBytes - done);
        if (n <= 0) throw std::runtime_error("cannot read " + logFile);
        done += static_cast<std::size_t>(n);
    }
    ::close(in);

    Mapped page(pageBytes);
    for (std::size_t done = 0; done < pageBytes;) {
        std::size_t n = std::min(logBytes, pageBytes - done);
        std::memcpy(page.data() + done, log.data(), n);
        done += n;
    }
    // Replaced as the program replaces its page, the old one removed.
    if (auto failure = replaceFile(pageFile, std::string_view(page.data(), pageBytes), false))
        throw std::runtime_error(failure->message());
}

// What a process has had written so far, from its /proc/<pid>/io.
struct BytesWritten {
    double storage = 0;  // write_bytes: what it sent towards storage
    double handed = 0;   // wchar: what its write calls handed over
    [[nodiscard]] bool storageKept() const { return storage > 0; }
    // write_bytes, or wchar where the kernel keeps no storage accounting.
    [[nodiscard]] double best() const { return storageKept() ? storage : handed; }
};

inline BytesWritten bytesWrittenSoFar(const std::string& ioFile = "/proc/self/io") {
    std::ifstream io(ioFile);
    std::string key;
    double value = 0;
    BytesWritten written;
    while (io >> key >> value) {
        if (key == "wchar:") written.handed = value;
        if (key == "write_bytes:") written.storage = value;
    }
    return written;
}

}  // namespace corvalis::bench
