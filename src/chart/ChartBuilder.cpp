#include "chart/ChartBuilder.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/AtomicFile.h"
#include "core/FileNames.h"
#include "core/NumberText.h"
#include "core/RegularFile.h"
#include "core/Text.h"
#include "core/TextCodec.h"
#include "embedded/HighChartTemplate.h"

namespace corvalis {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Memory mapped straight from the system, not taken from the heap: once the
// allocator has seen a block of the log's size come and go it keeps such
// blocks in the heap, and the process would then hold a log's worth of
// memory between builds. Pages are touched only as they are written. Large
// blocks ask for huge pages, which saves the build most of its page faults;
// the mapping is widened so that the block can start on a huge-page boundary.
class Block {
public:
    Block() = default;
    explicit Block(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
        mapped_ = capacity_ >= kHugePage ? capacity_ + kHugePage : capacity_;
        void* p =
            ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        base_ = static_cast<char*>(p);
        data_ = base_;
        if (mapped_ != capacity_) {
            auto address = reinterpret_cast<std::uintptr_t>(base_);
            data_ = base_ + ((kHugePage - address % kHugePage) % kHugePage);
            // Only a hint: without huge pages the block works all the same.
            ::madvise(data_, capacity_, MADV_HUGEPAGE);
        }
    }
    ~Block() {
        if (base_ != nullptr) ::munmap(base_, mapped_);
    }
    Block(Block&& other) noexcept
        : base_(std::exchange(other.base_, nullptr)),
          data_(std::exchange(other.data_, nullptr)),
          mapped_(std::exchange(other.mapped_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    Block& operator=(Block&& other) noexcept {
        std::swap(base_, other.base_);
        std::swap(data_, other.data_);
        std::swap(mapped_, other.mapped_);
        std::swap(capacity_, other.capacity_);
        return *this;
    }

    [[nodiscard]] char* data() const { return data_; }
    [[nodiscard]] std::size_t capacity() const { return capacity_; }

private:
    static constexpr std::size_t kHugePage = std::size_t{2} << 20;

    char* base_ = nullptr;
    char* data_ = nullptr;
    std::size_t mapped_ = 0;
    std::size_t capacity_ = 0;
};

struct FileBytes {
    Block block;
    std::size_t size = 0;
    struct stat info {};
    [[nodiscard]] std::string_view view() const { return {block.data(), size}; }
};

// The file's bytes as far as its size when it was opened, or nothing when it
// does not exist. Any other failure is thrown, with what names the file for
// the message.
std::optional<FileBytes> readFileBytes(const std::string& path, const std::string& what) {
    RegularFile file = RegularFile::open(path, O_RDONLY);
    if (!file.isOpen()) {
        if (file.error() == ENOENT) return std::nullopt;
        throw FileFailure(file.failure("Cannot open " + what + " " + path), file.error());
    }
    const std::size_t known = static_cast<std::size_t>(file.info().st_size);
    FileBytes bytes{Block(known), 0, file.info()};
    while (bytes.size < known) {
        ssize_t got = ::read(file.fd(), bytes.block.data() + bytes.size, known - bytes.size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            throw FileFailure(describeFailure("Cannot read " + what + " " + path, error), error);
        }
        if (got == 0) break;
        bytes.size += static_cast<std::size_t>(got);
    }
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

// Where a reading value has its separator, when it may stand in the page:
// an optional minus sign, digits, and optionally a separator and more
// digits. The separator may be a point or a comma, since the volts are
// logged with the user's decimal separator; the page always gets a point.
// Nothing for a value that is no such number, the value's size when it has
// no separator.
std::optional<std::size_t> chartValueSeparator(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    if (i < n && text[i] == '-') ++i;
    std::size_t digits = i;
    while (i < n && isDigit(text[i])) ++i;
    if (i == digits) return std::nullopt;
    if (i == n) return n;
    if (text[i] != '.' && text[i] != ',') return std::nullopt;
    std::size_t separator = i;
    std::size_t fraction = ++i;
    while (i < n && isDigit(text[i])) ++i;
    if (i != n || i == fraction) return std::nullopt;
    return separator;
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

std::string lineNumberText(std::int64_t index) {
    return "Line " + std::to_string(index + 1);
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

// The head of a point, "[Date.UTC(" + year,month-1,DD,HH,MM + "),", of a time
// stamp read as UTC, in two parts: the date, which is worked out only when
// the day changes (readings come in order), and the time of day, from a
// table. Both are kept in buffers wider than their text, so that they can
// be copied whole.
class PointHead {
public:
    static constexpr std::size_t kDateCopy = 32;  // "[Date.UTC(" + widest date + ","
    static constexpr std::size_t kTimeCopy = 8;   // "HH,MM)," and one byte more

    PointHead() {
        for (int minute = 0; minute < 1440; ++minute) {
            char* text = timeTexts_[minute];
            text[0] = static_cast<char>('0' + minute / 60 / 10);
            text[1] = static_cast<char>('0' + minute / 60 % 10);
            text[2] = ',';
            text[3] = static_cast<char>('0' + minute % 60 / 10);
            text[4] = static_cast<char>('0' + minute % 60 % 10);
            text[5] = ')';
            text[6] = ',';
            text[7] = 0;
        }
        std::memcpy(date_, "[Date.UTC(", 10);
    }

    // Sets the head to the stamp's.
    void set(std::int64_t stamp) {
        std::int64_t days = floorDiv(stamp, kSecondsPerDay);
        if (!known_ || days != day_) setDay(days);
        time_ = timeTexts_[floorMod(stamp, kSecondsPerDay) / 60];
    }

    // Writes the head at out; returns the end of it. Up to kDateCopy +
    // kTimeCopy bytes at out may be written.
    char* write(char* out) const {
        std::memcpy(out, date_, kDateCopy);
        out += dateSize_;
        std::memcpy(out, time_, kTimeCopy);
        return out + 7;
    }

private:
    // "year,month-1,DD," after the fixed start. The calendar is worked out
    // here (days to civil date, proleptic Gregorian) so that every 64-bit
    // stamp gives a date, where the C library would give up.
    void setDay(std::int64_t days) {
        known_ = true;
        day_ = days;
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

        char* out = date_ + 10;
        out = std::to_chars(out, date_ + sizeof date_, year).ptr;
        *out++ = ',';
        if (month - 1 >= 10) *out++ = '1';
        *out++ = static_cast<char>('0' + (month - 1) % 10);
        *out++ = ',';
        *out++ = static_cast<char>('0' + day / 10);
        *out++ = static_cast<char>('0' + day % 10);
        *out++ = ',';
        dateSize_ = static_cast<std::size_t>(out - date_);
    }

    char timeTexts_[1440][kTimeCopy];
    // The widest date, "-292277022657,11,31,", takes 30 bytes of these.
    char date_[kDateCopy];
    std::size_t dateSize_ = 0;
    const char* time_ = timeTexts_[0];
    std::int64_t day_ = 0;
    bool known_ = false;
};

// The points of a series, written through a pointer into a block sized up
// front for the most it can hold, and a little more for the whole copies of
// the head.
class Series {
public:
    explicit Series(std::size_t bound)
        : block_(bound + PointHead::kDateCopy + PointHead::kTimeCopy), end_(block_.data()) {}

    // Appends the head + the value with its separator made a point + "],".
    void addPoint(const PointHead& head, std::string_view value, std::size_t separator) {
        char* out = head.write(end_);
        // Values are a few bytes: a plain loop beats a call to memcpy.
        for (char c : value) *out++ = c;
        if (separator < value.size()) out[separator - value.size()] = '.';
        out[0] = ']';
        out[1] = ',';
        end_ = out + 2;
    }

    [[nodiscard]] std::string_view text() const {
        return {block_.data(), static_cast<std::size_t>(end_ - block_.data())};
    }
    [[nodiscard]] std::size_t size() const {
        return static_cast<std::size_t>(end_ - block_.data());
    }
    // The points that still fit, as bound counts them.
    [[nodiscard]] std::size_t room() const {
        return block_.capacity() - size() - PointHead::kDateCopy - PointHead::kTimeCopy;
    }
    // Drops the points from offset on.
    void cutTo(std::size_t offset) { end_ = block_.data() + offset; }

private:
    Block block_;
    char* end_;
};

// The bytes of the log's point lines beyond their own that a point can
// take: "[Date.UTC(" + the widest 64-bit date + ")," + "],".
constexpr std::size_t kPointOverhead = 40;

// A value that gives no point.
constexpr std::size_t kNoPoint = std::numeric_limits<std::size_t>::max();

// The first three fields of a point line, where the values have their
// separator (as chartValueSeparator gives it, kNoPoint for no point), and
// where the next line starts.
struct PointLine {
    std::string_view stamp;
    std::string_view temperature;
    std::string_view volts;
    std::size_t temperatureSeparator = kNoPoint;
    std::size_t voltsSeparator = kNoPoint;
    const char* next = nullptr;
    std::int64_t stampDigits = 0;  // the stamp's value on a plain line
};

constexpr bool isValueByte(char c) {
    return isDigit(c) || c == '.' || c == ',' || c == '-';
}

// Reads the bytes of a value from p up to the first byte that cannot be in
// one, and checks them as chartValueSeparator does on the way.
[[gnu::always_inline]] inline const char* scanValue(const char* p, const char* end,
                                                    std::size_t& separator) {
    const char* start = p;
    if (p != end && *p == '-') ++p;
    const char* digits = p;
    while (p != end && isDigit(*p)) ++p;
    bool number = p != digits;
    const char* point = nullptr;
    if (number && p != end && (*p == '.' || *p == ',')) {
        point = p++;
        const char* fraction = p;
        while (p != end && isDigit(*p)) ++p;
        number = p != fraction;
    }
    if (p != end && isValueByte(*p)) {
        number = false;
        while (p != end && isValueByte(*p)) ++p;
    }
    separator = !number ? kNoPoint : static_cast<std::size_t>((point ? point : p) - start);
    return p;
}

// When the eight bytes at p are all digits, their number, worked out in one
// 64-bit word instead of digit by digit.
bool readEightDigits(const char* p, std::uint64_t& value) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);
    if (std::endian::native != std::endian::little) return false;
    // Every byte's high half is 3 and adding 6 to its low half does not
    // carry into the high half: '0' to '9'.
    if (((word & 0xF0F0F0F0F0F0F0F0) | (((word + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) !=
        0x3333333333333333)
        return false;
    word -= 0x3030303030303030;
    word = word * 10 + (word >> 8);  // pairs of digits in every other byte
    constexpr std::uint64_t pairs = 0x000000FF000000FF;
    word = (((word & pairs) * (100 + (1000000ULL << 32))) +
            (((word >> 16) & pairs) * (1 + (10000ULL << 32)))) >>
           32;
    value = static_cast<std::uint32_t>(word);
    return true;
}

// The first CR or LF from p on, or end. Eight bytes are looked at in one
// word at a time, with the usual test for a zero byte on the word XORed with
// each of the two.
const char* lineEndFrom(const char* p, const char* end) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, p, 8);
            const std::uint64_t lf = word ^ (ones * '\n');
            const std::uint64_t cr = word ^ (ones * '\r');
            const std::uint64_t found = ((lf - ones) & ~lf & highs) | ((cr - ones) & ~cr & highs);
            // The lowest flagged byte is always a true one: only bytes above
            // a true one can be flagged falsely.
            if (found != 0) return p + std::countr_zero(found) / 8;
            p += 8;
        }
    }
    while (p != end && *p != '\r' && *p != '\n') ++p;
    return p;
}

// Past the line end at p (CR LF, CR or LF), or end.
const char* pastLineEnd(const char* p, const char* end) {
    if (p == end) return end;
    return *p == '\r' && p + 1 != end && p[1] == '\n' ? p + 2 : p + 1;
}

// The line as the program writes it: digits, ";", and two fields of digits,
// points, commas and minus signs, then ";" or the line's end. Nothing in such
// a line groups or hides a field, so these are its first three fields as
// splitFields gives them. Any other line is left to splitFields.
bool readPlainPointLine(const char* p, const char* end, PointLine& out) {
    const char* start = p;
    // The digits are read on the way, the first eight at once when they
    // are digits; more than 18 of them may not fit and are read again by
    // stampValue.
    std::uint64_t stamp = 0;
    if (end - p >= 8 && readEightDigits(p, stamp)) p += 8;
    while (p != end && isDigit(*p)) stamp = stamp * 10 + static_cast<unsigned char>(*p++ - '0');
    if (p == start || p == end || *p != ';') return false;
    out.stamp = {start, static_cast<std::size_t>(p - start)};
    out.stampDigits = static_cast<std::int64_t>(stamp);
    start = ++p;
    p = scanValue(p, end, out.temperatureSeparator);
    if (p == start || p == end || *p != ';') return false;
    out.temperature = {start, static_cast<std::size_t>(p - start)};
    start = ++p;
    p = scanValue(p, end, out.voltsSeparator);
    if (p == start) return false;
    out.volts = {start, static_cast<std::size_t>(p - start)};
    if (p != end && *p == ';') p = lineEndFrom(p, end);
    if (p != end && *p != '\r' && *p != '\n') return false;
    out.next = pastLineEnd(p, end);
    return true;
}

// The time stamp of a line that starts with digits and ";", as the program
// writes its lines, and no more digits than surely fit: the number of the
// digits, which is what timeStampOf gives for such a line.
std::optional<std::int64_t> plainStamp(const char* p, const char* end) {
    const char* start = p;
    std::uint64_t stamp = 0;
    if (end - p >= 8 && readEightDigits(p, stamp)) p += 8;
    while (p != end && isDigit(*p)) stamp = stamp * 10 + static_cast<unsigned char>(*p++ - '0');
    if (p == start || p == end || *p != ';' || p - start > 18) return std::nullopt;
    return static_cast<std::int64_t>(stamp);
}

// A time stamp: that of a plain line as it was read, when its digits fit;
// any other text as a whole number, 0 when it is not one.
std::int64_t stampValue(const PointLine& line, bool plain) {
    if (plain && line.stamp.size() <= 18) return line.stampDigits;
    return parseWholeNumber(line.stamp).value_or(0);
}

// Point lines of less than twice this size are formatted on the calling
// thread; more are cut at line ends into parts of at least this size, one
// for each thread the build may use, which are formatted side by side, each
// into series of its own that the page then takes one after the other.
constexpr std::size_t kPartBytes = std::size_t{1} << 20;

// The most log bytes of one part formatted from nothing, so that its series
// stay well below 4 GiB and the offsets of its lines fit in 32 bits. Parts
// beyond the threads are formatted on the calling thread.
constexpr std::size_t kMostPartBytes = std::size_t{256} << 20;

// Points added to the last part after a reading go into the room it has
// left; a part made for them has room for at least this much.
constexpr std::size_t kAddedPartRoom = std::size_t{1} << 20;

// The most the points of some lines can take in a series: each takes at
// most its line's bytes and the fixed text around it.
std::size_t pointBound(std::size_t bytes, std::size_t lines) {
    return bytes + (lines + 1) * kPointOverhead;
}

// The points of a run of whole lines, and where each line's points begin in
// the two series.
struct PointPart {
    std::int64_t firstLine = 0;
    std::optional<Series> left;
    std::optional<Series> right;
    std::vector<std::uint32_t> leftBegins;  // one for each line formatted
    std::vector<std::uint32_t> rightBegins;

    [[nodiscard]] std::int64_t endLine() const {
        return firstLine + static_cast<std::int64_t>(leftBegins.size());
    }
    // Drops the points of the lines from line on.
    void cutTo(std::int64_t line) {
        const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(line - firstLine, 0));
        if (keep >= leftBegins.size()) return;
        left->cutTo(leftBegins[keep]);
        right->cutTo(rightBegins[keep]);
        leftBegins.resize(keep);
        rightBegins.resize(keep);
    }
};

// What formatting some lines into a part came to: a line with fewer than
// three fields stops it, and so does a failure (no memory, say).
struct Formatted {
    std::int64_t refusedLine = -1;
    std::exception_ptr failure;
};

// Formats the lines, which start at firstLine of the log and end where the
// text ends, onto the end of the part. The part's series have room for them.
Formatted formatLines(PointPart& part, std::string_view lines, std::int64_t line) {
    Formatted result;
    try {
        const char* p = lines.data();
        const char* const end = p + lines.size();
        PointHead head;
        std::string_view fields[3];
        for (; p != end; ++line) {
            PointLine point;
            bool plain = readPlainPointLine(p, end, point);
            if (!plain) {
                LineCursor cursor(std::string_view(p, static_cast<std::size_t>(end - p)));
                if (splitFields(cursor.next(), fields, 3, false) < 3) {
                    result.refusedLine = line;
                    return result;
                }
                point = {fields[0],
                         fields[1],
                         fields[2],
                         chartValueSeparator(fields[1]).value_or(kNoPoint),
                         chartValueSeparator(fields[2]).value_or(kNoPoint),
                         cursor.rest().data(),
                         0};
            }
            p = point.next;
            part.leftBegins.push_back(static_cast<std::uint32_t>(part.left->size()));
            part.rightBegins.push_back(static_cast<std::uint32_t>(part.right->size()));
            head.set(stampValue(point, plain));
            if (point.temperatureSeparator != kNoPoint)
                part.left->addPoint(head, point.temperature, point.temperatureSeparator);
            if (point.voltsSeparator != kNoPoint)
                part.right->addPoint(head, point.volts, point.voltsSeparator);
        }
    } catch (...) {
        result.failure = std::current_exception();
    }
    return result;
}

// A digest of the first bytes of the log, to tell at the next build that
// they are still the same. Four lanes of 64-bit words, each mixed in with a
// multiplication and a rotation; it takes more bytes on where it stopped.
class Digest {
public:
    void add(std::string_view bytes) {
        length_ += bytes.size();
        if (heldSize_ > 0) {
            const std::size_t take = std::min(bytes.size(), kBlock - heldSize_);
            std::memcpy(held_ + heldSize_, bytes.data(), take);
            heldSize_ += take;
            bytes.remove_prefix(take);
            if (heldSize_ < kBlock) return;
            mix(held_);
            heldSize_ = 0;
        }
        while (bytes.size() >= kBlock) {
            mix(bytes.data());
            bytes.remove_prefix(kBlock);
        }
        std::memcpy(held_, bytes.data(), bytes.size());
        heldSize_ = bytes.size();
    }

