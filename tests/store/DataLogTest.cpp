/*
 * Runs a DataLog against real files in a temporary folder and compares the log and its two backups
 * byte for byte. An append first brings the .bak file up to the log as it stands, then adds one
 * CRLF-ended line and syncs it; a trim saves the lines it read as .txtBAK and rewrites the log
 * without the old ones. The clock is passed in as a function, so stamps and age bounds are exact
 * numbers. Failures are provoked with folders, FIFOs, device links, a file size limit and a
 * replaced sync function. Appends report failure by throwing, while trims return a message, so the
 * two are checked differently.
 */
#include "store/DataLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "store/FileSizeLimit.h"
#include "support/TempFolder.h"
#include "support/TestHold.h"

namespace corvalis::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The clock of nearly every log here. It has ten digits, which gives the usual test line a length
// of 27 bytes with its CRLF.
constexpr std::int64_t now = 1709622540;
constexpr std::int64_t day = 86400;

// The right text never shows up in a log line, yet an empty one keeps the reading out, so the
// default has to be non-empty.
LastReading reading(std::string left, std::string rssi, float volts = 3.7f,
                    std::string right = "3700") {
    LastReading r;
    r.LeftAxisText = std::move(left);
    r.RightAxisText = std::move(right);
    r.BatteryVolts = volts;
    r.RssiText = std::move(rssi);
    return r;
}

// Puts the stamp in front of the rest as is; the caller supplies the semicolon and any line end.
std::string stamped(std::int64_t stamp, std::string_view rest) {
    return std::to_string(stamp) + std::string(rest);
}

// What a folder holds, so that a test can see no temporary file was left.
std::size_t entries(const std::string& folder) {
    // Counts direct children of any type, so a folder or a FIFO put in a file's place counts as
    // one entry too.
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// The message of the failure that f throws, empty when it throws none.
std::string failureOf(const std::function<void()>& f) {
    // Only std::runtime_error and what derives from it, such as fs::filesystem_error, is turned
    // into text. Any other exception passes through and fails the test.
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

// Follows links, and gives 0 for a path that cannot be read. Two missing files would therefore
// compare equal, so callers check the contents as well.
std::uint64_t inodeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Members are initialized in the order they are declared: each path is built from the ones above
// it, and dataLog comes last because it takes logFile. SetUp runs after all of them, so the log
// object is built before the Data folder is made.
class DataLogTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(data); }
    // The path is relative to the temporary folder and must name the same file as logFile. The
    // view carries its length, so zero bytes inside the log are written too.
    void writeLog(std::string_view bytes) const { folder.write("Data/HCDataFile.txt", bytes); }

    TempFolder folder;
    std::string data = folder.path() + "/Data";
    std::string logFile = data + "/HCDataFile.txt";
    std::string appendBackup = data + "/HCDataFile.bak";
    std::string trimBackup = data + "/HCDataFile.txtBAK";
    DataLog dataLog{logFile, LocaleFormat{"."}, [] { return now; }};
};

TEST_F(DataLogTest, LineHoldsStampTextsAndVoltsWithTheLocaleSeparator) {
    // 3.125 is exact as a float, so it is a true tie and has to go up to 3.13, where printf would
    // normally give 3.12. For 123.456 the expected text is 123.50 and not 123.46, so plain
    // rounding to two decimals does not pass.
    const struct {
        float volts;
        const char* text;
    } cases[] = {
        {3.7f, "3.70"}, {0.0f, "0.00"}, {4.126f, "4.13"}, {3.125f, "3.13"}, {123.456f, "123.50"},
    };
    for (const char* separator : {".", ","}) {
        DataLog log(logFile, LocaleFormat{separator}, [] { return now; });
        for (const auto& c : cases) {
            std::string volts = c.text;
            std::replace(volts.begin(), volts.end(), '.', *separator);
            SCOPED_TRACE(volts);
            // Only the volts follow the locale: with a comma the line reads 21.50;3,70;-67,
            // because the temperature is text that is passed on unchanged.
            EXPECT_EQ(log.line(reading("21.50", "-67", c.volts), now),
                      "1709622540;21.50;" + volts + ";-67");
        }
    }
    EXPECT_EQ(dataLog.line(reading("21.50", "-67"), now), "1709622540;21.50;3.70;-67");
}

