#include "chart/ChartBuilder.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/AtomicFile.h"
#include "core/FileNames.h"
#include "core/NumberText.h"
#include "core/Text.h"
#include "core/TextCodec.h"
#include "embedded/HighChartTemplate.h"

namespace corvalis {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Memory for a file's bytes mapped straight from the system, not taken from
// the heap: once the allocator has seen a block of the log's size come and
// go it keeps such blocks in the heap, and the process would then hold a
// log's worth of memory between builds. Pages are touched only by the read.
class Block {
public:
    Block() = default;
    explicit Block(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
        void* p =
            ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
    }
    ~Block() {
        if (data_ != nullptr) ::munmap(data_, capacity_);
    }
    Block(Block&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    Block& operator=(Block&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(capacity_, other.capacity_);
        return *this;
    }

    [[nodiscard]] char* data() const { return data_; }
    [[nodiscard]] std::size_t capacity() const { return capacity_; }

private:
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
};

struct FileBytes {
    Block block;
    std::size_t size = 0;
    [[nodiscard]] std::string_view view() const { return {block.data(), size}; }
};

// The file's bytes, or nothing when it does not exist. Any other failure is
// thrown, with what names the file for the message.
std::optional<FileBytes> readFileBytes(const std::string& path, const std::string& what) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw std::runtime_error(describeFailure("Cannot open " + what + " " + path, errno));
    }
    auto fail = [&](int error) {
        ::close(fd);
        throw std::runtime_error(describeFailure("Cannot read " + what + " " + path, error));
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) fail(errno);
    if (S_ISDIR(info.st_mode)) fail(EISDIR);
    const std::size_t known = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
    FileBytes bytes{Block(known), 0};
    for (;;) {
        if (bytes.size == bytes.block.capacity()) {
            // The size was only a hint (a file that is not regular, or one
            // that grew): read on into a larger block until the end.
            Block larger(bytes.size * 2 + 4096);
            std::memcpy(larger.data(), bytes.block.data(), bytes.size);
            bytes.block = std::move(larger);
        }
        ssize_t got =
            ::read(fd, bytes.block.data() + bytes.size, bytes.block.capacity() - bytes.size);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        if (got == 0) break;
        bytes.size += static_cast<std::size_t>(got);
        // A regular file read up to its known size is done; the extra read
        // that would only find the end is saved.
        if (S_ISREG(info.st_mode) && bytes.size == known) break;
    }
    ::close(fd);
    return bytes;
}

// Walks the lines of a text: a line ends at CR LF, at a lone CR or at a lone
// LF; a line end at the very end of the text starts no further line.
class LineCursor {
public:
    explicit LineCursor(std::string_view text)
        : pos_(text.data()), end_(text.data() + text.size()) {}

    [[nodiscard]] bool atEnd() const { return pos_ == end_; }
    // The text from the cursor to the end.
    [[nodiscard]] std::string_view rest() const {
        return {pos_, static_cast<std::size_t>(end_ - pos_)};
    }

    // The line at the cursor; the cursor moves on to the next one.
    std::string_view next() {
        const char* start = pos_;
        const char* p = start;
        while (p != end_ && *p != '\r' && *p != '\n') ++p;
        std::string_view line(start, static_cast<std::size_t>(p - start));
        if (p != end_) {
            if (*p == '\r' && p + 1 != end_ && p[1] == '\n') ++p;
            ++p;
        }
        pos_ = p;
        return line;
    }

private:
    const char* pos_;
    const char* end_;
};

