#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

// The text of the chart's points, "[Date.UTC(year,month-1,DD,HH,MM),value],",
// and the clock text of the subtitle.
namespace corvalis::chart {

constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t floorDiv(std::int64_t a, std::int64_t b);
// For b > 0; written with % so that it holds for the smallest stamps too.
std::int64_t floorMod(std::int64_t a, std::int64_t b);

// "HH:MM:SS" of the time of day after the given minutes, wrapping at
// midnight either way.
[[nodiscard]] std::string clockText(std::int64_t now, std::int64_t minutes);
// "HH:MM:SS" of a second of the day, 0 to 86399, added to out.
void appendClock(std::string& out, std::int64_t secondOfDay);

// "HH,MM)," of every minute of the day and a byte more, made once for all
// heads: a reading's build formats a line or two.
struct MinuteTexts {
    char of[1440][8];
};
constexpr MinuteTexts minuteTexts() {
    MinuteTexts texts{};
    for (int minute = 0; minute < 1440; ++minute) {
        char* text = texts.of[minute];
        text[0] = static_cast<char>('0' + minute / 60 / 10);
        text[1] = static_cast<char>('0' + minute / 60 % 10);
        text[2] = ',';
        text[3] = static_cast<char>('0' + minute % 60 / 10);
        text[4] = static_cast<char>('0' + minute % 60 % 10);
        text[5] = ')';
        text[6] = ',';
        text[7] = 0;
    }
    return texts;
}
inline constexpr MinuteTexts kMinuteTexts = minuteTexts();

// The head of a point, "[Date.UTC(" + year,month-1,DD,HH,MM + "),", of a time
// stamp read as UTC, in two parts: the date, which is worked out only when
// the day changes (readings come in order), and the time of day, from a
// table. Both are kept in buffers wider than their text, so that they can
// be copied whole.
class PointHead {
public:
    static constexpr std::size_t kDateCopy = 32;  // "[Date.UTC(" + widest date + ","
    static constexpr std::size_t kTimeCopy = sizeof kMinuteTexts.of[0];  // "HH,MM)," and a byte

    PointHead();

    // Sets the head to the stamp's.
    void set(std::int64_t stamp) {
        std::int64_t days = floorDiv(stamp, kSecondsPerDay);
        if (!known_ || days != day_) setDay(days);
        time_ = kMinuteTexts.of[floorMod(stamp, kSecondsPerDay) / 60];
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
    void setDay(std::int64_t days);

    // The widest date, "-292277022657,11,31,", takes 30 bytes of these.
    char date_[kDateCopy];
    std::size_t dateSize_ = 0;
    const char* time_ = kMinuteTexts.of[0];
    std::int64_t day_ = 0;
    bool known_ = false;
};

inline std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

inline std::int64_t floorMod(std::int64_t a, std::int64_t b) {
    std::int64_t r = a % b;
    return r < 0 ? r + b : r;
}

// The bytes of the log's point lines beyond their own that a point can
// take: "[Date.UTC(" + the widest 64-bit date + ")," + "],".
constexpr std::size_t kPointOverhead = 40;

// Points of a series formatted into a buffer, written through a pointer; the
// buffer has a little more room than it says for the whole copies of the
// head. The formatter hands what it holds on and clears it before a point
// may not fit, so a series of any size passes through a buffer of this size.
class Series {
public:
    explicit Series(std::size_t capacity)
        : capacity_(capacity + PointHead::kDateCopy + PointHead::kTimeCopy),
          block_(new char[capacity_]),
          end_(block_.get()) {}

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
        return {block_.get(), static_cast<std::size_t>(end_ - block_.get())};
    }
    [[nodiscard]] std::size_t size() const { return static_cast<std::size_t>(end_ - block_.get()); }
    // The points that still fit, as pointBound counts them.
    [[nodiscard]] std::size_t room() const {
        return capacity_ - size() - PointHead::kDateCopy - PointHead::kTimeCopy;
    }
    void clear() { end_ = block_.get(); }
    // Makes room for at least bound in an empty buffer.
    void makeRoom(std::size_t bound) {
        if (room() >= bound) return;
        capacity_ = bound + PointHead::kDateCopy + PointHead::kTimeCopy;
        block_.reset(new char[capacity_]);
        end_ = block_.get();
    }

private:
    // From the heap: a buffer is a few hundred kilobytes at most, and the
    // same sizes come back at every build.
    std::size_t capacity_;
    std::unique_ptr<char[]> block_;
    char* end_;
};

}  // namespace corvalis::chart
