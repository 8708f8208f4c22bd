#pragma once

// A program folder with a chart builder in it, and readers of the page's
// parts that the chart's tests look at.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chart/ChartBuilder.h"
#include "core/LastReading.h"
#include "core/SettingsCopy.h"
#include "support/ChartSettings.h"
#include "support/RandomLog.h"
#include "support/TempFolder.h"
#include "support/TestHold.h"

namespace corvalis::test {

inline std::size_t occurrences(std::string_view text, std::string_view what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// The rest of the line after the nth "data: " of the built-in page: the
// right series first, then the left one.
inline std::string dataOf(const std::string& page, int nth) {
    std::size_t at = std::string::npos;
    for (int k = 0; k <= nth; ++k) at = page.find("data: ", at + 1);
    if (at == std::string::npos) return "(no data option)";
    at += 6;
    return page.substr(at, page.find("\r\n", at) - at);
}

// The quoted text of the first "text: '...'" or "html: '...'" after anchor.
inline std::string quotedAfter(const std::string& page, std::string_view anchor,
                               std::string_view key) {
    std::size_t at = page.find(anchor);
    if (at == std::string::npos) return "(no " + std::string(anchor) + ")";
    at = page.find(std::string(key) + ": '", at);
    if (at == std::string::npos) return "(no " + std::string(key) + ")";
    at += key.size() + 3;
    return page.substr(at, page.find('\'', at) - at);
}

inline std::string subtitleOf(const std::string& page) {
    return quotedAfter(page, "subtitle:", "text");
}

class ChartFixture : public ::testing::Test {
protected:
    void SetUp() override {
        setDefaultChartSettings(settings);
        reading.RssiText = "-67";
    }

    void writeLog(std::string_view bytes) const { folder.write("Data/HCDataFile.txt", bytes); }
    void writeTemplate(std::string_view bytes) const {
        folder.write("HighChart-template.htm", bytes);
    }

    // Builds and returns the page written.
    std::string build() {
        builder.CreateHighChart(reading, TestHold{});
        return readFile(builder.chartFileName());
    }

    TempFolder folder;
    SettingsCopy settings;
    LastReading reading;
    std::int64_t now = t0;
    std::vector<std::string> shown;
    ChartBuilder builder{
        folder.path(), settings, [this] { return now; },
        [this](const std::string& page, const ChartPageChange&) { shown.push_back(page); }};
};

}  // namespace corvalis::test