// A reader of the log learns of each append with the file as the append
// found it and left it; a new log and a refused reading tell it nothing.
TEST_F(DataLogTest, EachAppendTellsTheLogAsItFoundAndLeftIt) {
    std::vector<std::pair<FileMark, FileMark>> told;
    // The vector is captured by reference and must outlive the appends below, which call this
    // function.
    dataLog.onAppended(
        [&](const FileMark& before, const FileMark& after) { told.emplace_back(before, after); });
    auto markNow = [&] {
        struct stat info {};
        // EXPECT and not ASSERT, because a failed ASSERT returns without a value and this lambda
        // returns a mark.
        EXPECT_EQ(::stat(logFile.c_str(), &info), 0);
        return fileMarkOf(info);
    };
    EXPECT_TRUE(dataLog.append(reading("21.50", "-67")));
    EXPECT_TRUE(told.empty());
    const FileMark first = markNow();
    EXPECT_TRUE(dataLog.append(reading("21.75", "-66")));
    // Stops the test when nothing was told, since the next lines read the first element.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, first);
    EXPECT_EQ(told[0].second, markNow());
    EXPECT_GT(told[0].second.size, first.size);
    EXPECT_FALSE(dataLog.append(reading("", "-66")));
    EXPECT_EQ(told.size(), 1u);
}

TEST_F(DataLogTest, TransmitterTextsCannotAddLinesOrFields) {
    // Semicolons, line ends and both kinds of quotes are dropped, and what is left closes up. The
    // text 21.5, CRLF, 0;0;0 thus becomes 21.5000. A text is judged empty after this step, so one
    // made of such characters alone refuses the whole reading.
    const struct {
        const char* left;
        const char* rssi;
        const char* written;  // nullptr: the reading stays out of the log
    } cases[] = {
        {"21;50", "-6;7", "1709622540;2150;3.70;-67\r\n"},
        {"21.5\r\n0;0;0", "-67\n", "1709622540;21.5000;3.70;-67\r\n"},
        {"'21.5'", "\"-67\"", "1709622540;21.5;3.70;-67\r\n"},
        {"21.5", "\r\n;'\"", nullptr},
        {";;", "-67", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left);
        // Each case starts without a log, so the file can be compared with a single line, and a
        // refused reading must not even create it.
        fs::remove(logFile);
        EXPECT_EQ(dataLog.append(reading(c.left, c.rssi)), c.written != nullptr);
        if (c.written)
            EXPECT_EQ(readFile(logFile), c.written);
        else
            EXPECT_FALSE(fs::exists(logFile));
    }
}

TEST_F(DataLogTest, FirstReadingCreatesTheLogWithoutBackup) {
    EXPECT_TRUE(dataLog.append(reading("21.50", "-67")));
    EXPECT_EQ(readFile(logFile), "1709622540;21.50;3.70;-67\r\n");
    EXPECT_FALSE(fs::exists(appendBackup));
}

TEST_F(DataLogTest, EachAppendBacksUpTheLogAsItWasBefore) {
    // The s suffix keeps the bytes after the embedded zero; a plain literal would end there. The
    // bare line feed and the byte that is not ASCII show that an append copies and extends the log
    // without rewriting old lines.
    const std::string before = "1;old\nline;\xE9\t\0x\r\n"s;
    writeLog(before);
    // Being longer than the log, this backup would show a leftover tail if it were overwritten
    // without being shortened.
    folder.write("Data/HCDataFile.bak", "stale backup that is longer than the log itself");

    ASSERT_TRUE(dataLog.append(reading("21.50", "-67")));
    EXPECT_EQ(readFile(appendBackup), before);
    const std::string once = before + "1709622540;21.50;3.70;-67\r\n";
    EXPECT_EQ(readFile(logFile), once);

    ASSERT_TRUE(dataLog.append(reading("22.00", "-70", 3.6f)));
    // The backup has moved on by exactly one line: it holds the first reading but not the one just
    // added.
    EXPECT_EQ(readFile(appendBackup), once);
    EXPECT_EQ(readFile(logFile), once + "1709622540;22.00;3.60;-70\r\n");
}