    [[nodiscard]] std::uint64_t value() const {
        std::uint64_t lanes[4];
        std::memcpy(lanes, lanes_, sizeof lanes);
        char last[kBlock] = {};
        std::memcpy(last, held_, heldSize_);
        mixInto(lanes, last);
        std::uint64_t v = length_;
        for (std::uint64_t lane : lanes) v = std::rotl((v ^ lane) * kMultiplier, 31);
        return v;
    }

private:
    static constexpr std::size_t kBlock = 32;
    static constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15;

    static void mixInto(std::uint64_t* lanes, const char* block) {
        for (int k = 0; k < 4; ++k) {
            std::uint64_t word = 0;
            std::memcpy(&word, block + 8 * k, 8);
            lanes[k] = std::rotl((lanes[k] ^ word) * kMultiplier, 29);
        }
    }
    void mix(const char* block) { mixInto(lanes_, block); }

    std::uint64_t lanes_[4] = {1, 2, 3, 4};
    char held_[kBlock] = {};
    std::size_t heldSize_ = 0;
    std::uint64_t length_ = 0;
};

// What the last build of this log read: where every line starts and the
// stamp the walk to the window takes from it, and the points of the lines
// from the window on. After a reading the log has only gained lines, and the
// next build reads and formats just those. The last line is read anew every
// time: a line added later may change where it ends.
}  // namespace

struct KeptLog {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // The bytes the lines were read from: up to and with the first byte of
    // the last line, which is enough to tell that no line before it ends
    // elsewhere now.
    std::size_t digested = 0;
    Digest digest;
    std::vector<std::size_t> starts;
    std::vector<std::int64_t> stamps;
    std::int64_t firstWithoutField = -1;  // a line the walk stops the build at
    std::vector<PointPart> parts;         // in line order, lines one after the other
};

namespace {

// The length of a line as the program writes it, give or take a byte.
constexpr std::size_t kUsualLineBytes = 27;

// The lines of the log that the kept log has not read yet, its last line
// again: where they start and their stamps. A line without a field gets
// stamp 0; the first one is noted.
void readLines(KeptLog& kept, std::string_view log) {
    const char* const logEnd = log.data() + log.size();
    const char* p = log.data() + (kept.starts.empty() ? 0 : kept.starts.back());
    if (!kept.starts.empty()) {
        kept.starts.pop_back();
        kept.stamps.pop_back();
        const auto last = static_cast<std::int64_t>(kept.starts.size());
        for (PointPart& part : kept.parts) part.cutTo(last);
        while (!kept.parts.empty() && kept.parts.back().leftBegins.empty()) kept.parts.pop_back();
    }
    if (kept.firstWithoutField >= static_cast<std::int64_t>(kept.starts.size()))
        kept.firstWithoutField = -1;
    // Read from the start, a large log gets room for lines of the usual
    // length, so that it is not copied from one array to the next on the way.
    if (kept.starts.empty()) {
        const std::size_t expected = log.size() / kUsualLineBytes + 1;
        kept.starts.reserve(expected);
        kept.stamps.reserve(expected);
    }
    while (p != logEnd) {
        const std::int64_t index = static_cast<std::int64_t>(kept.starts.size());
        kept.starts.push_back(static_cast<std::size_t>(p - log.data()));
        std::optional<std::int64_t> stamp = plainStamp(p, logEnd);
        if (stamp) {
            p = pastLineEnd(lineEndFrom(p, logEnd), logEnd);
        } else {
            LineCursor cursor(std::string_view(p, static_cast<std::size_t>(logEnd - p)));
            std::string_view field;
            if (splitFields(cursor.next(), &field, 1, false) == 0) {
                if (kept.firstWithoutField < 0) kept.firstWithoutField = index;
            } else {
                stamp = parseWholeNumber(field).value_or(0);
            }
            p = cursor.rest().data();
        }
        kept.stamps.push_back(stamp.value_or(0));
    }
}

// The bytes of the lines [first, last) of the log.
std::string_view lineBytes(const KeptLog& kept, std::string_view log, std::int64_t first,
                           std::int64_t last) {
    const std::size_t from = kept.starts[static_cast<std::size_t>(first)];
    const std::size_t to = static_cast<std::size_t>(last) < kept.starts.size()
                               ? kept.starts[static_cast<std::size_t>(last)]
                               : log.size();
    return log.substr(from, to - from);
}

// The first refused line in line order, or the first failure, as the build's
// own.
void throwFirst(const std::vector<Formatted>& outcomes) {
    for (const Formatted& outcome : outcomes) {
        if (outcome.failure) std::rethrow_exception(outcome.failure);
        if (outcome.refusedLine >= 0)
            throw std::runtime_error(lineNumberText(outcome.refusedLine) +
                                     " of the data log has fewer than three fields");
    }
}

// Formats the lines [first, last) into new parts: cut at line starts into as
// many as there are threads to spare and the size allows, formatted side by
// side.
std::vector<PointPart> formatNewParts(const KeptLog& kept, std::string_view log, std::int64_t first,
                                      std::int64_t last, unsigned mostThreads) {
    const std::string_view all = lineBytes(kept, log, first, last);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const auto threadCount = std::max<std::size_t>(
        1, std::min<std::size_t>({all.size() / kPartBytes, mostThreads, cores}));
    const std::size_t count = std::max(threadCount, all.size() / kMostPartBytes + 1);
    std::vector<std::int64_t> cuts{first};
    for (std::size_t k = 1; k < count; ++k) {
        const std::size_t at =
            kept.starts[static_cast<std::size_t>(first)] + all.size() / count * k;
        auto line = static_cast<std::int64_t>(
            std::lower_bound(kept.starts.begin(), kept.starts.end(), at) - kept.starts.begin());
        if (line > cuts.back() && line < last) cuts.push_back(line);
    }
    cuts.push_back(last);

    std::vector<PointPart> parts(cuts.size() - 1);
    std::vector<std::string_view> bytes(parts.size());
    for (std::size_t k = 0; k < parts.size(); ++k) {
        bytes[k] = lineBytes(kept, log, cuts[k], cuts[k + 1]);
        const auto lines = static_cast<std::size_t>(cuts[k + 1] - cuts[k]);
        parts[k].firstLine = cuts[k];
        parts[k].left.emplace(pointBound(bytes[k].size(), lines));
        parts[k].right.emplace(pointBound(bytes[k].size(), lines));
        parts[k].leftBegins.reserve(lines);
        parts[k].rightBegins.reserve(lines);
    }
    std::vector<Formatted> outcomes(parts.size());
    {
        // The first part is formatted here; a thread that cannot be started
        // leaves its part to this thread too.
        std::vector<std::thread> threads;
        std::vector<std::size_t> here{0};
        // Room first: once a thread runs, nothing here may throw.
        threads.reserve(parts.size());
        here.reserve(parts.size());
        for (std::size_t k = 1; k < parts.size(); ++k) {
            if (k >= threadCount) {
                here.push_back(k);
                continue;
            }
            try {
                threads.emplace_back(
                    [&, k] { outcomes[k] = formatLines(parts[k], bytes[k], parts[k].firstLine); });
            } catch (const std::system_error&) {
                here.push_back(k);
            }
        }
        for (std::size_t k : here)
            outcomes[k] = formatLines(parts[k], bytes[k], parts[k].firstLine);
        for (std::thread& thread : threads) thread.join();
    }
    throwFirst(outcomes);
    return parts;
}

// Brings the kept points to the lines [start, last) of the log: parts wholly
// before the window go, lines before the kept ones are formatted into parts
// of their own, and the lines the log gained since go into the room the last
// part has left, or into a part of their own.
void keepPoints(KeptLog& kept, std::string_view log, std::int64_t start, std::int64_t last,
                unsigned mostThreads) {
    std::vector<PointPart>& parts = kept.parts;
    while (!parts.empty() && parts.front().endLine() <= start) parts.erase(parts.begin());
    if (parts.empty()) {
        parts = formatNewParts(kept, log, start, last, mostThreads);
        return;
    }
    if (start < parts.front().firstLine) {
        std::vector<PointPart> before =
            formatNewParts(kept, log, start, parts.front().firstLine, mostThreads);
        parts.insert(parts.begin(), std::make_move_iterator(before.begin()),
                     std::make_move_iterator(before.end()));
    }
    const std::int64_t from = parts.back().endLine();
    if (from == last) return;
    const std::string_view added = lineBytes(kept, log, from, last);
    const std::size_t bound = pointBound(added.size(), static_cast<std::size_t>(last - from));
    PointPart& tail = parts.back();
    if (tail.left->room() >= bound && tail.right->room() >= bound) {
        const std::size_t leftSize = tail.left->size();
        const std::size_t rightSize = tail.right->size();
        const std::size_t lines = tail.leftBegins.size();
        Formatted outcome = formatLines(tail, added, from);
        if (outcome.failure || outcome.refusedLine >= 0) {
            // The part stays as it was before, with no lines half added.
            tail.left->cutTo(leftSize);
            tail.right->cutTo(rightSize);
            tail.leftBegins.resize(lines);
            tail.rightBegins.resize(lines);
        }
        throwFirst({outcome});
        return;
    }
    PointPart part;
    part.firstLine = from;
    part.left.emplace(std::max(bound, kAddedPartRoom));
    part.right.emplace(std::max(bound, kAddedPartRoom));
    throwFirst({formatLines(part, added, from)});
    parts.push_back(std::move(part));
}

// What the log gives the page: the day count with its prefix for the
// subtitle, and the line the window starts at.
struct LogChart {
    std::int64_t dayCount = 0;
    bool lessThanADay = false;
    std::int64_t startLine = 0;
};

// Reads what the log gained since the kept log was read, or the whole log
// when the kept one is not of it, and brings the kept points to the window.
LogChart chartFromLog(KeptLog& kept, std::string_view log, const struct stat& info,
                      std::int64_t days, unsigned mostThreads) {
    const auto device = static_cast<std::uint64_t>(info.st_dev);
    const auto inode = static_cast<std::uint64_t>(info.st_ino);
    Digest digest;
    bool same = kept.device == device && kept.inode == inode && !kept.starts.empty() &&
                kept.digested <= log.size();
    if (same) {
        digest.add(log.substr(0, kept.digested));
        same = digest.value() == kept.digest.value();
    }
    if (!same) {
        kept = KeptLog{};
        kept.device = device;
        kept.inode = inode;
        digest = Digest{};
    }
    readLines(kept, log);
    // From here on the kept log is of these bytes; the digest is taken on to
    // the first byte of the new last line.
    const std::size_t lastStart = kept.starts.back();
    digest.add(log.substr(kept.digested, lastStart + 1 - kept.digested));
    kept.digested = lastStart + 1;
    kept.digest = digest;
    const auto lineCount = static_cast<std::int64_t>(kept.starts.size());

    LogChart chart;
    // Last time: the last line's first field, or its number of fields.
    std::string_view lastField;
    std::size_t lastCount = splitFields(lastLine(log), &lastField, 1, true);
    if (lastCount == 0) throw std::runtime_error("The last line of the data log has no field");
    std::int64_t lastTime =
        parseWholeNumber(lastField).value_or(static_cast<std::int64_t>(lastCount));

    if (kept.firstWithoutField == 0)
        throw std::runtime_error(lineNumberText(0) + " of the data log has no field");
    std::int64_t firstTime = kept.stamps[0];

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
    // at line 0 again, which changes nothing; a line without a field that
    // the walk comes to stops the build.
    std::int64_t index = 0;
    std::int64_t examined = firstTime;
    while (examined < windowStart) {
        if (index == lineCount - 1) break;  // line index is the last line
        if (index == kept.firstWithoutField)
            throw std::runtime_error(lineNumberText(index) + " of the data log has no field");
        examined = kept.stamps[static_cast<std::size_t>(index)];
        ++index;
    }
    chart.startLine = std::max<std::int64_t>(index, 1);

    if (chart.startLine >= lineCount)
        kept.parts.clear();
    else
        keepPoints(kept, log, chart.startLine, lineCount, mostThreads);
    return chart;
}

// A page in pieces: the template's filled text and the two series, written
// in one go so that the series are never copied into a page of their own.
class PagePieces {
public:
    // The points of the lines from startLine on.
    PagePieces(const std::vector<PointPart>& parts, std::int64_t startLine) {
        for (const PointPart& part : parts) {
            if (part.endLine() <= startLine) continue;
            const auto skip =
                static_cast<std::size_t>(std::max<std::int64_t>(startLine - part.firstLine, 0));
            left_.push_back(part.left->text().substr(part.leftBegins[skip]));
            right_.push_back(part.right->text().substr(part.rightBegins[skip]));
        }
    }