// The last line of a non-empty text, found from its end so that the walk
// over all lines is not needed for it.
std::string_view lastLine(std::string_view text) {
    if (text.ends_with("\r\n"))
        text.remove_suffix(2);
    else if (text.ends_with('\r') || text.ends_with('\n'))
        text.remove_suffix(1);
    std::size_t cut = text.find_last_of("\r\n");
    return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

// Splits a line at ';'. Empty fields are dropped and not counted. An
// apostrophe or a double quote opens a stretch up to the next one of the
// same kind (or the line's end) in which ';' does not split; the quote marks
// stay in the field. Fills out with the first fields, and returns how many
// fields were found: all of them when countAll, else at most out's size.
std::size_t splitFields(std::string_view line, std::string_view* out, std::size_t outSize,
                        bool countAll) {
    std::size_t count = 0;
    const std::size_t n = line.size();
    std::size_t i = 0;
    while (i < n && (countAll || count < outSize)) {
        std::size_t start = i;
        while (i < n && line[i] != ';') {
            char c = line[i];
            if (c == '\'' || c == '"') {
                std::size_t close = line.find(c, i + 1);
                i = close == std::string_view::npos ? n : close + 1;
            } else {
                ++i;
            }
        }
        if (i > start) {
            if (count < outSize) out[count] = line.substr(start, i - start);
            ++count;
        }
        ++i;  // past the ';'
    }
    return count;
}

// An optional minus sign and one or more digits, as the signal strength is
// shown.
bool isSignedDigits(std::string_view text) {
    if (text.starts_with('-')) text.remove_prefix(1);
    return !text.empty() && std::all_of(text.begin(), text.end(), isDigit);
}

// A reading value as it may stand in the page: an optional minus sign,
// digits, and optionally a separator and more digits. The separator may be a
// point or a comma, since the volts are logged with the user's decimal
// separator; the page always gets a point.
bool isChartValue(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    if (i < n && text[i] == '-') ++i;
    std::size_t digits = i;
    while (i < n && isDigit(text[i])) ++i;
    if (i == digits) return false;
    if (i == n) return true;
    if (text[i] != '.' && text[i] != ',') return false;
    std::size_t fraction = ++i;
    while (i < n && isDigit(text[i])) ++i;
    return i == n && i > fraction;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// For b > 0; written with % so that it holds for the smallest stamps too.
std::int64_t floorMod(std::int64_t a, std::int64_t b) {
    std::int64_t r = a % b;
    return r < 0 ? r + b : r;
}

void appendTwoDigits(std::string& out, std::int64_t value) {
    out.push_back(static_cast<char>('0' + value / 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

// "year,month-1,DD,HH,MM" of a time stamp read as UTC. The calendar is
// worked out here (days to civil date, proleptic Gregorian) so that every
// 64-bit stamp gives a date, where the C library would give up.
void appendDateText(std::string& out, std::int64_t stamp) {
    std::int64_t days = floorDiv(stamp, kSecondsPerDay);
    std::int64_t seconds = floorMod(stamp, kSecondsPerDay);
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t dayOfEra = z - era * 146097;
    std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;  // March is 0
    std::int64_t day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    std::int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, year);
    out.append(buffer, result.ptr);
    out.push_back(',');
    if (month - 1 >= 10) out.push_back('1');
    out.push_back(static_cast<char>('0' + (month - 1) % 10));
    out.push_back(',');
    appendTwoDigits(out, day);
    out.push_back(',');
    appendTwoDigits(out, seconds / 3600);
    out.push_back(',');
    appendTwoDigits(out, seconds % 3600 / 60);
}

// Appends "[Date.UTC(date),value]," with a comma in the value made a point.
void appendPoint(std::string& out, std::string_view dateText, std::string_view value) {
    out.append("[Date.UTC(");
    out.append(dateText);
    out.append("),");
    std::size_t comma = value.find(',');
    if (comma == std::string_view::npos) {
        out.append(value);
    } else {
        out.append(value.substr(0, comma));
        out.push_back('.');
        out.append(value.substr(comma + 1));
    }
    out.append("],");
}

// Appends text to out with every occurrence of from replaced by to.
void appendReplacingAll(std::string& out, std::string_view text, std::string_view from,
                        std::string_view to) {
    std::size_t done = 0;
    for (std::size_t at = text.find(from); at != std::string_view::npos;
         at = text.find(from, done)) {
        out.append(text.substr(done, at - done));
        out.append(to);
        done = at + from.size();
    }
    out.append(text.substr(done));
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string result;
    appendReplacingAll(result, text, from, to);
    return result;
}

std::size_t countOccurrences(std::string_view text, std::string_view what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos;
         at = text.find(what, at + what.size()))
        ++count;
    return count;
}

constexpr std::string_view kLeftData = "%%LEFTDATA%%";
constexpr std::string_view kRightData = "%%RIGHTDATA%%";

// The last two replacements, %%LEFTDATA%% and then %%RIGHTDATA%% on the
// result, written straight into the page. The series texts can be tens of
// megabytes, so the line is never rebuilt around them. This gives the same
// text as the two replacements one after the other: the left data holds no
// '%', so no %%RIGHTDATA%% can be found in it or across its edges, and the
// right-data matches are exactly those in the stretches between the
// left-data placeholders.
void appendDataLine(std::string& page, std::string_view line, std::string_view leftData,
                    std::string_view rightData) {
    auto appendWithRight = [&](std::string_view stretch) {
        appendReplacingAll(page, stretch, kRightData, rightData);
    };
    std::size_t done = 0;
    for (std::size_t at = line.find(kLeftData); at != std::string_view::npos;
         at = line.find(kLeftData, done)) {
        appendWithRight(line.substr(done, at - done));
        page.append(leftData);
        done = at + kLeftData.size();
    }
    appendWithRight(line.substr(done));
}

std::string lineNumberText(std::int64_t index) {
    return "Line " + std::to_string(index + 1);
}

// The time stamp of a line the build reads it from: field 0 as a whole
// number, 0 when it is not one. A line without a field stops the build.
std::int64_t timeStampOf(std::string_view line, std::int64_t index) {
    std::string_view field;
    if (splitFields(line, &field, 1, false) == 0)
        throw std::runtime_error(lineNumberText(index) + " of the data log has no field");
    return parseWholeNumber(field).value_or(0);
}

// "HH:MM:SS" of the time of day after the given minutes, wrapping at
// midnight either way.
std::string clockText(std::int64_t now, std::int64_t minutes) {
    std::int64_t second =
        floorMod(floorMod(now, kSecondsPerDay) + floorMod(minutes, kSecondsPerDay / 60) * 60,
                 kSecondsPerDay);
    std::string text;
    appendTwoDigits(text, second / 3600);
    text.push_back(':');
    appendTwoDigits(text, second % 3600 / 60);
    text.push_back(':');
    appendTwoDigits(text, second % 60);
    return text;
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    LineCursor cursor(text);
    while (!cursor.atEnd()) lines.push_back(cursor.next());
    return lines;
}

// What the log gives the page: the two series and the day count with its
// prefix for the subtitle.
struct LogChart {
    std::string left;
    std::string right;
    std::int64_t dayCount = 0;
    bool lessThanADay = false;
};

LogChart chartFromLog(std::string_view log, std::int64_t days) {
    LogChart chart;

    // Last time: the last line's first field, or its number of fields.
    std::string_view lastField;
    std::size_t lastCount = splitFields(lastLine(log), &lastField, 1, true);
    if (lastCount == 0) throw std::runtime_error("The last line of the data log has no field");
    std::int64_t lastTime =
        parseWholeNumber(lastField).value_or(static_cast<std::int64_t>(lastCount));

    LineCursor afterFirst(log);
    std::int64_t firstTime = timeStampOf(afterFirst.next(), 0);

    // In 128 bits: the stamps may be any 64-bit numbers, and neither their
    // difference nor the window start need fit in 64.
    __int128 span = static_cast<__int128>(lastTime) - firstTime;
    auto availableDays = static_cast<std::int64_t>(span / kSecondsPerDay);
    chart.dayCount = std::min(availableDays, days);
    if (chart.dayCount == 0) {
        chart.dayCount = 1;
        chart.lessThanADay = true;
    }
    __int128 windowStart = lastTime - static_cast<__int128>(chart.dayCount) * kSecondsPerDay;

    // The start line: one past the first line at or after the window start,
    // but at least line 1 and at most the last line. The first round looks
    // at line 0 again, which changes nothing.
    LineCursor walk(log);
    std::int64_t index = 0;
    std::int64_t examined = firstTime;
    while (examined < windowStart) {
        LineCursor ahead = walk;
        std::string_view line = ahead.next();
        if (ahead.atEnd()) break;  // line index is the last line
        examined = timeStampOf(line, index);
        walk = ahead;
        ++index;
    }
    if (index < 1) {
        walk = afterFirst;
        index = 1;
    }

    // Sized ahead so that neither series grows by copying: a point takes at
    // most its line's bytes plus the fixed text around them, with room for
    // the widest 64-bit year. Pages reserved but never written cost no memory.
    std::string_view points = walk.rest();
    std::size_t lineEnds =
        static_cast<std::size_t>(std::count(points.begin(), points.end(), '\n')) +
        static_cast<std::size_t>(std::count(points.begin(), points.end(), '\r'));
    std::size_t bound = 3 + points.size() + (lineEnds + 1) * 40;
    chart.left.reserve(bound);
    chart.right.reserve(bound);
    chart.left.push_back('[');
    chart.right.push_back('[');

    std::string dateText;
    dateText.reserve(40);
    std::string_view fields[3];
    for (; !walk.atEnd(); ++index) {
        std::string_view line = walk.next();
        if (splitFields(line, fields, 3, false) < 3)
            throw std::runtime_error(lineNumberText(index) +
                                     " of the data log has fewer than three fields");
        dateText.clear();
        appendDateText(dateText, parseWholeNumber(fields[0]).value_or(0));
        if (isChartValue(fields[1])) appendPoint(chart.left, dateText, fields[1]);
        if (isChartValue(fields[2])) appendPoint(chart.right, dateText, fields[2]);
    }
    chart.left.append("],");
    chart.right.append("],");
    return chart;
}

}  // namespace

std::string_view builtInTemplate() {
    return embedded::HighChartTemplate();
}

ChartBuilder::ChartBuilder(std::string programFolder, const SettingsCopy& settings,
                           LocalClock clock, std::function<void(const std::string&)> showPage)
    : programFolder_(std::move(programFolder)),
      dataFileName_(inFolder(programFolder_, fileNames::dataLog)),
      chartFileName_(inFolder(programFolder_, fileNames::chartPage)),
      settings_(settings),
      clock_(std::move(clock)),
      showPage_(std::move(showPage)) {}

void ChartBuilder::CreateHighChart(const LastReading& reading) {
    // One hold of the settings for all five, so a build never mixes an old
    // and a new value.
    const std::vector<std::string> chartSettings =
        settings_.get({Setting::ChartTitle, Setting::Days, Setting::MaxTemp, Setting::MinTemp,
                       Setting::Interval});
    const std::string& title = chartSettings[0];
    const std::int64_t days = parseInteger(chartSettings[1]).value_or(1);
    const std::string& maxTemp = chartSettings[2];
    const std::string& minTemp = chartSettings[3];
    const std::string& interval = chartSettings[4];

    LogChart chart;
    {
        std::optional<FileBytes> log = readFileBytes(dataFileName_, "the data log");
        if (!log || log->size == 0) return;
        chart = chartFromLog(log->view(), days);
    }  // the log's bytes go before the page is made

    std::optional<FileBytes> userTemplate =
        readFileBytes(inFolder(programFolder_, fileNames::userTemplate), "the chart template");
    std::string_view templateText = userTemplate ? userTemplate->view() : builtInTemplate();

    std::string subtitle = "Chart for " + std::string(chart.lessThanADay ? "<" : "") +
                           std::to_string(chart.dayCount) +
                           (chart.dayCount == 1 ? " day" : " days");
    if (!reading.IntervalText.empty()) {
        std::optional<std::int64_t> minutes = parseWholeNumber(reading.IntervalText);
        if (!minutes)
            throw std::runtime_error("The reading interval '" + reading.IntervalText +
                                     "' is not a whole number of minutes");
        subtitle += "  ~ Next reading: " + clockText(clock_(), *minutes) + " ";
    }

    const std::pair<std::string_view, std::string> replacements[] = {
        {"%%TITLE%%", utf8ToWindows1252(title)},
        {"%%TYPE%%", "line"},
        {"%%VGRID%%", "0"},
        {"%%HGRID%%", "1"},
        {"%%GRIDCOLOUR%%", "#cccccc"},
        {"%%LEFTTICKINTERVAL%%", interval},
        {"%%RIGHTTICKINTERVAL%%", "0.1"},
        {"%%DAYS%%", subtitle},
        {"%%FORMAT%%", "2"},
        {"%%HTML%%", isSignedDigits(reading.RssiText) ? reading.RssiText : std::string()},
        {"%%LEFTAXIS%%", "Temperature"},
        {"%%RIGHTAXIS%%", "Volts"},
        {"%%HOVER%%", ""},
        {"%%LEFTSCALE%%", "linear"},
        {"%%LEFTMAX%%", maxTemp},
        {"%%LEFTMIN%%", minTemp},
        {"%%RIGHTSCALE%%", "linear"},
        {"%%RIGHTMIN%%", "2.80"},
    };

    // The template is small: its lines are filled up to the series first,
    // which gives the page's size before the series go in.
    struct FilledLine {
        std::string text;
        bool placeholders;
    };
    std::vector<FilledLine> filled;
    std::size_t pageSize = 0;
    for (std::string_view line : splitLines(templateText)) {
        FilledLine out{std::string(line), line.find("%%") != std::string_view::npos};
        if (out.placeholders) {
            for (const auto& [placeholder, value] : replacements)
                out.text = replaceAll(out.text, placeholder, value);
            pageSize += countOccurrences(out.text, kLeftData) * chart.left.size() +
                        countOccurrences(out.text, kRightData) * chart.right.size();
        }
        pageSize += out.text.size() + 2;
        filled.push_back(std::move(out));
    }

    std::string page;
    page.reserve(pageSize);
    for (const FilledLine& line : filled) {
        if (line.placeholders)
            appendDataLine(page, line.text, chart.left, chart.right);
        else
            page.append(line.text);
        page.append("\r\n");
    }
    chart = {};

    if (std::optional<std::string> failure = replaceFile(chartFileName_, page, false))
        throw std::runtime_error("Cannot write the chart page " + chartFileName_ + ": " + *failure);

    std::error_code ignored;
    if (std::filesystem::exists(chartFileName_, ignored)) {
        try {
            showPage_(chartFileName_);
        } catch (const std::exception&) {
            // The page is written; a view that cannot show it now shows it
            // at the next build.
        }
    }
}

}  // namespace corvalis
