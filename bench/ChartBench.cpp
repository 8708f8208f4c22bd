// The chart is rebuilt from the whole log after every reading, and the log
// holds up to a reading a minute for as many days as the trim keeps. These
// benchmarks time a build and an append on logs of that kind and report the
// page's size and the peak memory of the process while they ran.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVALIS_APP=OFF
//         -DCORVALIS_TESTS=OFF && ninja -C build-bench chart_bench && build-bench/bench/chart_bench

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "chart/ChartBuilder.h"
#include "core/LastReading.h"
#include "core/SettingsCopy.h"
#include "store/DataLog.h"

namespace {

namespace fs = std::filesystem;
using namespace corvalis;

constexpr std::int64_t kFirstStamp = 1709622540;  // 2024-03-05 07:09:00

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

// One reading a minute, with values that move the way a real sensor's do.
// Written in pieces so that the benchmark's memory figure is the build's,
// not the generator's.
void writeLog(const std::string& path, std::int64_t lines) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot create " + path);
    char line[64];
    for (std::int64_t k = 0; k < lines; ++k) {
        int temperature = 1800 + static_cast<int>((k * 7) % 800);  // 18.00 to 25.99
        int volts = 420 - static_cast<int>((k / 1440) % 50);       // falls a little each day
        int rssi = -50 - static_cast<int>(k % 31);
        int n = std::snprintf(line, sizeof line, "%lld;%d.%02d;%d.%02d;%d\r\n",
                              static_cast<long long>(kFirstStamp + k * 60), temperature / 100,
                              temperature % 100, volts / 100, volts % 100, rssi);
        std::fwrite(line, 1, static_cast<std::size_t>(n), file);
    }
    std::fclose(file);
}

// The peak resident memory can be reset on Linux, which makes the figure
// belong to one benchmark; elsewhere it is the peak of the whole run. The
// heap is trimmed first so that what earlier benchmarks freed but the
// allocator kept does not count.
void resetPeakMemory() {
    ::malloc_trim(0);
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

double peakMemoryBytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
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

void BM_CreateHighChart(benchmark::State& state) {
    ProgramFolder folder;
    writeLog(folder.logFile(), state.range(0));
    SettingsCopy settings;
    setChartSettings(settings);
    ChartBuilder builder(
        folder.path(), settings, [] { return kFirstStamp; }, [](const std::string&) {});
    LastReading reading = sampleReading();

    resetPeakMemory();
    for (auto _ : state) builder.CreateHighChart(reading);

    auto logBytes = static_cast<double>(fs::file_size(folder.logFile()));
    auto pageBytes = static_cast<double>(fs::file_size(builder.chartFileName()));
    state.counters["log_MB"] = logBytes / 1e6;
    state.counters["page_MB"] = pageBytes / 1e6;
    state.counters["peak_RSS_MB"] = peakMemoryBytes() / 1e6;
    state.counters["lines/s"] = benchmark::Counter(
        static_cast<double>(state.range(0)) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CreateHighChart)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

// The append copies the whole log to its backup before it adds the line, so
// its cost grows with the log as well.
void BM_DataLogAppend(benchmark::State& state) {
    ProgramFolder folder;
    writeLog(folder.logFile(), state.range(0));
    std::int64_t stamp = kFirstStamp + state.range(0) * 60;
    DataLog log(folder.logFile(), LocaleFormat{"."}, [&stamp] { return stamp += 60; });
    LastReading reading = sampleReading();

    resetPeakMemory();
    for (auto _ : state) benchmark::DoNotOptimize(log.append(reading));

    state.counters["log_MB"] = static_cast<double>(fs::file_size(folder.logFile())) / 1e6;
    state.counters["peak_RSS_MB"] = peakMemoryBytes() / 1e6;
}
BENCHMARK(BM_DataLogAppend)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
