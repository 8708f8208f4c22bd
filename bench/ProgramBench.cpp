// A reading's way through the whole program: the real executable, started
// as a user starts it on Qt's offscreen platform with a 1 000 000-line log
// beside it, is sent readings over HTTP on 127.0.0.1 one after another,
// back to back or, as with readings a minute apart, each after a moment's
// rest with everything synced to the disk.
// Each round trip (connect, request, the log's append and the chart's
// build, reply, close) is timed against the copy limit measured in the same
// run on the same log and page; the bytes the program's own process had
// written (the browser engine's child processes are not counted) and the
// processor time of those child processes, the view's, are read from /proc
// around the readings; and the opens of the chart page are watched with
// inotify: the builder replaces the page without opening it, so each open
// is one load by the view.
//
//   cmake -S . -B build-pbench -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-pbench --target program_bench
//   build-pbench/bench/program_bench [readings, 10 unless given] [rows, e.g. 1,2]

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchLog.h"
#include "core/Clock.h"
#include "core/FileNames.h"
#include "support/Poll.h"
#include "support/ProgramLauncher.h"
#include "support/RawClient.h"
#include "support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace corvalis;
using namespace corvalis::bench;
using corvalis::test::TempFolder;

constexpr std::int64_t kLogLines = 1'000'000;

// The view is taken to be done when its processes and the program together
// use less than this much processor time over a quiet window.
constexpr double kQuietCpuSeconds = 0.05;
constexpr auto kQuietWindow = 1s;
// Bounds on every wait, so that the whole run stays within a few minutes.
constexpr auto kStartBound = 30s;
constexpr auto kSettleBound = 60s;
constexpr auto kExitBound = 15s;
// Before a reading on the disk, the program is left idle this long.
constexpr auto kIdleBeforeReading = 500ms;

double secondsOf(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// utime + stime of one process in seconds, and its parent; false when it
// has gone.
bool processTimes(pid_t pid, double& cpuSeconds, pid_t& parent) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The name in parentheses may hold blanks; the fields count from after it.
    auto close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::vector<std::string> fields;
    std::size_t at = close + 2;
    while (at < text.size()) {
        auto end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        fields.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // Field 3 (state) is fields[0]: ppid is field 4, utime 14, stime 15.
    if (fields.size() < 13) return false;
    parent = static_cast<pid_t>(std::stol(fields[1]));
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    cpuSeconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
    return true;
}

struct CpuSplit {
    double program = 0;        // the program's own process, all its threads
    double descendants = 0;    // the web engine's processes started by it
    int processes = 0;         // how many of those were running
    double residentBytes = 0;  // of the program and those processes together
    [[nodiscard]] double total() const { return program + descendants; }
};

// The resident memory of a process (VmRSS), 0 when it has gone.
double residentBytesOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) * 1024;
    return 0;
}

CpuSplit cpuOf(pid_t program) {
    std::map<pid_t, std::pair<pid_t, double>> all;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc)) {
            char* end = nullptr;
            long pid = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0') continue;
            double cpu = 0;
            pid_t parent = 0;
            if (processTimes(static_cast<pid_t>(pid), cpu, parent))
                all[static_cast<pid_t>(pid)] = {parent, cpu};
        }
        ::closedir(proc);
    }
    CpuSplit split;
    if (auto self = all.find(program); self != all.end()) split.program = self->second.second;
    std::set<pid_t> family{program};
    split.residentBytes = residentBytesOf(program);
    // Parents come before their children in pid order except after a
    // wrap, so the walk is repeated until it finds no one new.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, entry] : all) {
            if (family.count(pid) == 0 && family.count(entry.first) != 0) {
                family.insert(pid);
                split.descendants += entry.second;
                split.residentBytes += residentBytesOf(pid);
                ++split.processes;
                grew = true;
            }
        }
    }
    return split;
}

