#include "chart/ChartBuilder.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "chart/ChartPage.h"
#include "chart/detail/KeptLog.h"
#include "chart/detail/LastPage.h"
#include "chart/detail/MappedFile.h"
#include "chart/detail/OldPages.h"
#include "chart/detail/PageFile.h"
#include "core/AtomicFile.h"
#include "core/FileNames.h"
#include "core/NumberText.h"
#include "core/RegularFile.h"
#include "core/Text.h"

namespace corvalis {

namespace {

// An optional minus sign and one or more digits, as the signal strength is
// shown.
bool isSignedDigits(std::string_view text) {
    if (text.starts_with('-')) text.remove_prefix(1);
    return !text.empty() && std::all_of(text.begin(), text.end(), isDigit);
}

// The page without what a change brings: its points, subtitle and signal
// strength. Pages with the same frame differ in those alone, unless a typed
// value holds a placeholder, which then takes one of them in.
std::optional<std::string> frameOf(std::string_view templateText, PageValues values) {
    for (const std::string* typed :
         {&values.title, &values.interval, &values.maxTemp, &values.minTemp})
        if (typed->find("%%") != std::string::npos) return std::nullopt;
    values.subtitle.clear();
    values.rssi.clear();
    const ChartPage page(templateText, values);
    std::string frame;
    for (std::string_view piece : page.pieces()) frame.append(piece);
    return frame;
}

// The template and the typed values, which the frame and the page left
// open are made from.
bool sameFrameSource(std::string_view templateText, const PageValues& values,
                     const std::optional<std::string>& keptTemplate, const PageValues& kept) {
    return keptTemplate && *keptTemplate == templateText && kept.title == values.title &&
           kept.interval == values.interval && kept.maxTemp == values.maxTemp &&
           kept.minTemp == values.minTemp;
}

// How the page just written differs from the one before it.
ChartPageChange changeOf(chart::LastPage& lastPage, const chart::KeptLog& kept,
                         const chart::LogChart& logChart, std::string_view templateText,
                         const PageValues& values, const chart::PageFile& pageFile,
                         std::optional<std::string> frame) {
    const bool onPage = kept.parts.empty() || kept.parts.front().onPage;
    const bool hook =
        onPage && frame && templateText.find("corvalisUpdate") != std::string_view::npos;
    ChartPageChange change = lastPage.pageWritten(
        kept.parts, logChart.startLine, logChart.keptLines, std::move(frame).value_or(""), hook,
        [&pageFile](std::int64_t offset, std::size_t size) { return pageFile.read(offset, size); });
    change.subtitle = values.subtitle;
    change.rssi = values.rssi;
    return change;
}

// The log as a build read it: what the page takes from it, and its bytes,
// which the page's new points are formatted from.
struct ReadLog {
    chart::LogChart chart;
    chart::LogBytes bytes;
};

// The log brought into the kept one, or nothing when there is no line to
// draw. Read with reads, so that a build after a reading reads only the lines
// the log gained; one from nothing reads them all at once. A log cut short
// while it is read is read again from nothing, once. A build that stops
// starts from nothing the next time.
std::optional<ReadLog> readLog(const std::string& file, std::unique_ptr<chart::KeptLog>& kept,
                               const std::optional<chart::OwnAppends>& appended, std::int64_t days,
                               unsigned mostThreads) {
    chart::LogMemory earlier = kept ? std::move(kept->memory) : chart::LogMemory{};
    for (int attempt = 0;; ++attempt) {
        std::optional<chart::LogBytes> log =
            chart::LogBytes::open(file, "the data log", !kept, std::move(earlier));
        if (!log || log->size() == 0) return std::nullopt;
        if (!kept) kept = std::make_unique<chart::KeptLog>();
        try {
            chart::LogChart chart = chart::chartFromLog(
                *kept, *log, attempt == 0 ? appended : std::nullopt, days, mostThreads);
            return ReadLog{chart, std::move(*log)};
        } catch (const chart::CutShort&) {
            kept.reset();
            if (attempt > 0) throw;
        } catch (...) {
            kept.reset();
            throw;
        }
    }
}

// "Chart for " + the days shown, and the time of the next reading when the
// reading tells its interval.
std::string subtitleOf(const chart::LogChart& logChart, const std::string& intervalText,
                       const LocalClock& clock) {
    std::string subtitle = "Chart for " + std::string(logChart.lessThanADay ? "<" : "") +
                           std::to_string(logChart.dayCount) +
                           (logChart.dayCount == 1 ? " day" : " days");
    if (intervalText.empty()) return subtitle;
    std::optional<std::int64_t> minutes = parseWholeNumber(intervalText);
    if (!minutes)
        throw std::runtime_error("The reading interval '" + intervalText +
                                 "' is not a whole number of minutes");
    return subtitle + "  ~ Next reading: " + chart::clockText(clock(), *minutes) + " ";
}

// Writes the page, not synced: it is made anew at every start. Until the new
// page has its name the kept points are of the old one; a write that fails
// leaves them of no use. Gives back the old page's descriptor, for its
// removal to close.
int writeChartPage(const std::string& path, const ChartPage& page,
                   std::unique_ptr<chart::KeptLog>& kept, chart::PageFile& pageFile,
                   std::int64_t startLine, unsigned mostThreads, chart::LogBytes& bytes,
                   std::string& oldPage) {
    chart::PlacedParts placed;
    auto write = [&](int fd) {
        return chart::writePage(fd, page.segments(), kept->parts, startLine, pageFile, mostThreads,
                                &bytes, placed);
    };
    int written = -1;
    MaybeFailure failure;
    try {
        failure = replaceFile(path, write, false, 0644, &oldPage, &written);
    } catch (...) {
        kept.reset();
        throw;
    }
    if (failure) {
        kept.reset();
        throw FileFailure("Cannot write the chart page " + path + ": " + failure->message(),
                          failure->error());
    }
    const int old = pageFile.written(written);
    chart::placeParts(kept->parts, startLine, placed);
    return old;
}

}  // namespace

ChartFiles programFolderChartFiles(const std::string& programFolder) {
    return ChartFiles{.dataLog = inFolder(programFolder, fileNames::dataLog),
                      .page = inFolder(programFolder, fileNames::chartPage),
                      .userTemplate = inFolder(programFolder, fileNames::userTemplate)};
}

ChartFiles deviceChartFiles(const std::string& programFolder, std::string_view key) {
    const std::string folder = inFolder(inFolder(programFolder, fileNames::dataFolder), key);
    return ChartFiles{.dataLog = inFolder(folder, "HCDataFile.txt"),
                      .page = inFolder(programFolder, "HighChart_" + std::string(key) + ".htm"),
                      .userTemplate = inFolder(programFolder, fileNames::userTemplate)};
}

ChartBuilder::ChartBuilder(ChartFiles files, const SettingsSource& settings, LocalClock clock,
                           ShowPage showPage)
    : files_(std::move(files)),
      settings_(settings),
      clock_(std::move(clock)),
      showPage_(std::move(showPage)),
      lastPage_(std::make_unique<chart::LastPage>()),
      pageFile_(std::make_unique<chart::PageFile>()),
      oldPages_(std::make_unique<chart::OldPages>(kQuietBeforeRemoval)) {}

ChartBuilder::~ChartBuilder() = default;

void ChartBuilder::setMostThreads(unsigned most) {
    mostThreads_ = std::clamp(most, 1u, kMostThreads);
}

void ChartBuilder::setQuietBeforeRemoval(std::chrono::milliseconds quiet) {
    oldPages_ = std::make_unique<chart::OldPages>(quiet);
}

void ChartBuilder::removeOldPages() {
    oldPages_->removeNow();
}

void ChartBuilder::logAppended(const FileMark& before, const FileMark& after) {
    if (!appendedFrom_ || appendedTo_ != before) appendedFrom_ = before;
    appendedTo_ = after;
}

void ChartBuilder::CreateHighChart(const LastReading& reading, ReadingLockHeld /*held*/) {
    // One hold of the settings for all five, so a build never mixes an old
    // and a new value.
    auto [values, days] = settings_.snapshot([](const SettingValues& v) {
        return std::pair{PageValues{.title = v[Setting::ChartTitle],
                                    .interval = v[Setting::Interval],
                                    .maxTemp = v[Setting::MaxTemp],
                                    .minTemp = v[Setting::MinTemp],
                                    .subtitle = {},
                                    .rssi = {}},
                         parseInteger(v[Setting::Days]).value_or(1)};
    });
    if (isSignedDigits(reading.RssiText)) values.rssi = reading.RssiText;

    // The page this build replaces, handed on for removal when the build
    // ends, however it ends.
    std::string oldPage;
    oldPages_->buildStarts();
    int oldPageOpen = -1;
    struct HandOn {
        chart::OldPages& pages;
        std::string& page;
        int& open;
        ~HandOn() { pages.buildEnded(std::move(page), open); }
    } handOn{*oldPages_, oldPage, oldPageOpen};

    // Without a kept log no page is known to compare with. The kept points
    // are copied from the last page only while nobody wrote to it since.
    if (kept_) {
        lastPage_->buildStarts(kept_->parts);
        if (!pageFile_->asWritten())
            for (chart::PointPart& part : kept_->parts) part.onPage = false;
    }
    std::optional<chart::OwnAppends> appended;
    if (appendedFrom_) appended = chart::OwnAppends{*appendedFrom_, appendedTo_};
    appendedFrom_.reset();
    std::optional<ReadLog> read = readLog(files_.dataLog, kept_, appended, days, mostThreads_);
    if (!read) return;
    const chart::LogChart& logChart = read->chart;

    std::optional<chart::FileBytes> userTemplate =
        chart::readFileBytes(files_.userTemplate, "the chart template");

    values.subtitle = subtitleOf(logChart, reading.IntervalText, clock_);

    const std::string_view templateText = userTemplate ? userTemplate->view() : builtInTemplate();
    // The page and its frame stay the same from reading to reading but for
    // the subtitle and signal strength, and making either costs more than
    // the rest of a short chart's build: both are made again only when what
    // they are made from changed.
    if (!sameFrameSource(templateText, values, frameTemplate_, frameValues_)) {
        frame_ = frameOf(templateText, values);
        openPage_.reset();
        frameTemplate_ = std::string(templateText);
        frameValues_ = values;
    }
    std::optional<ChartPage> page;
    if (openPage_) page = openPage_->filled(values.subtitle, values.rssi);
    if (!page) {
        openPage_ = ChartPage::leftOpen(templateText, values);
        page = openPage_->filled(values.subtitle, values.rssi);
    }

    oldPages_->beforeWrite();
    oldPageOpen = writeChartPage(files_.page, *page, kept_, *pageFile_, logChart.startLine,
                                 mostThreads_, read->bytes, oldPage);
    kept_->memory = std::move(read->bytes).keep();
    read.reset();  // the log's bytes go before the view is told
    const ChartPageChange change =
        changeOf(*lastPage_, *kept_, logChart, templateText, values, *pageFile_, frame_);

    std::error_code ignored;
    if (std::filesystem::exists(files_.page, ignored)) {
        try {
            showPage_(files_.page, change);
        } catch (const std::exception&) {
            // The page is written; a view that cannot show it now shows it
            // at the next build.
        }
    }
}

}  // namespace corvalis