    void addText(std::string_view text) {
        if (text.empty()) return;
        // The text goes into one string; the pieces keep offsets into it
        // until the string is complete.
        if (!pieces_.empty() && pieces_.back().kind == Kind::Text &&
            pieces_.back().offset + pieces_.back().size == text_.size())
            pieces_.back().size += text.size();
        else
            pieces_.push_back({Kind::Text, text_.size(), text.size()});
        text_.append(text);
    }
    void addLeft() { pieces_.push_back({Kind::Left, 0, 0}); }
    void addRight() { pieces_.push_back({Kind::Right, 0, 0}); }

    [[nodiscard]] std::vector<std::string_view> pieces() const {
        std::vector<std::string_view> out;
        auto add = [&](std::string_view bytes) { out.push_back(bytes); };
        for (const Piece& piece : pieces_) {
            if (piece.kind == Kind::Text) {
                add(std::string_view(text_).substr(piece.offset, piece.size));
                continue;
            }
            // "[" + the points of every part in order + "],".
            add("[");
            for (std::string_view points : piece.kind == Kind::Left ? left_ : right_) add(points);
            add("],");
        }
        return out;
    }

private:
    enum class Kind { Text, Left, Right };
    struct Piece {
        Kind kind;
        std::size_t offset;
        std::size_t size;
    };

