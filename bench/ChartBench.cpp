// The chart is rebuilt from the whole log after every reading, and the log
// holds up to a reading a minute for as many days as the trim keeps. These
// benchmarks time a build and an append on logs of that kind and report the
// page's size and the peak memory of the process while they ran.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVALIS_APP=OFF
//         -DCORVALIS_TESTS=OFF && ninja -C build-bench chart_bench && build-bench/bench/chart_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "BenchLog.h"
#include "chart/ChartBuilder.h"
#include "chart/detail/PointFormatter.h"
#include "core/AtomicFile.h"
#include "core/FileMark.h"
#include "core/LastReading.h"
#include "core/SettingsCopy.h"
#include "store/DataLog.h"

namespace {

namespace fs = std::filesystem;
using namespace corvalis;
using namespace corvalis::bench;

// The builds here run alone; the hold stands for the program's.
ReadingLock benchLock;

// A program folder of its own, removed at the end.
class ProgramFolder {
public:
    ProgramFolder() {
        std::string pattern = (fs::temp_directory_path() / "corvalis-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        fs::create_directories(path_ + "/Data");
    }
    ~ProgramFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ProgramFolder(const ProgramFolder&) = delete;
    ProgramFolder& operator=(const ProgramFolder&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::string logFile() const { return path_ + "/Data/HCDataFile.txt"; }

private:
    std::string path_;
};

// The peak resident memory can be reset on Linux, which makes the figure
// belong to one benchmark; elsewhere it is the peak of the whole run. The
// heap is trimmed first so that what earlier benchmarks freed but the
// allocator kept does not count.
void resetPeakMemory() {
    ::malloc_trim(0);
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// VmHWM (the peak) or VmRSS (now) of /proc/self/status.
double statusBytes(const std::string& wanted) {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == wanted) {
            double kilobytes = 0;
            status >> kilobytes;
            return kilobytes * 1024;
        }
        status.ignore(1 << 20, '\n');
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024;
}

double peakMemoryBytes() {
    return statusBytes("VmHWM:");
}

double memoryBytes() {
    return statusBytes("VmRSS:");
}

void setChartSettings(SettingsCopy& settings) {
    settings.set(Setting::ChartTitle, "Greenhouse");
    settings.set(Setting::Days, "1000");
    settings.set(Setting::MaxTemp, "40");
    settings.set(Setting::MinTemp, "-10");
    settings.set(Setting::Interval, "2");
}

LastReading sampleReading() {
    return LastReading{.LeftAxisText = "21.50",
                       .RightAxisText = "3700",
                       .Temperature = 21.5f,
                       .BatteryVolts = 3.7f,
                       .RssiText = "-67",
                       .IntervalText = "1"};
}

// The status of a file now.
FileMark markOfFile(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path);
    return fileMarkOf(info);
}

// The I/O floor of a reading: its line added to a file with fdatasync, and a
// page of the given size written from memory already in use into a new file
// that swaps names with the old one, as the program writes its page. The old
// file is removed afterwards, outside the time, as the program's builder
// removes it after the reply.
double ioFloorSeconds(const std::string& appendFile, const std::string& pageFile,
                      std::string_view page) {
    std::string old;
    const auto start = std::chrono::steady_clock::now();
    appendLine(appendFile, kFirstStamp);
    const std::string_view pieces[] = {page};
    if (auto failure = replaceFile(pageFile, pieces, false, 0644, &old))
        throw std::runtime_error(failure->message());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!old.empty()) ::unlink(old.c_str());
    return seconds;
}

double secondsOf(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each round times a reading or a build, then the copy limit on the same
// log, then the I/O floor with the page's size, so that all see the same
// machine; the reported time is the reading's, x_copy_limit and x_io_floor
// how many times those it takes.
//
// Arg 1 is the most threads the build may format on; threads_used is what
// the build can have of them, no more than the processors the process may
// run on (try it under taskset -c 0). Arg 2 is 1 for a
// reading, which the program takes all day: a line is added to the log with
// fdatasync and the same builder, which keeps what it read, builds the page.
// With 0 each round builds from nothing, as at the program's start and
// after the trim. Arg 3 is Days. With arg 4 at 1 everything is on the disk
// before each round (sync), the page of the last build too, as it is when
// readings come a minute apart; with 0 the last page may still be only in
// memory, as when readings come back to back. Between rounds the builder
// removes the old page, as it does once it is idle.
void BM_CreateHighChart(benchmark::State& state) {
    ProgramFolder folder;
    writeLog(folder.logFile(), state.range(0));
    SettingsCopy settings;
    setChartSettings(settings);
    settings.set(Setting::Days, std::to_string(state.range(3)));
    const bool afterReading = state.range(2) != 0;
    const bool onDisk = state.range(4) != 0;
    auto makeBuilder = [&] {
        auto builder = std::make_unique<ChartBuilder>(
            folder.path(), settings, [] { return kFirstStamp; },
            [](const std::string&, const ChartPageChange&) {});
        builder->setMostThreads(static_cast<unsigned>(state.range(1)));
        return builder;
    };
    resetPeakMemory();
    const double before = memoryBytes();
    std::unique_ptr<ChartBuilder> builder = makeBuilder();
    LastReading reading = sampleReading();
    builder->CreateHighChart(reading, ReadingHold(benchLock).held());
    const std::string pageFile = builder->chartFileName();
    const std::string copyFile = folder.path() + "/copy-limit.htm";
    const std::string copyAppendFile = folder.path() + "/copy-limit.log";
    std::int64_t stamp = kFirstStamp + state.range(0) * 60;
    copyLimit(folder.logFile(), copyAppendFile, copyFile, 1);

    double buildSeconds = 0;
    double copySeconds = 0;
    double floorSeconds = 0;
    const std::string floorFile = folder.path() + "/io-floor.htm";
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        builder->removeOldPages();
        if (!afterReading) builder = makeBuilder();
        if (onDisk) syncEverything();
        resetPeakMemory();
        state.ResumeTiming();
        double build = secondsOf([&] {
            if (afterReading) {
                // As the data log tells the builder after its own append.
                const FileMark found = markOfFile(folder.logFile());
                appendLine(folder.logFile(), stamp += 60);
                builder->logAppended(found, markOfFile(folder.logFile()));
            }
            builder->CreateHighChart(reading, ReadingHold(benchLock).held());
        });
        state.SetIterationTime(build);
        buildSeconds += build;
        peak = std::max(peak, peakMemoryBytes());
        state.PauseTiming();
        const auto pageBytes = static_cast<std::size_t>(fs::file_size(pageFile));
        if (onDisk) syncEverything();
        copySeconds +=
            secondsOf([&] { copyLimit(folder.logFile(), copyAppendFile, copyFile, pageBytes); });
        {
            // Touched before the time starts, and gone before the next
            // build's peak is taken.
            const std::string floorPage(pageBytes, 'x');
            if (onDisk) syncEverything();
            floorSeconds += ioFloorSeconds(copyAppendFile, floorFile, floorPage);
        }
        state.ResumeTiming();
    }

    state.counters["log_MB"] = static_cast<double>(fs::file_size(folder.logFile())) / 1e6;
    state.counters["page_MB"] = static_cast<double>(fs::file_size(pageFile)) / 1e6;
    // The peak of the build itself, and what the builder holds between
    // builds: the memory of the process after a build, less that before the
    // builder was made.
    state.counters["peak_RSS_MB"] = peak / 1e6;
    builder->CreateHighChart(reading, ReadingHold(benchLock).held());
    builder->removeOldPages();
    state.counters["held_MB"] = (memoryBytes() - before) / 1e6;
    const auto rounds = static_cast<double>(state.iterations());
    state.counters["copy_limit_ms"] = copySeconds / rounds * 1e3;
    state.counters["x_copy_limit"] = buildSeconds / copySeconds;
    state.counters["io_floor_ms"] = floorSeconds / rounds * 1e3;
    state.counters["x_io_floor"] = buildSeconds / floorSeconds;
    state.counters["threads_used"] =
        std::min<double>(static_cast<double>(state.range(1)), chart::usableCores());
}
BENCHMARK(BM_CreateHighChart)
    ->ArgNames({"lines", "threads", "reading", "days", "on_disk"})
    // A reading on logs of three sizes, hot.
    ->Args({10'000, ChartBuilder::kMostThreads, 1, 1000, 0})
    ->Args({100'000, ChartBuilder::kMostThreads, 1, 1000, 0})
    ->Args({1'000'000, ChartBuilder::kMostThreads, 1, 1000, 0})
    ->Args({1'000'000, ChartBuilder::kMostThreads, 1, 1, 0})
    // The same with the page on the disk before each reading.
    ->Args({1'000'000, ChartBuilder::kMostThreads, 1, 1000, 1})
    ->Args({1'000'000, ChartBuilder::kMostThreads, 1, 1, 1})
    // From nothing, on 1, 2, 4 and 8 threads at the most.
    ->Args({1'000'000, 1, 0, 1000, 0})
    ->Args({1'000'000, 2, 0, 1000, 0})
    ->Args({1'000'000, 4, 0, 1000, 0})
    ->Args({1'000'000, ChartBuilder::kMostThreads, 0, 1000, 0})
    ->Args({1'000'000, ChartBuilder::kMostThreads, 0, 1000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// An append syncs its line before the reading is answered, and keeps the
// backup equal to the log before it by adding what the log gained; the first
// append of a run compares the backup that the last run left with the log. Arg 1 is 1 with the
// sync, 0 with it left out, so the two rows show what the sync costs.
void BM_DataLogAppend(benchmark::State& state) {
    ProgramFolder folder;
    writeLog(folder.logFile(), state.range(0));
    // The backup that the last run left, as a log in use has it.
    fs::copy_file(folder.logFile(), fs::path(folder.logFile()).replace_extension(".bak"));
    std::int64_t stamp = kFirstStamp + state.range(0) * 60;
    SyncFile noSync = [](int) { return 0; };
    DataLog log(
        folder.logFile(), LocaleFormat{"."}, [&stamp] { return stamp += 60; },
        state.range(1) != 0 ? SyncFile{} : noSync);
    LastReading reading = sampleReading();

    double before = bytesWrittenSoFar().best();
    log.append(reading);
    state.counters["first_append_MB"] = (bytesWrittenSoFar().best() - before) / 1e6;

    resetPeakMemory();
    before = bytesWrittenSoFar().best();
    for (auto _ : state) benchmark::DoNotOptimize(log.append(reading));
    const double written = bytesWrittenSoFar().best() - before;

    state.counters["written_KB/reading"] =
        written / 1e3 /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["log_MB"] = static_cast<double>(fs::file_size(folder.logFile())) / 1e6;
    state.counters["peak_RSS_MB"] = peakMemoryBytes() / 1e6;
}
BENCHMARK(BM_DataLogAppend)
    ->Args({1'000'000, 1})
    ->Args({1'000'000, 0})
    ->ArgNames({"lines", "sync"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
