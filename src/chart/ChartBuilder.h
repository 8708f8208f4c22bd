#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/ChartPageChange.h"
#include "core/Clock.h"
#include "core/LastReading.h"
#include "core/SettingsCopy.h"

namespace corvalis {

namespace chart {
struct KeptLog;
class LastPage;
class OldPages;
}  // namespace chart

// Builds the chart page HighChart.htm from the data log and the page
// template ("HighChart-template.htm" in the program folder when it exists,
// else the built-in one), then hands the page to showPage.
class ChartBuilder {
public:
    // Called with the page's path after every build that wrote it, and with
    // how the page differs from the one before; it must not wait for the
    // window.
    using ShowPage = std::function<void(const std::string& path, const ChartPageChange& change)>;

    // settings: the chart's settings are read from the copy (ChartTitle,
    // Days, MaxTemp, MinTemp, Interval).
    ChartBuilder(std::string programFolder, const SettingsCopy& settings, LocalClock clock,
                 ShowPage showPage);
    ~ChartBuilder();
    ChartBuilder(const ChartBuilder&) = delete;
    ChartBuilder& operator=(const ChartBuilder&) = delete;

    [[nodiscard]] const std::string& chartFileName() const { return chartFileName_; }
    [[nodiscard]] const std::string& dataFileName() const { return dataFileName_; }

    // CreateHighChart, with ReadingLock held. A build that stops
    // throws std::runtime_error; no page is written then. What a build read
    // and formatted is kept for the next one, which then reads and formats
    // only the lines the log gained: when it is the same file, longer than
    // it was, and the bytes at its old end are those read then, only the
    // bytes after them are looked at; else, as long as the log's first
    // bytes are still those it read (a digest of them tells).
    // The page is the same as one built from nothing. A template that names
    // the page's hook, corvalisUpdate, and a title and axis settings without
    // "%%" let a page that only gained points at the end and lost some at the
    // start, with its subtitle and signal strength, be told as such a change.
    // Built from nothing,
    // a log of megabytes is indexed and formatted on up to seven more
    // threads (no more than the machine has cores), all ended before the
    // build returns.
    void CreateHighChart(const LastReading& reading, ReadingLockHeld held);

    // The most threads a build indexes and formats on, this one included: at least 1,
    // at most kMostThreads, the default. The page is the same with any number.
    static constexpr unsigned kMostThreads = 8;
    void setMostThreads(unsigned most);

    // The page a build replaces is removed on a task of the builder's own
    // once no build has run for a quiet moment (kQuietBeforeRemoval unless
    // set), so that the reading waits neither for the removal nor for a
    // removal still going. The builder's end removes what still waits.
    static constexpr std::chrono::milliseconds kQuietBeforeRemoval{250};
    void setQuietBeforeRemoval(std::chrono::milliseconds quiet);
    // Removes the replaced pages that still wait, now.
    void removeOldPages();

private:
    std::string programFolder_;
    std::string dataFileName_;
    std::string chartFileName_;
    const SettingsCopy& settings_;
    LocalClock clock_;
    ShowPage showPage_;
    unsigned mostThreads_ = kMostThreads;
    std::unique_ptr<chart::KeptLog> kept_;
    std::unique_ptr<chart::LastPage> lastPage_;
    std::unique_ptr<chart::OldPages> oldPages_;
};

}  // namespace corvalis
