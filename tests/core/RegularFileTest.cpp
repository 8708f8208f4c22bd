#include "core/RegularFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "core/AtomicFile.h"
#include "support/TempFolder.h"

namespace corvalis::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writeBytes(const std::string& path) {
    std::ofstream(path, std::ios::binary) << "bytes";
}

struct Kind {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* described;  // empty for a regular file
};

const Kind kinds[] = {
    {"a regular file", [](const std::string& p) { writeBytes(p); }, ""},
    {"a link to a regular file",
     [](const std::string& p) {
         writeBytes(p + ".real");
         fs::create_symlink(p + ".real", p);
     },
     ""},
    {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "(a FIFO)"},
    {"a link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
     "(a character device)"},
    {"a folder", [](const std::string& p) { fs::create_directory(p); }, "(a folder)"},
};

class RegularFileTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override { GetParam().make(path); }
    TempFolder folder;
    std::string path = folder.path() + "/file";
};

// Every open returns at once, a FIFO without a writer included, and only a
// regular file comes back open; anything else says what it is.
TEST_P(RegularFileTest, OnlyARegularFileIsOpenedAndNothingWaits) {
    const bool regular = *GetParam().described == '\0';
    for (int flags : {O_RDONLY, O_WRONLY | O_APPEND, O_RDWR, O_PATH}) {
        SCOPED_TRACE(flags);
        if (fs::is_directory(path) && (flags & (O_WRONLY | O_RDWR))) continue;  // EISDIR
        auto opened =
            std::async(std::launch::async, [&] { return RegularFile::open(path, flags); });
        ASSERT_EQ(opened.wait_for(10s), std::future_status::ready) << "the open waits";
        RegularFile file = opened.get();
        if (regular) {
            ASSERT_TRUE(file.isOpen()) << file.failure("open");
            EXPECT_EQ(file.info().st_size, 5);
            if (flags != O_PATH) {
                EXPECT_EQ(::fcntl(file.fd(), F_GETFL) & O_NONBLOCK, 0);
            }
            continue;
        }
        EXPECT_FALSE(file.isOpen());
        // A FIFO without a reader refuses a writer with ENXIO before it is seen.
        if (flags == O_RDONLY || flags == O_PATH) {
            ASSERT_TRUE(file.notRegular());
            EXPECT_EQ(file.failure("Cannot open " + path),
                      "Cannot open " + path + ": it is not a regular file " + GetParam().described);
        }
    }
}

// The chart page, the settings and the trimmed log are replaced through
// replaceFile: a FIFO or a device in their place is refused and left as it
// is, never renamed over nor written to.
TEST_P(RegularFileTest, OnlyARegularFileIsReplaced) {
    const bool regular = *GetParam().described == '\0';
    const auto before = fs::symlink_status(path).type();
    auto failure = replaceFile(path, "new bytes", false);
    if (regular) {
        EXPECT_EQ(failure, std::nullopt);
        EXPECT_EQ(readFile(path), "new bytes");
        return;
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(
        failure->message().find(std::string("it is not a regular file ") + GetParam().described),
        std::string::npos)
        << *failure;
    EXPECT_EQ(errno, 0) << "no system error: a lasting cause";
    EXPECT_EQ(fs::symlink_status(path).type(), before);
    EXPECT_TRUE(fs::is_character_file("/dev/zero"));
}

// The settings file and the key are read whole: only a regular file is
// read, at once whatever stands there, and what is not one is described.
TEST_P(RegularFileTest, OnlyARegularFileIsReadWhole) {
    const bool regular = *GetParam().described == '\0';
    auto read = std::async(std::launch::async, [&] { return readWholeFile(path); });
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready) << "the read waits";
    const WholeFile whole = read.get();
    if (regular) {
        EXPECT_EQ(whole.bytes, "bytes") << whole.failure;
        return;
    }
    EXPECT_FALSE(whole.bytes.has_value());
    EXPECT_FALSE(whole.missing());
    EXPECT_EQ(whole.failure, path + ": it is not a regular file " + GetParam().described);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RegularFileTest, ::testing::ValuesIn(kinds), [](const auto& test) {
    std::string name;
    for (const char* c = test.param.name; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
    return name;
});

// A file up to the limit is read whole; one byte more is refused, so that a
// runaway file never takes the memory. A missing file says it is missing.
TEST(ReadWholeFile, UpToTheLimitAndNoMore) {
    TempFolder folder;
    const std::string path = folder.path() + "/file";
    std::ofstream(path, std::ios::binary) << std::string(smallFileLimit, 'x');
    EXPECT_EQ(readWholeFile(path).bytes.value_or("").size(), smallFileLimit);
    std::ofstream(path, std::ios::binary | std::ios::app) << 'x';
    const WholeFile tooLarge = readWholeFile(path);
    EXPECT_FALSE(tooLarge.bytes.has_value());
    EXPECT_EQ(tooLarge.failure, path + ": it is larger than 1 MiB");
    EXPECT_EQ(readWholeFile(path, 4).failure, path + ": it is larger than 4 bytes");
    EXPECT_TRUE(readWholeFile(folder.path() + "/none").missing());
}

TEST(PassingCause, OnlyAFullDiskAnIoErrorOrAMissingFilePass) {
    for (int error : {ENOSPC, EDQUOT, EFBIG, EIO, ENOENT})
        EXPECT_TRUE(isPassingCause(FileFailure("x", error))) << error;
    for (int error : {0, EACCES, EROFS, EISDIR, ENAMETOOLONG})
        EXPECT_FALSE(isPassingCause(FileFailure("x", error))) << error;
    EXPECT_FALSE(isPassingCause(std::runtime_error("Line 3 of the data log has no field")));
}

}  // namespace
}  // namespace corvalis::test