TEST_F(DataLogTest, AReadingNeverJoinsALastLineThatLostItsEnd) {
    writeLog("1709622000;20.00;3.80;-60");
    ASSERT_TRUE(dataLog.append(reading("21.50", "-67")));
    // The missing CRLF is written ahead of the new line. Without it both readings would run
    // together into one line with seven fields.
    EXPECT_EQ(readFile(logFile), "1709622000;20.00;3.80;-60\r\n1709622540;21.50;3.70;-67\r\n");
}

TEST_F(DataLogTest, AnEmptyTextAppendsNothingButStillRefreshesTheBackup) {
    // The third case has an empty right text, which is not part of the line but still stops the
    // append.
    const LastReading cases[] = {
        reading("", "-67"),
        reading("21.50", ""),
        reading("21.50", "-67", 3.7f, ""),
    };
    const std::string before = "1709622000;21.00;3.70;-60\r\n";
    for (const auto& r : cases) {
        // Each case is tried twice: first without a log, where neither file may appear, then with
        // one, where the log stays put but the backup is still made.
        fs::remove(logFile);
        fs::remove(appendBackup);
        EXPECT_FALSE(dataLog.append(r));
        EXPECT_FALSE(fs::exists(logFile));
        EXPECT_FALSE(fs::exists(appendBackup));

        writeLog(before);
        EXPECT_FALSE(dataLog.append(r));
        EXPECT_EQ(readFile(logFile), before);
        EXPECT_EQ(readFile(appendBackup), before);
    }
}

TEST_F(DataLogTest, AFailedBackupLeavesTheLogAndTheAppendWhole) {
    const std::string before = "1709622000;21.00;3.70;-60\r\n";
    writeLog(before);
    // A folder under the backup's name makes the backup fail even for a user who may write
    // anywhere, which removed permissions would not.
    fs::create_directory(appendBackup);
    EXPECT_TRUE(dataLog.append(reading("21.50", "-67")));
    EXPECT_EQ(readFile(logFile), before + "1709622540;21.50;3.70;-67\r\n");
    EXPECT_TRUE(fs::is_empty(appendBackup));
    // The log and the folder, so the failed copy left no temporary file behind.
    EXPECT_EQ(entries(data), 2u);
}

TEST_F(DataLogTest, AFailedWriteThrowsWithThePathAndTheReason) {
    // The first path lies in a folder that does not exist, the second is itself a folder. Each
    // gives its own errno, whose text must appear in the message.
    const struct {
        std::string path;
        bool makeDirectory;
        int error;
    } cases[] = {
        {folder.path() + "/Missing/HCDataFile.txt", false, ENOENT},
        {logFile, true, EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.makeDirectory) fs::create_directory(c.path);
        DataLog log(c.path, LocaleFormat{}, [] { return now; });
        // The catch is written out here because the test must tell a missing exception from one
        // with the wrong text.
        try {
            log.append(reading("21.50", "-67"));
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            std::string message = e.what();
            EXPECT_NE(message.find(c.path), std::string::npos) << message;
            EXPECT_NE(message.find(std::strerror(c.error)), std::string::npos) << message;
        }
    }
}

