#include "core/AtomicFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "support/TempFolder.h"

namespace corvalis::test {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names(const std::string& folder) {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
        found.insert(entry.path().filename().string());
    return found;
}

TEST(TemporaryFiles, TheNamesMkstempMakesAreRecognisedAndNoOthers) {
    TempFolder folder;
    std::string made = temporaryFileTemplate(folder.path() + "/HighChart.htm");
    int fd = ::mkstemp(made.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(isTemporaryFileName(fs::path(made).filename().string())) << made;

    const struct {
        const char* name;
        bool temporary;
    } cases[] = {
        {".corvalis.ini.tmp-Ab12Cd", true},
        {".x.tmp-000000", true},
        {"HighChart.htm", false},
        {"x.tmp-Ab12Cd", false},  // not hidden: not one of ours
        {".tmp-Ab12Cd", false},   // no file name before the mark
        {"..tmp-Ab12Cd", false},
        {".x.tmp-Ab12C", false},    // five characters
        {".x.tmp-Ab12Cde", false},  // seven
        {".x.tmp-Ab 2Cd", false},
        {".x.tmp-Ab.2Cd", false},
        {".x.bak-Ab12Cd", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isTemporaryFileName(c.name), c.temporary) << c.name;
}

TEST(TemporaryFiles, OnlyStaleTemporaryFilesAreRemoved) {
    TempFolder folder;
    for (const char* name :
         {".HighChart.htm.tmp-Ab12Cd", ".corvalis.ini.tmp-xYz789", "HighChart.htm", "x.tmp-Ab12Cd",
          ".x.tmp-Ab12Cde", "sub/.HighChart.htm.tmp-Ab12Cd"})
        folder.write(name, "bytes");
    // A folder or a link of such a name is none the program made.
    fs::create_directory(folder.path() + "/.dir.tmp-Ab12Cd");
    fs::create_symlink("HighChart.htm", folder.path() + "/.link.tmp-Ab12Cd");

    EXPECT_EQ(removeStaleTemporaryFiles(folder.path()), 2u);
    EXPECT_EQ(names(folder.path()),
              (std::set<std::string>{"HighChart.htm", "x.tmp-Ab12Cd", ".x.tmp-Ab12Cde", "sub",
                                     ".dir.tmp-Ab12Cd", ".link.tmp-Ab12Cd"}));
    EXPECT_TRUE(fs::exists(folder.path() + "/sub/.HighChart.htm.tmp-Ab12Cd"));
    EXPECT_EQ(removeStaleTemporaryFiles(folder.path() + "/missing"), 0u);
}

// Replacing a link's own name would put a plain file there and leave the file
// it points at as it was.
TEST(ReplaceFile, ALinkStaysALinkAndItsTargetIsReplaced) {
    TempFolder folder;
    TempFolder elsewhere;
    const std::string target = elsewhere.write("real.ini", "old");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    const struct {
        const char* name;
        std::string pointsAt;
    } cases[] = {
        {"absolute", target},
        {"relative", fs::relative(target, folder.path()).string()},
        {"chain", folder.path() + "/absolute"},
    };
    for (const auto& c : cases) {
        const std::string link = folder.path() + "/" + c.name;
        fs::create_symlink(c.pointsAt, link);
        // Synced, the new file is renamed into place; unsynced, it swaps
        // names with the old one.
        for (bool sync : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (sync ? " synced" : " unsynced"));
            const std::string bytes = std::string("new ") + c.name + (sync ? " synced" : "");
            ASSERT_EQ(replaceFile(link, bytes, sync), std::nullopt);
            EXPECT_TRUE(fs::is_symlink(link));
            EXPECT_EQ(fs::read_symlink(link), c.pointsAt);
            EXPECT_EQ(readFile(target), bytes);
            struct stat info {};
            ASSERT_EQ(::stat(target.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0640u);
        }
    }
    EXPECT_EQ(names(elsewhere.path()), std::set<std::string>{"real.ini"});

    // A link to a file not there yet makes that file.
    const std::string dangling = folder.path() + "/dangling";
    fs::create_symlink(elsewhere.path() + "/new.txt", dangling);
    ASSERT_EQ(replaceFile(dangling, "made", false), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_EQ(readFile(elsewhere.path() + "/new.txt"), "made");

    // A loop of links has no target; the replace says so or replaces the
    // name, and never hangs.
    fs::create_symlink(folder.path() + "/loopB", folder.path() + "/loopA");
    fs::create_symlink(folder.path() + "/loopA", folder.path() + "/loopB");
    (void)replaceFile(folder.path() + "/loopA", "x", false);
}

// The page is replaced while browsers read it: one that has the old file
// open reads it to its end, the next one gets the whole new file.
TEST(ReplaceFile, AReaderOfTheOldFileReadsItWholeAndTheNameGivesTheNewOne) {
    TempFolder folder;
    const std::string page = folder.write("page.htm", "old page");
    ASSERT_EQ(::chmod(page.c_str(), 0604), 0);
    for (bool sync : {true, false}) {
        SCOPED_TRACE(sync ? "synced" : "unsynced");
        const int reader = ::open(page.c_str(), O_RDONLY);
        ASSERT_GE(reader, 0);
        const std::string before = readFile(page);
        const std::string_view pieces[] = {"new ", "", "page ", sync ? "synced" : "unsynced"};
        ASSERT_EQ(replaceFile(page, pieces, sync), std::nullopt);
        char seen[64] = {};
        EXPECT_EQ(::read(reader, seen, sizeof seen), static_cast<ssize_t>(before.size()));
        EXPECT_EQ(std::string(seen), before);
        ::close(reader);
        EXPECT_EQ(readFile(page), std::string("new page ") + (sync ? "synced" : "unsynced"));
        struct stat info {};
        ASSERT_EQ(::stat(page.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0604u);
        EXPECT_EQ(names(folder.path()), std::set<std::string>{"page.htm"});
    }

    // A folder of that name is never swapped out for the file.
    fs::create_directory(folder.path() + "/taken.htm");
    folder.write("taken.htm/inside", "kept");
    EXPECT_NE(replaceFile(folder.path() + "/taken.htm", "page", false), std::nullopt);
    EXPECT_EQ(readFile(folder.path() + "/taken.htm/inside"), "kept");
    EXPECT_EQ(names(folder.path()), (std::set<std::string>{"page.htm", "taken.htm"}));
}

}  // namespace
}  // namespace corvalis::test
