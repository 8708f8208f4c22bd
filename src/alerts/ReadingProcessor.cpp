#include "alerts/ReadingProcessor.h"

#include <algorithm>

#include "core/NumberText.h"

namespace corvalis {

namespace {

constexpr int weakestSignal = -100;
constexpr int strongestSignal = -30;
constexpr int weakSignalBelow = -85;

}  // namespace

void ReadingProcessor::SaveHCData() {
    if (!dataLog_.append(reading_)) return;
    try {
        chart_.CreateHighChart(reading_);
    } catch (const std::exception&) {
        // The reading is safely in the log; the chart catches up at the next build.
    }
}

void ReadingProcessor::PlotAndSave() {
    SaveHCData();

    auto rssi = parseWholeNumber(reading_.RssiText).value_or(weakestSignal);
    display_.setGauge(
        static_cast<int>(std::clamp<std::int64_t>(rssi, weakestSignal, strongestSignal)),
        rssi < weakSignalBelow);
    display_.setLabelText(ReadingLabel::Label1, reading_.RssiText + " dBm");
    if (!reading_.IntervalText.empty())
        display_.setLabelText(ReadingLabel::Label26,
                              "Interval: " + reading_.IntervalText + " minutes");
}

}  // namespace corvalis