TEST_F(DataLogTest, TrimRemovesOnlyLinesStampedBeforeTheBound) {
    // A trim of 7 days keeps 8 whole days, so the bound is 1709622540 - 691200 = 1708931340. A
    // line goes only if its stamp is smaller than that.
    const std::int64_t bound = now - 8 * day;
    // A line whose first field is no stamp is kept, so unknown content is not lost. Leading spaces
    // and one sign are accepted, a space after the digits is not. Length counts as well: thirteen
    // characters with the value 1 are a stamp and the line goes, while fourteen with the same
    // value are not and the line stays.
    const struct {
        std::string line;
        bool kept;
    } cases[] = {
        {stamped(bound, ";21.50;3.70;-67"), true},
        {stamped(bound - 1, ";21.50;3.70;-67"), false},
        {stamped(now, ";21.50;3.70;-67"), true},
        {"   " + stamped(bound - 1, ";x"), false},
        {"+" + stamped(bound - 1, ";x"), false},
        {"-5;x", false},
        {"0000000000001;x", false},
        {"9999999999999;x", true},
        {"00000000000001;x", true},
        {"-999999999999;x", false},
        {"", true},
        {"no semicolon at all", true},
        {"abc;1;2;3", true},
        {";x", true},
        {"12 34;x", true},
        {"1 ;x", true},
        {"+-1;x", true},
        {"-;x", true},
        {"1\t\xB0\0;odd bytes stay as they are"s, true},
    };
    std::string all, kept;
    for (const auto& c : cases) {
        all += c.line + "\r\n";
        if (c.kept) kept += c.line + "\r\n";
    }
    writeLog(all);

    // nullopt means success; a failure would come back as a message and not as an exception.
    EXPECT_EQ(dataLog.trim(7, TestHold{}), std::nullopt);
    EXPECT_EQ(readFile(logFile), kept);
    EXPECT_EQ(readFile(trimBackup), all);

    // A second trim in the same minute removes nothing more, but its backup
    // holds the lines it read.
    EXPECT_EQ(dataLog.trim(7, TestHold{}), std::nullopt);
    EXPECT_EQ(readFile(logFile), kept);
    EXPECT_EQ(readFile(trimBackup), kept);
}

TEST_F(DataLogTest, TrimKeepsTrimDaysPlusOneWholeDays) {
    // The age is tested on the bound and one second past it. With 7 days, an age of 691200 seconds
    // stays and 691201 goes.
    const struct {
        int trimDays;
        std::int64_t age;
        bool kept;
    } cases[] = {
        {7, 8 * day, true},
        {7, 8 * day + 1, false},
        {1000, 1001 * day, true},
        {1000, 1001 * day + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trimDays);
        // The line already ends in CRLF, so a trim that keeps it must give back the same bytes.
        const std::string line = stamped(now - c.age, ";21.50;3.70;-67\r\n");
        writeLog(line);
        EXPECT_EQ(dataLog.trim(c.trimDays, TestHold{}), std::nullopt);
        EXPECT_EQ(readFile(logFile), c.kept ? line : "");
    }
}

TEST_F(DataLogTest, TrimOfOnlyOldLinesLeavesAnEmptyLogAndAFullBackup) {
    const std::string old = "1;21.50;3.70;-67\r\n2;21.50;3.70;-67\r\n";
    writeLog(old);
    EXPECT_EQ(dataLog.trim(7, TestHold{}), std::nullopt);
    // The emptied log must remain as a file of zero bytes and not be deleted.
    EXPECT_TRUE(fs::exists(logFile));
    EXPECT_EQ(fs::file_size(logFile), 0u);
    EXPECT_EQ(readFile(trimBackup), old);
}