    std::vector<std::string_view> left_;
    std::vector<std::string_view> right_;
    std::string text_;
    std::vector<Piece> pieces_;
};

constexpr std::string_view kLeftData = "%%LEFTDATA%%";
constexpr std::string_view kRightData = "%%RIGHTDATA%%";

// The last two replacements, %%LEFTDATA%% and then %%RIGHTDATA%% on the
// result, as pieces of the page. This gives the same text as the two
// replacements one after the other: the left data holds no '%', so no
// %%RIGHTDATA%% can be found in it or across its edges, and the right-data
// matches are exactly those in the stretches between the left-data
// placeholders.
void addDataLine(PagePieces& page, std::string_view line) {
    auto addWithRight = [&](std::string_view stretch) {
        std::size_t done = 0;
        for (std::size_t at = stretch.find(kRightData); at != std::string_view::npos;
             at = stretch.find(kRightData, done)) {
            page.addText(stretch.substr(done, at - done));
            page.addRight();
            done = at + kRightData.size();
        }
        page.addText(stretch.substr(done));
    };
    std::size_t done = 0;
    for (std::size_t at = line.find(kLeftData); at != std::string_view::npos;
         at = line.find(kLeftData, done)) {
        addWithRight(line.substr(done, at - done));
        page.addLeft();
        done = at + kLeftData.size();
    }
    addWithRight(line.substr(done));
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

ChartBuilder::~ChartBuilder() = default;

void ChartBuilder::setMostThreads(unsigned most) {
    mostThreads_ = std::clamp(most, 1u, kMostThreads);
}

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
        if (!kept_) kept_ = std::make_unique<KeptLog>();
        try {
            chart = chartFromLog(*kept_, log->view(), log->info, days, mostThreads_);
        } catch (...) {
            // A build that stops starts from nothing the next time.
            kept_.reset();
            throw;
        }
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

    // The template is small: its lines are filled up to the series here, and
    // the series go in as pieces of the page when it is written.
    PagePieces page(kept_->parts, chart.startLine);
    LineCursor lines(templateText);
    while (!lines.atEnd()) {
        std::string_view line = lines.next();
        if (line.find("%%") == std::string_view::npos) {
            page.addText(line);
        } else {
            std::string text(line);
            for (const auto& [placeholder, value] : replacements)
                text = replaceAll(text, placeholder, value);
            addDataLine(page, text);
        }
        page.addText("\r\n");
    }

    // Not synced: the page is made anew at every start.
    if (std::optional<std::string> failure = replaceFile(chartFileName_, page.pieces(), false)) {
        const int error = errno;
        throw FileFailure("Cannot write the chart page " + chartFileName_ + ": " + *failure, error);
    }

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
