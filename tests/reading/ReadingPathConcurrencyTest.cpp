#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "reading/ReadingProcessor.h"
#include "support/CallMail.h"
#include "support/ChartSettings.h"
#include "support/IntakeFixture.h"

namespace corvalis::test {
namespace {

// The whole reading path on real files: readings arrive on the server's
// workers while the window rebuilds the chart on its own thread, as a page
// change does. Every reading must reach the log once, whole, and the page
// must always be complete.
class ReadingPath : public IntakeFixture {
protected:
    ReadingPath() {
        // A burst of connects from one thread overflows a listen queue of 15
        // on a busy machine; the kernel would then retry a second later.
        limits.backlog = 128;
    }

    void SetUp() override {
        std::filesystem::create_directories(folder.path() + "/Data");
        settings.set(Setting::ID, "T1");
        setDefaultChartSettings(settings);
        setDefaultAlertSettings(settings);
        IntakeFixture::SetUp();
    }

    std::atomic<std::int64_t> clock{1709622540};
    LocalClock tick = [this] { return clock.fetch_add(1); };
    DataLog dataLog{folder.path() + "/Data/HCDataFile.txt", LocaleFormat{"."}, tick};
    ChartBuilder chart{programFolderChartFiles(folder.path()), settings, tick,
                       [](const std::string&, const ChartPageChange&) {}};
    CallMail noMail;
    ReadingProcessor processor{lastReading, dataLog, chart, display, settings, locale, noMail};
    // The handler hands each reading straight to the processor.
    ReadingSink& readings() override { return processor; }
};

TEST_F(ReadingPath, ReadingsAndChartBuildsNeverMeetHalfWay) {
    constexpr int readings = 30;
    std::atomic<bool> done{false};
    std::thread window([&] {
        // Page changes come one at a time from a person, not back to back:
        // a build that retook the lock at once would starve the readings.
        while (!done) {
            {
                const ReadingHold hold(readingLock);
                try {
                    chart.CreateHighChart(lastReading, hold.held());
                } catch (const std::exception&) {
                    // no log yet
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::thread> transmitters;
    std::vector<int> statuses(readings);
    for (int i = 0; i < readings; ++i)
        transmitters.emplace_back([&, i] {
            auto target =
                "/?id=T1&leftaxis=" + std::to_string(i) + "&rightaxis=3700&rssi=-67&interval=5";
            statuses[static_cast<std::size_t>(i)] = get(port(), target).status;
        });
    for (auto& t : transmitters) t.join();
    done = true;
    window.join();

    for (int status : statuses) EXPECT_EQ(status, 200);
    std::set<std::string> temperatures;
    std::string log = readFile(dataLog.fileName());
    std::size_t lines = 0;
    for (std::size_t start = 0, end; (end = log.find("\r\n", start)) != std::string::npos;
         start = end + 2, ++lines) {
        std::string line = log.substr(start, end - start);
        auto first = line.find(';');
        auto second = line.find(';', first + 1);
        temperatures.insert(line.substr(first + 1, second - first - 1));
        EXPECT_EQ(std::count(line.begin(), line.end(), ';'), 3) << line;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(readings));
    EXPECT_EQ(temperatures.size(), static_cast<std::size_t>(readings));

    const std::string page = readFile(chart.chartFileName());
    EXPECT_NE(page.find("</html>"), std::string::npos);
    // The last page is built from the whole log: every line but the first is
    // a point of both series. A point's date starts with a number; the
    // template's script names the head of a point too.
    const std::string head = "[Date.UTC(";
    std::size_t points = 0;
    for (auto at = page.find(head); at != std::string::npos; at = page.find(head, at + 1)) {
        const char next = page[at + head.size()];
        if (next == '-' || (next >= '0' && next <= '9')) ++points;
    }
    EXPECT_EQ(points, 2u * (readings - 1));
}

}  // namespace
}  // namespace corvalis::test
