// Large logs formatted in parts on threads.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "chart/ChartBuilder.h"
#include "chart/ChartPage.h"
#include "chart/detail/MappedFile.h"
#include "chart/detail/PageFile.h"
#include "chart/detail/PointFormatter.h"
#include "support/ChartFixture.h"
#include "support/RandomLog.h"
#include "support/ReferenceChart.h"
#include "support/TempFolder.h"
#include "support/TestHold.h"

namespace corvalis::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class PointFormatterTest : public ChartFixture {};

TEST_F(PointFormatterTest, LargeLogsAreBuiltInPartsAsOneWould) {
    // Logs of megabytes are formatted in parts side by side: the page is
    // the same, and a refused line is the first one in line order.
    reading.IntervalText = "";
    settings.set(Setting::Days, "1000");
    RandomLog logs(7);
    std::string large = logs.make(false, 200'000);
    while (large.ends_with('\r') || large.ends_with('\n')) large.pop_back();
    large += "\r\n";
    const std::string refusedLine = "1709622540;21.50\r\n";
    const std::string logsToBuild[] = {
        large,
        large + refusedLine + large,
        large + refusedLine + large + refusedLine + large,
    };
    for (const std::string& log : logsToBuild) {
        SCOPED_TRACE(log.size());
        writeLog(log);
        const std::string failure =
            expectPageOfReference([this] { return build(); }, log, 1000, settings);
        EXPECT_EQ(failure.empty(), &log == &logsToBuild[0]);
    }

    // The window's first line is found in stamps indexed in parts, which
    // in these logs jump back and forth.
    for (const char* days : {"1", "3"}) {
        SCOPED_TRACE(days);
        settings.set(Setting::Days, days);
        writeLog(large);
        ChartBuilder fresh(
            programFolderChartFiles(folder.path()), settings, [] { return t0; },
            [](const std::string&, const ChartPageChange&) {});
        EXPECT_EQ(expectPageOfReference(
                      [&] {
                          fresh.CreateHighChart(reading, TestHold{});
                          return readFile(fresh.chartFileName());
                      },
                      large, std::stoi(days), settings),
                  "");
    }

    // Indexed in parts as well: a line without a field far into the log is
    // found where the walk to the window comes to it, and only then.
    const std::string early = readingsEvery(60, 100'000);
    std::string late;
    for (int k = 0; k < 100'000; ++k) late += logLine(t0 + 200 * day + k * 60);
    for (const char* days : {"1", "1000"}) {
        SCOPED_TRACE(days);
        settings.set(Setting::Days, days);
        const std::string log = early + ";;\r\n" + late;
        writeLog(log);
        ChartBuilder fresh(
            programFolderChartFiles(folder.path()), settings, [] { return t0; },
            [](const std::string&, const ChartPageChange&) {});
        const std::string failure = expectPageOfReference(
            [&] {
                fresh.CreateHighChart(reading, TestHold{});
                return readFile(fresh.chartFileName());
            },
            log, std::stoi(days), settings);
        EXPECT_EQ(failure, days == "1"s
                               ? "Line 100001 of the data log has no field"
                               : "Line 100001 of the data log has fewer than three fields");
    }

    // Built in parts, then kept: readings added go on from the last part,
    // and a window that moves takes its points from the part it starts in.
    std::string log = readingsEvery(60, 200'000);
    writeLog(log);
    (void)build();
    const std::string logFile = folder.path() + "/Data/HCDataFile.txt";
    std::int64_t next = t0 + 200'000 * 60;
    for (const char* days : {"1000", "1000", "100", "1000", "3", "3"}) {
        SCOPED_TRACE(days);
        const std::string added = logLine(next) + logLine(next + 60, ";22.00;3.69;-70");
        next += 120;
        std::ofstream(logFile, std::ios::app | std::ios::binary) << added;
        log += added;
        settings.set(Setting::Days, days);
        expectPageOfReference([this] { return build(); }, log, std::stoi(days), settings);
    }
}

// The pages of [from, to) that are in memory.
std::size_t residentPages(const char* from, const char* to) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(from) / page * page;
    const std::size_t count = (reinterpret_cast<std::uintptr_t>(to) - first + page - 1) / page;
    std::vector<unsigned char> in(count);
    EXPECT_EQ(::mincore(reinterpret_cast<void*>(first), count * page, in.data()), 0);
    return static_cast<std::size_t>(
        std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; }));
}

TEST_F(PointFormatterTest, PointsPassThroughABufferAChunkAtATime) {
    // Measured, the parts know where every line's points begin; written,
    // their points come in chunks no larger than the buffer, in order, and
    // make the page's series, on one thread and on several.
    reading.IntervalText = "";
    settings.set(Setting::Days, "1000");
    const std::string log = readingsEvery(60, 300'000) + logLine(t0, ";nan;3,70;-60");
    writeLog(log);
    const std::string page = build();
    chart::LineStarts starts;
    for (std::size_t at = 0; at < log.size(); at = log.find('\n', at) + 1) starts.push_back(at);
    const auto lines = static_cast<std::int64_t>(starts.size());
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        const std::vector<chart::PointPart> parts =
            chart::formatNewParts(starts, log, 1, lines, threads);
        ASSERT_EQ(parts.size(), threads);
        EXPECT_EQ(parts.back().endLine(), lines);
        std::string series[2] = {"[", "["};
        for (const chart::PointPart& part : parts) {
            std::string text[2];
            auto sink = [](std::string& into) {
                return [&into](std::string_view chunk, std::size_t at) {
                    EXPECT_EQ(at, into.size());
                    EXPECT_LE(chunk.size(), chart::kChunkBytes);
                    into.append(chunk);
                };
            };
            const chart::PointSinks sinks{sink(text[0]), sink(text[1])};
            chart::throwFirst({chart::formatLines(part, sinks, nullptr)});
            ASSERT_EQ(text[0].size(), part.leftSize);
            ASSERT_EQ(text[1].size(), part.rightSize);
            ASSERT_GT(part.leftSize, 2 * chart::kChunkBytes);
            const std::string_view left = text[0];
            const std::string_view right = text[1];
            for (std::size_t k = 0; k < part.leftBegins.size(); ++k) {
                EXPECT_TRUE(left.substr(part.leftBegins[k]).starts_with("[Date.UTC(") ||
                            part.leftBegins[k] == part.leftSize);
                EXPECT_TRUE(right.substr(part.rightBegins[k]).starts_with("[Date.UTC("));
            }
            series[0] += text[0];
            series[1] += text[1];
        }
        EXPECT_EQ(series[0] + "],", dataOf(page, 1));
        EXPECT_EQ(series[1] + "],", dataOf(page, 0));
    }
}

TEST_F(PointFormatterTest, WritingFromTheLogGivesTheLogsMemoryBackAsItGoes) {
    // A build from nothing never holds the log and its points at once: the
    // points go to the page as they are formatted, the log's pages are given
    // back as their lines are, and the page is the one written from memory
    // kept whole.
    const std::string log = readingsEvery(60, 600'000);
    writeLog(log);
    chart::LineStarts starts;
    for (std::size_t at = 0; at < log.size(); at = log.find('\n', at) + 1) starts.push_back(at);
    const auto lines = static_cast<std::int64_t>(starts.size());
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const ChartPage frame(builtInTemplate(), PageValues{});
    auto writeTo = [&](const std::string& path, const std::vector<chart::PointPart>& parts,
                       unsigned threads, chart::LogBytes* done) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        chart::PlacedParts placed;
        chart::PageFile none;
        EXPECT_EQ(chart::writePage(fd, frame.segments(), parts, 0, none, threads, done, placed), 0);
        EXPECT_TRUE(placed.onPage);
        ::close(fd);
    };
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        std::optional<chart::LogBytes> bytes =
            chart::LogBytes::open(folder.path() + "/Data/HCDataFile.txt", "the data log", true);
        ASSERT_TRUE(bytes);
        bytes->load(0);
        ASSERT_EQ(bytes->view(), log);
        const std::vector<chart::PointPart> given =
            chart::formatNewParts(starts, bytes->view(), 0, lines, threads);
        const std::vector<chart::PointPart> kept =
            chart::formatNewParts(starts, log, 0, lines, threads);
        writeTo(folder.path() + "/given.htm", given, threads, &*bytes);
        writeTo(folder.path() + "/kept.htm", kept, threads, nullptr);
        const std::string written = readFile(folder.path() + "/given.htm");
        EXPECT_EQ(written, readFile(folder.path() + "/kept.htm"));
        EXPECT_GT(written.size(), log.size());
        // What is left of the log: no more than the last stretch of each
        // part and the pages that parts share.
        const std::string_view view = bytes->view();
        const std::size_t most = given.size() * (chart::kGiveBackBytes / page + 2);
        EXPECT_LE(residentPages(view.data(), view.data() + view.size()), most);
        EXPECT_GT(view.size() / page, 2 * most);
    }
}