// Counts the opens of one file of a folder by any process.
class OpenCounter {
public:
    OpenCounter(const std::string& folder, std::string name) : name_(std::move(name)) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN) < 0)
            throw std::runtime_error("cannot watch " + folder);
    }
    ~OpenCounter() { ::close(fd_); }
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;

    // Opens since the last call.
    int take() {
        int opens = 0;
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (char* at = buffer; at < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                if (event->len > 0 && name_ == event->name) ++opens;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return opens;
    }

private:
    int fd_ = -1;
    std::string name_;
};

// Waits until the program and its view have gone quiet; the seconds it took,
// or a negative number when the bound ran out first. The most memory the
// program and its view held together at a look, every tenth of a second, is
// noted in peakBytes.
double settle(pid_t pid, double* peakBytes = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    double before = cpuOf(pid).total();
    while (std::chrono::steady_clock::now() - start < kSettleBound) {
        for (auto quiet = std::chrono::steady_clock::now() + kQuietWindow;
             std::chrono::steady_clock::now() < quiet;) {
            std::this_thread::sleep_for(100ms);
            if (peakBytes) *peakBytes = std::max(*peakBytes, cpuOf(pid).residentBytes);
        }
        double now = cpuOf(pid).total();
        if (now - before < kQuietCpuSeconds)
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        before = now;
    }
    return -1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double mean(const std::vector<double>& values) {
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

struct Result {
    int days = 0;
    bool minimised = false;  // the window starts minimised: the view loads nothing
    bool onDisk = false;     // everything synced to the disk before each reading
    // The built-in template as it was before the view brought the chart up
    // to date in place, as a user's template written out then, and the
    // browser engine's flags of then: the view loads every page, and the
    // script engine runs its points as code.
    bool earlierTemplate = false;
    double logMegabytes = 0;
    double pageMegabytes = 0;
    double startSeconds = 0;  // until the view was quiet after start-up
    std::vector<double> roundTrips;
    std::vector<double> copyLimits;
    std::vector<double> writtenByReading;  // from just before its request to its reply
    BytesWritten written;                  // over all readings, until the view was quiet again
    CpuSplit cpu;                          // the same
    int pageOpens = 0;
    int startOpens = 0;
    int viewProcesses = 0;
    double residentBytes = 0;      // of the program and its view once quiet after start-up
    double peakResidentBytes = 0;  // the most of them, from the first reading until quiet
    bool settled = true;
};

Result run(int days, bool minimised, bool onDisk, bool earlierTemplate, int readings) {
    Result result;
    result.days = days;
    result.minimised = minimised;
    result.onDisk = onDisk;
    result.earlierTemplate = earlierTemplate;

    TempFolder root;
    TempFolder elsewhere;  // the current folder it is started from
    const std::string folder = root.path();
    test::ProgramLauncher program(folder, folder);
    program.makeFolders();
    program.install(CORVALIS_PROGRAM);
    const std::string executable = program.programFile();
    fs::create_directory(folder + "/Data");
    if (earlierTemplate)
        fs::copy_file(CORVALIS_EARLIER_TEMPLATE, inFolder(folder, fileNames::userTemplate));

    // The log ends a minute before now, as a log in use does, so that Days
    // picks the stretch of it that a user would see.
    const std::string logFile = inFolder(folder, fileNames::dataLog);
    writeLog(logFile, kLogLines, localWallClockNow() - kLogLines * 60);
    result.logMegabytes = static_cast<double>(fs::file_size(logFile)) / 1e6;
    // And its backup as the last run left it: the log before its last line.
    {
        const std::string backup = fs::path(logFile).replace_extension(".bak").string();
        fs::copy_file(logFile, backup);
        std::string last = test::readFile(logFile);
        last.pop_back();  // its line end
        fs::resize_file(backup, last.rfind('\n') + 1);
        // On the disk already, as the files of a log in use are: else the
        // first reading's sync would write the whole log out.
        for (const std::string& file : {logFile, backup}) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                ::fsync(fd);
                ::close(fd);
            }
        }
    }

    const std::uint16_t port = test::freePort();
    if (port == 0) throw std::runtime_error("no free port");
    std::ofstream(executable + std::string(fileNames::settingsSuffix))
        << "[ESP8266]\r\nPort=" << port
        << "\r\nAuto=1\r\nUseThisIP=1\r\nIP=127.0.0.1\r\nID=T1\r\nDays=" << days
        << "\r\nStartMinimized=" << (minimised ? 1 : 0) << "\r\n";

    OpenCounter opens(folder, std::string(fileNames::chartPage));
    const std::string outputFile = elsewhere.path() + "/output.log";
    // The earlier template runs with the browser engine's flags of then.
    std::vector<std::string> environment;
    if (earlierTemplate) environment.push_back("QTWEBENGINE_CHROMIUM_FLAGS=--log-level=3");
    if (const std::string failure = program.start(environment, elsewhere.path(), outputFile);
        !failure.empty())
        throw std::runtime_error(failure);
    const pid_t pid = program.process().pid();
    result.startSeconds = secondsOf([&] {
        if (program.waitUntilListening(port, kStartBound) != test::ProgramLauncher::Wait::ready)
            throw std::runtime_error("the program does not listen on port " + std::to_string(port) +
                                     "; its output:\n" + test::readFile(outputFile));
        if (settle(pid) < 0) result.settled = false;
    });
    result.startOpens = opens.take();

    const std::string pageFile = inFolder(folder, fileNames::chartPage);
    const std::string copyFile = folder + "/copy-limit.htm";
    const std::string copyAppendFile = folder + "/copy-limit.log";
    copyLimit(logFile, copyAppendFile, copyFile, 1);
    const std::string ioFile = "/proc/" + std::to_string(pid) + "/io";
    const BytesWritten writtenBefore = bytesWrittenSoFar(ioFile);
    const CpuSplit cpuBefore = cpuOf(pid);
    result.residentBytes = cpuBefore.residentBytes;
    result.peakResidentBytes = cpuBefore.residentBytes;
    for (int k = 0; k < readings; ++k) {
        if (onDisk) {
            // As with readings a minute apart: the program and its view have
            // done with the last reading, and the last page is on the disk.
            if (k > 0 && settle(pid, &result.peakResidentBytes) < 0) result.settled = false;
            std::this_thread::sleep_for(kIdleBeforeReading);
            syncEverything();
        }
        test::RawReply reply;
        const double before = bytesWrittenSoFar(ioFile).best();
        result.roundTrips.push_back(secondsOf([&] {
            reply = test::get(port, "/?id=T1&leftaxis=21.5&rightaxis=3950&rssi=-67&interval=1");
        }));
        result.writtenByReading.push_back(bytesWrittenSoFar(ioFile).best() - before);
        if (reply.status != 200 || reply.body.find("received") == std::string::npos)
            throw std::runtime_error("reading " + std::to_string(k + 1) + " was not taken:\n" +
                                     reply.raw);
        // The copy limit of the page the reading has just had built.
        const auto pageBytes = static_cast<std::size_t>(fs::file_size(pageFile));
        result.pageMegabytes = static_cast<double>(pageBytes) / 1e6;
        if (onDisk) syncEverything();
        result.copyLimits.push_back(
            secondsOf([&] { copyLimit(logFile, copyAppendFile, copyFile, pageBytes); }));
    }
    if (settle(pid, &result.peakResidentBytes) < 0) result.settled = false;
    const BytesWritten writtenAfter = bytesWrittenSoFar(ioFile);
    const CpuSplit cpuAfter = cpuOf(pid);
    result.pageOpens = opens.take();
    result.written.storage = writtenAfter.storage - writtenBefore.storage;
    result.written.handed = writtenAfter.handed - writtenBefore.handed;
    result.cpu.program = cpuAfter.program - cpuBefore.program;
    result.cpu.descendants = cpuAfter.descendants - cpuBefore.descendants;
    result.viewProcesses = cpuAfter.processes;

    if (!program.closeWith(SIGTERM, kExitBound))
        std::fprintf(stderr, "the program did not end on SIGTERM\n");
    return result;
}