TEST_F(DataLogTest, TrimEndsEveryLineWithCrLf) {
    // CR, LF and CRLF each end one line, with CRLF taken as a pair. In the last case a, CR, CR, LF
    // is the line a followed by an empty line, while LF, CR after b is two ends and so gives an
    // empty line as well. An empty log gets no line at all.
    const struct {
        std::string before;
        std::string after;
    } cases[] = {
        {"", ""},
        {"\r\n", "\r\n"},
        {"a;1\rb;2\nc;3\r\nd;4", "a;1\r\nb;2\r\nc;3\r\nd;4\r\n"},
        {"a\r\r\nb\n\rc\n\n", "a\r\n\r\nb\r\n\r\nc\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        writeLog(c.before);
        EXPECT_EQ(dataLog.trim(7, TestHold{}), std::nullopt);
        EXPECT_EQ(readFile(logFile), c.after);
        // The backup holds the lines as read, each ended with CRLF, and so not the raw bytes of
        // the old log.
        EXPECT_EQ(readFile(trimBackup), c.after);
    }
}

TEST_F(DataLogTest, TrimWithoutLogDoesNothing) {
    EXPECT_EQ(dataLog.trim(7, TestHold{}), std::nullopt);
    EXPECT_FALSE(fs::exists(logFile));
    EXPECT_FALSE(fs::exists(trimBackup));
}

TEST_F(DataLogTest, AFailedTrimReportsTheReasonAndLeavesTheLogWhole) {
    // An outdated line and two different line ends: any rewrite would change these bytes, so
    // finding them equal afterwards proves that the log was not touched.
    const std::string before = "1;21.50;3.70;-67\r" + stamped(now, ";21.50;3.70;-67\n");
    // A folder is no regular file: it is neither read nor replaced.
    const struct {
        std::string directory;
        std::string reason;
    } cases[] = {
        {trimBackup, "it is not a regular file (a folder)"},
        {logFile, "it is not a regular file (a folder)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory);
        // The case before leaves a folder behind, and fs::remove would fail on one that is not
        // empty.
        fs::remove_all(logFile);
        fs::remove_all(trimBackup);
        if (c.directory != logFile) writeLog(before);
        fs::create_directory(c.directory);

        auto message = dataLog.trim(7, TestHold{});
        ASSERT_TRUE(message.has_value());
        EXPECT_NE(message->message().find(c.directory), std::string::npos) << *message;
        EXPECT_NE(message->message().find(c.reason), std::string::npos) << *message;
        if (c.directory != logFile) {
            EXPECT_EQ(readFile(logFile), before);
        }
        // The log and the folder in the first case, the folder alone in the second: a log that
        // cannot be read gets no backup, and no temporary file stays.
        EXPECT_EQ(entries(data), c.directory != logFile ? 2u : 1u);
    }
}

// A disk that fills up in the middle of a line: the log keeps exactly what it
// had, the failure says so, and once there is room again the next reading is
// logged after the last whole line.
TEST_F(DataLogTest, AFullDiskLeavesTheLogAsItWas) {
    const std::string before = stamped(now - 60, ";20.00;3.80;-60\r\n");
    const std::string first = stamped(now, ";21.50;3.70;-67\r\n");
    const std::string next = stamped(now, ";23.25;3.70;-67\r\n");
    // A line takes 27 bytes, so 10 bytes of room let the write begin and then fail partway. The
    // part already written must be taken out again.
    const struct {
        const char* name;
        std::uintmax_t room;  // bytes the log may still grow by
    } cases[] = {{"no room at all", 0}, {"room for part of a line", 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeLog(before);
        // One object goes through a good append, a failed one and another good one, so whatever it
        // remembers about the files has to hold after the failure too.
        DataLog log(logFile, LocaleFormat{"."}, [] { return now; });
        ASSERT_TRUE(log.append(reading("21.50", "-67")));
        ASSERT_EQ(readFile(logFile), before + first);

        std::string message;
        {
            // The log is 54 bytes long here, so the limits are 54 and 64. The block ends the limit
            // before the log is used again.
            FileSizeLimit full(fs::file_size(logFile) + c.room);
            message = failureOf([&] { log.append(reading("22.00", "-67")); });
        }
        EXPECT_NE(message.find("Cannot write " + logFile), std::string::npos) << message;
        // A write past a file size limit fails with EFBIG, which stands in for the error of a full
        // disk.
        EXPECT_NE(message.find(std::strerror(EFBIG)), std::string::npos) << message;
        EXPECT_NE(message.find("the log was left as it was"), std::string::npos) << message;
        EXPECT_EQ(readFile(logFile), before + first);

        ASSERT_TRUE(log.append(reading("23.25", "-67")));
        EXPECT_EQ(readFile(logFile), before + first + next);
        // The failed reading is in neither file: the backup matches the log as it was put back.
        EXPECT_EQ(readFile(appendBackup), before + first);
        EXPECT_EQ(entries(data), 2u);
    }
}

TEST_F(DataLogTest, AFirstLineThatDoesNotFitLeavesNoLog) {
    std::string message;
    {
        // Ten bytes are fewer than the 27 of the first line. As there was no log before, leaving
        // things as they were means that the file just created is gone again, not left empty.
        FileSizeLimit full(10);
        message = failureOf([&] { dataLog.append(reading("21.50", "-67")); });
    }
    EXPECT_NE(message.find("the log was left as it was"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(logFile));
    ASSERT_TRUE(dataLog.append(reading("21.50", "-67")));
    EXPECT_EQ(readFile(logFile), "1709622540;21.50;3.70;-67\r\n");
}

// The reading is answered as received once append returns, so the line must
// have been handed to the disk by then: the sync sees the whole line in the
// file, and a sync that fails takes the line back out.
TEST_F(DataLogTest, TheLineIsSyncedBeforeTheAppendReturns) {
    const std::string before = stamped(now - 60, ";20.00;3.80;-60\r\n");
    const std::string line = "1709622540;21.50;3.70;-67\r\n";
    writeLog(before);
    // The sync function below records the log at each call and can be told to fail. Both variables
    // are captured by reference, so the test changes them between appends on the same log.
    std::vector<std::string> seenAtSync;
    int syncError = 0;
    DataLog log(
        logFile, LocaleFormat{"."}, [] { return now; },
        [&](int fd) {
            struct stat info {};
            EXPECT_EQ(::fstat(fd, &info), 0);
            // The inode ties the descriptor to the log's path, so syncing the backup or some other
            // file does not pass.
            EXPECT_EQ(info.st_ino, inodeOf(logFile)) << "the sync is not of the log";
            seenAtSync.push_back(readFile(logFile));
            if (syncError == 0) return ::fdatasync(fd);
            // Follows the convention of fdatasync: -1 as the result with the reason in errno,
            // which the message must then quote.
            errno = syncError;
            return -1;
        });

    ASSERT_TRUE(log.append(reading("21.50", "-67")));
    EXPECT_EQ(seenAtSync, std::vector<std::string>{before + line});

    // An empty text appends nothing, so there is nothing to sync.
    seenAtSync.clear();
    EXPECT_FALSE(log.append(reading("", "-67")));
    EXPECT_TRUE(seenAtSync.empty());

    syncError = EIO;
    const std::string message = failureOf([&] { log.append(reading("22.00", "-70")); });
    ASSERT_FALSE(seenAtSync.empty());
    // The list was empty before this append, so its first entry is this append's first sync, with
    // the whole line in place. Later syncs are allowed, as only the first is compared.
    EXPECT_EQ(seenAtSync.front(), before + line + "1709622540;22.00;3.70;-70\r\n");
    EXPECT_NE(message.find(std::strerror(EIO)), std::string::npos) << message;
    EXPECT_NE(message.find("the log was left as it was"), std::string::npos) << message;
    EXPECT_EQ(readFile(logFile), before + line);
}

// Whatever happened to the two files between appends, the backup after an
// append holds the log as it was just before it.
TEST_F(DataLogTest, TheBackupAlwaysHoldsTheLogBeforeTheLastAppend) {
    // Reads the log just before the append and expects the backup to equal it. A failed ASSERT
    // leaves only this lambda, so the remaining steps of the case still run.
    const auto appendAndCheck = [this](DataLog& log, const std::string& temperature) {
        const std::string before = readFile(logFile);
        ASSERT_TRUE(log.append(reading(temperature, "-67")));
        EXPECT_EQ(readFile(appendBackup), before);
    };
    const struct {
        const char* name;
        std::function<void()> disturb;
    } cases[] = {
        {"nothing", [] {}},
        {"the log trimmed",
         [this] {
             // With the clock 30 days ahead the bound lies 22 days after now, so this trim removes
             // every line and the backup is suddenly longer than the log.
             DataLog other(logFile, LocaleFormat{"."}, [] { return now + 30 * day; });
             ASSERT_EQ(other.trim(7, TestHold{}), std::nullopt);
         }},
        {"a byte of the log changed in place",
         [this] {
             // File times are coarse: without a pause the change could fall
             // into the same tick as the append before i
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             int fd = ::open(logFile.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             // Overwrites the leading 1 of the first stamp. Size and inode stay the same, so the
             // file times are what shows the change.
             ASSERT_EQ(::pwrite(fd, "9", 1, 0), 1);
             ::close(fd);
         }},
        {"a line added by someone else",
         [this] { std::ofstream(logFile, std::ios::app | std::ios::binary) << "1;by;hand;0\r\n"; }},
        {"the log replaced by a copy of the same size",
         [this] {
             std::string bytes = readFile(logFile);
             bytes[0] = '8';
             // Written in the same folder, so the rename replaces the log in one step and leaves
             // no extra entry. The size matches, but the inode and the first byte differ.
             folder.write("Data/other", bytes);
             fs::rename(data + "/other", logFile);
         }},
        {"the backup removed", [this] { fs::remove(appendBackup); }},
        {"the backup cut short", [this] { fs::resize_file(appendBackup, 5); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeLog(stamped(now - 60, ";20.00;3.80;-60\r\n"));
        folder.write("Data/HCDataFile.bak", "a backup from another run");
        // A new object for each case, which knows nothing of the files and meets a backup that
        // does not match the log.
        DataLog log(logFile, LocaleFormat{"."}, [] { return now; });
        // Two appends before the disturbance let the log settle into its usual way of updating the
        // backup. The two after it check that the change is noticed and that the usual way works
        // again.
        appendAndCheck(log, "21.00");
        appendAndCheck(log, "21.25");
        c.disturb();
        appendAndCheck(log, "21.50");
        appendAndCheck(log, "21.75");
        // Three entries only in the case that trims, as that adds its own backup. It is removed
        // below so that the next case counts afresh.
        EXPECT_EQ(entries(data), fs::exists(trimBackup) ? 3u : 2u);
        fs::remove(trimBackup);
    }
}

// A backup that is only brought up to date is the same file as before; a
// full copy would be a new one. A full copy on every reading writes the
// whole log each time.
TEST_F(DataLogTest, TheBackupGrowsByWhatTheLogGainedWithoutAFullCopy) {
    writeLog(stamped(now - 60, ";20.00;3.80;-60\r\n"));
    ASSERT_TRUE(dataLog.append(reading("21.00", "-67")));
    ASSERT_TRUE(dataLog.append(reading("21.25", "-67")));
    // Taken after the second append, so how the backup first came into being does not matter; from
    // here on it must remain the same file.
    const auto backup = inodeOf(appendBackup);
    for (const char* temperature : {"21.50", "21.75", "22.00"}) {
        const std::string before = readFile(logFile);
        ASSERT_TRUE(dataLog.append(reading(temperature, "-67")));
        // The same inode alone would also hold for a backup that is no longer updated, so the
        // contents are compared each time.
        EXPECT_EQ(readFile(appendBackup), before);
        EXPECT_EQ(inodeOf(appendBackup), backup) << temperature;
    }

    // The next run finds the backup that this one left, the log's first
    // bytes, and adds the rest to it too.
    DataLog nextRun(logFile, LocaleFormat{"."}, [] { return now; });
    const std::string before = readFile(logFile);
    ASSERT_TRUE(nextRun.append(reading("22.25", "-67")));
    EXPECT_EQ(readFile(appendBackup), before);
    EXPECT_EQ(inodeOf(appendBackup), backup);
}

// A log kept elsewhere behind a link stays behind it: the trim rewrites the
// file the link points at.
TEST_F(DataLogTest, ALinkedLogStaysALinkThroughAppendAndTrim) {
    TempFolder elsewhere;
    const std::string target =
        elsewhere.write("log.txt", "1;21.50;3.70;-67\r\n" + stamped(now, ";21.00;3.70;-60\r\n"));
    fs::create_symlink(target, logFile);
    // After the append the target holds three lines. The trim drops the one stamped 1 and keeps
    // the other two in their order.
    ASSERT_TRUE(dataLog.append(reading("21.50", "-67")));
    EXPECT_EQ(dataLog.trim(7, TestHold{}), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(logFile));
    EXPECT_EQ(readFile(target),
              stamped(now, ";21.00;3.70;-60\r\n") + stamped(now, ";21.50;3.70;-67\r\n"));
    // Only the log itself lies in the target's folder: no backup and no temporary file was left
    // beside it.
    EXPECT_EQ(entries(elsewhere.path()), 1u);
}

// A FIFO or a device in the log's place never holds the reading: the append
// is refused at once with what the file is, nothing is written to it, and
// the trim refuses it the same way.
TEST_F(DataLogTest, ALogThatIsNoRegularFileIsRefusedWithoutWaiting) {
    const struct {
        const char* name;
        // The append and the trim both run on what this makes, and kind is the description that
        // the append's message must contain.
        std::function<void(const std::string&)> make;
        const char* kind;
    } cases[] = {
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
         "(a FIFO)"},
        {"a link to /dev/zero",
         [](const std::string& path) { fs::create_symlink("/dev/zero", path); },
         "(a character device)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For a link this removes the link and not its target, so the device stays.
        fs::remove_all(logFile);
        fs::remove_all(appendBackup);
        c.make(logFile);
        // Bounded by the test's own timer: an append that waited on the FIFO
        // would never return.
        auto outcome = std::async(std::launch::async, [&] {
            return failureOf([&] { dataLog.append(reading("21.50", "-67")); });
        });
        ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the append waits on the log";
        const std::string message = outcome.get();
        EXPECT_NE(message.find(logFile), std::string::npos) << message;
        EXPECT_NE(message.find(std::string("it is not a regular file ") + c.kind),
                  std::string::npos)
            << message;
        EXPECT_FALSE(fs::exists(appendBackup)) << "nothing was copied from it";
        auto trimmed = dataLog.trim(7, TestHold{});
        ASSERT_TRUE(trimmed.has_value());
        EXPECT_NE(trimmed->message().find("it is not a regular file"), std::string::npos)
            << *trimmed;
        EXPECT_FALSE(fs::exists(trimBackup));
    }
    EXPECT_TRUE(fs::is_character_file("/dev/zero")) << "the device is left as it was";
}

// A backup that is a FIFO or a link to a device is left alone: it is never
// written to nor renamed over, and the reading is still logged.
TEST_F(DataLogTest, ABackupThatIsNoRegularFileIsLeftAloneAndTheReadingLogged) {
    const std::string before = stamped(now - 60, ";20.00;3.80;-60\r\n");
    // The two kinds could go wrong differently: opening the FIFO could block, while writing
    // through the link would succeed and lose the backup without a sign.
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a link to /dev/null");
        fs::remove_all(appendBackup);
        writeLog(before);
        if (fifo)
            ASSERT_EQ(::mkfifo(appendBackup.c_str(), 0644), 0);
        else
            fs::create_symlink("/dev/null", appendBackup);
        EXPECT_TRUE(dataLog.append(reading("21.50", "-67")));
        EXPECT_EQ(readFile(logFile), before + stamped(now, ";21.50;3.70;-67\r\n"));
        // symlink_status looks at the entry itself. fs::status would follow the link and report
        // the device, and so miss a link that had been replaced.
        EXPECT_EQ(fs::symlink_status(appendBackup).type(),
                  fifo ? fs::file_type::fifo : fs::file_type::symlink);
    }
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

}  // namespace
}  // namespace corvalis::test
