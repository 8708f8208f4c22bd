#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chart/ChartPage.h"
#include "core/ChartPageChange.h"
#include "core/Clock.h"
#include "core/FileMark.h"
#include "core/LastReading.h"
#include "core/SettingsSource.h"

namespace corvalis {

namespace chart {
struct KeptLog;
class LastPage;
class OldPages;
class PageFile;
}  // namespace chart

// The files of one transmitter's chart.
struct ChartFiles {
    std::string dataLog;       // read
    std::string page;          // written
    std::string userTemplate;  // used instead of the built-in one while it exists
};

// The first transmitter's: Data/HCDataFile.txt, HighChart.htm and
// HighChart-template.htm in the program folder.
[[nodiscard]] ChartFiles programFolderChartFiles(const std::string& programFolder);
// A transmitter of [Extras] Devices: Data/<key>/HCDataFile.txt and
// HighChart_<key>.htm, with the first one's template. The '_' keeps its page
// apart from the template, live.htm and hidden names.
[[nodiscard]] ChartFiles deviceChartFiles(const std::string& programFolder, std::string_view key);

// Builds a chart page (HighChart.htm) from a data log and the page
// template (the user template when it exists, else the built-in one), then
// hands the page to showPage.
class ChartBuilder {
public:
    // Called with the page's path after every build that wrote it, and with
    // how the page differs from the one before; it must not wait for the
    // window.
    using ShowPage = std::function<void(const std::string& path, const ChartPageChange& change)>;

    // settings: where the chart's settings are read (ChartTitle, Days,
    // MaxTemp, MinTemp, Interval).
    ChartBuilder(ChartFiles files, const SettingsSource& settings, LocalClock clock,
                 ShowPage showPage);
    ~ChartBuilder();
    ChartBuilder(const ChartBuilder&) = delete;
    ChartBuilder& operator=(const ChartBuilder&) = delete;

    [[nodiscard]] const std::string& chartFileName() const { return files_.page; }
    [[nodiscard]] const std::string& dataFileName() const { return files_.dataLog; }

    // CreateHighChart, with ReadingLock held. A build that stops
    // throws std::runtime_error; no page is written then. What a build read
    // and formatted is kept for the next one, which then reads and formats
    // only the lines the log gained: when the file is as the last build read
    // it, or as the program's own appends (logAppended) made it of that, only
    // the bytes after its old end are read; else the whole log is read, and
    // what was kept still serves as long as the log's first bytes are those
    // it read (a digest of them tells). The log is read, never mapped, so a
    // log cut short meanwhile is read again, and stops the build when it is
    // cut short once more.
    // The page is the same as one built from nothing. A template that names
    // the page's hook, corvalisUpdate, and a title and axis settings without
    // "%%" let a page that only gained points at the end and lost some at the
    // start, with its subtitle and signal strength, be told as such a change.
    // Built from nothing,
    // a log of megabytes is indexed and formatted on up to seven more
    // threads (no more than the processors the process may run on), all
    // ended before the build returns.
    void CreateHighChart(const LastReading& reading, ReadingLockHeld held);

    // Told by the data log after each line it appended, with ReadingLock
    // held: the log as the append found it and as it left it.
    void logAppended(const FileMark& before, const FileMark& after);

    // The most threads a build indexes and formats on, this one included: at least 1,
    // at most kMostThreads, the default. The page is the same with any number.
    static constexpr unsigned kMostThreads = 8;
    void setMostThreads(unsigned most);

    // The page a build replaces is removed on a task of the builder's own
    // once no build has run for a quiet moment (kQuietBeforeRemoval unless
    // set), so that the reading waits neither for the removal nor for a
    // removal still going. A build that finds an old page still waiting has
    // it removed beside its own work and writes its page once it is gone, so
    // that at most one old page is ever there. The builder's end removes what
    // still waits.
    static constexpr std::chrono::milliseconds kQuietBeforeRemoval{250};
    void setQuietBeforeRemoval(std::chrono::milliseconds quiet);
    // Removes the replaced pages that still wait, now.
    void removeOldPages();

private:
    ChartFiles files_;
    const SettingsSource& settings_;
    LocalClock clock_;
    ShowPage showPage_;
    unsigned mostThreads_ = kMostThreads;
    std::unique_ptr<chart::KeptLog> kept_;
    std::unique_ptr<chart::LastPage> lastPage_;
    // The page the last build wrote, which the next one copies its kept
    // points from.
    std::unique_ptr<chart::PageFile> pageFile_;
    // The log as the program's own appends since the last build found it
    // first and left it last.
    std::optional<FileMark> appendedFrom_;
    FileMark appendedTo_;
    std::unique_ptr<chart::OldPages> oldPages_;
    // The page's frame (nothing when a typed value holds a placeholder), and
    // the template and typed values it was made from (no template before the
    // first build).
    std::optional<std::string> frameTemplate_;
    PageValues frameValues_;
    std::optional<std::string> frame_;
    // The page of that template and those values with its subtitle and
    // signal strength left open.
    std::optional<ChartPage> openPage_;
};

}  // namespace corvalis