TEST_F(PointFormatterTest, AReadingReadsIntoTheLastOnesMemoryAndHoldsLittleOfIt) {
    // Read after read, the log's end goes into the same block, which keeps
    // no more than a stretch of its pages between reads; a whole read into
    // it, as after a hand edit, gives all of them back; a log that outgrew
    // the block gets a new one.
    const std::string logFile = folder.path() + "/Data/HCDataFile.txt";
    std::string log = readingsEvery(60, 100'000);
    writeLog(log);
    auto append = [&](const std::string& lines) {
        std::ofstream(logFile, std::ios::app | std::ios::binary) << lines;
        log += lines;
    };
    chart::LogMemory memory;
    const char* first = nullptr;
    // Reads the log's last tail bytes, or all of it for 0; gives the pages
    // of the block still in memory after.
    auto read = [&](std::size_t tail) {
        std::optional<chart::LogBytes> bytes =
            chart::LogBytes::open(logFile, "the data log", false, std::move(memory));
        EXPECT_TRUE(bytes);
        const std::size_t from = tail == 0 ? 0 : bytes->size() - tail;
        bytes->load(from);
        const std::string_view view = bytes->view();
        EXPECT_EQ(view.substr(from), std::string_view(log).substr(from));
        if (first == nullptr) first = view.data();
        EXPECT_EQ(view.data(), first);
        memory = std::move(*bytes).keep();
        return residentPages(view.data(), view.data() + memory.block.capacity());
    };
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t most = chart::LogBytes::kKeptBytes / page + 2;
    // Readings that come to more than the block keeps.
    for (int minute = 0; minute < 12'000; minute += 20) {
        std::string lines;
        for (int k = 0; k < 20; ++k) lines += logLine(t0 + (minute + k) * 60);
        append(lines);
        EXPECT_LE(read(lines.size() + 30), most);
    }
    EXPECT_GT(12'000 * logLine(t0).size(), chart::LogBytes::kKeptBytes);
    EXPECT_LE(read(0), 1u);
    // Far more than a reading adds.
    append(readingsEvery(60, 100'000));
    std::optional<chart::LogBytes> bytes =
        chart::LogBytes::open(logFile, "the data log", false, std::move(memory));
    ASSERT_TRUE(bytes);
    EXPECT_NE(bytes->view().data(), first);
}

}  // namespace
}  // namespace corvalis::test