std::string millisecondsOf(const std::vector<double>& seconds) {
    std::string text;
    char one[32];
    for (double value : seconds) {
        std::snprintf(one, sizeof one, "%s%.0f", text.empty() ? "" : " ", value * 1e3);
        text += one;
    }
    return text;
}

void printTable(const std::vector<Result>& results, int readings) {
    std::printf("\n%d readings one after another on a %lld-line log (%.0f MB)\n\n", readings,
                static_cast<long long>(kLogLines), results.front().logMegabytes);
    std::printf(
        "| Days | page | copy limit | round trip: median; mean | round trip / copy limit |"
        " written by the program (write_bytes): first reading; each later one (median); mean"
        " per reading until the view is quiet | CPU per reading: program; view |"
        " page loads by the view | memory of program and view: quiet after start-up; most"
        " during the readings |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const Result& r : results) {
        const double n = static_cast<double>(r.roundTrips.size());
        const std::vector<double> later(r.writtenByReading.begin() + 1, r.writtenByReading.end());
        std::printf(
            "| %d%s%s%s | %.2f MB | %.1f ms | %.1f ms; %.1f ms | %.2f | %.2f MB; %.3f MB; %.2f MB |"
            " %.0f ms; %.0f ms | %d for %d readings | %.0f MB; %.0f MB |\n",
            r.days, r.minimised ? ", window minimised" : "",
            r.earlierTemplate ? ", the earlier template (loads)" : "",
            r.onDisk ? ", page on disk" : ", hot", r.pageMegabytes, median(r.copyLimits) * 1e3,
            median(r.roundTrips) * 1e3, mean(r.roundTrips) * 1e3,
            median(r.roundTrips) / median(r.copyLimits), r.writtenByReading.front() / 1e6,
            later.empty() ? 0.0 : median(later) / 1e6, r.written.best() / n / 1e6,
            r.cpu.program / n * 1e3, r.cpu.descendants / n * 1e3, r.pageOpens, static_cast<int>(n),
            r.residentBytes / 1e6, r.peakResidentBytes / 1e6);
    }
    std::printf("\n");
    for (const Result& r : results) {
        const double n = static_cast<double>(r.roundTrips.size());
        std::printf(
            "Days %d%s%s: round trips %s ms; copy limits %s ms; ratio of means %.2f; wchar %.2f MB"
            " per reading; start-up until quiet %.1f s with %d load(s) of the page; %d web"
            " engine processes%s\n",
            r.days, r.minimised ? " minimised" : "", r.onDisk ? " on disk" : " hot",
            millisecondsOf(r.roundTrips).c_str(), millisecondsOf(r.copyLimits).c_str(),
            mean(r.roundTrips) / mean(r.copyLimits), r.written.handed / n / 1e6, r.startSeconds,
            r.startOpens, r.viewProcesses,
            r.settled ? "" : "; the view did not go quiet within the bound");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int readings = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    // Which rows to run, counted from 1 ("1,2"); all unless given.
    const std::string only = argc > 2 ? std::string(",") + argv[2] + "," : std::string();
    try {
        std::vector<Result> results;
        // The last run leaves the view out, to show what it costs the others.
        // The earlier template shows what every reading cost the view when
        // it loaded each page.
        const struct {
            int days;
            bool minimised;
            bool onDisk;
            bool earlierTemplate;
        } runs[] = {{1000, false, true, false},  {1000, false, true, true},
                    {1000, false, false, false}, {1, false, true, false},
                    {1, false, true, true},      {1000, true, true, false}};
        int row = 0;
        for (const auto& r : runs) {
            ++row;
            if (!only.empty() && only.find("," + std::to_string(row) + ",") == std::string::npos)
                continue;
            std::fprintf(stderr, "Days %d%s%s%s ...\n", r.days, r.minimised ? ", minimised" : "",
                         r.earlierTemplate ? ", the earlier template (loads)" : "",
                         r.onDisk ? ", on disk" : ", hot");
            results.push_back(run(r.days, r.minimised, r.onDisk, r.earlierTemplate, readings));
        }
        printTable(results, readings);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "program_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
