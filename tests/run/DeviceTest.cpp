/*
 * Checks that two Device objects in one process do not disturb each other. The fixture builds both
 * over one temporary folder, and take() hands a reading straight to a device under its lock, with
 * no server in between. The tests then look at the log files, pages, lockouts, metrics, recorded
 * display calls and collected mail texts. One test also holds the first device's lock from another
 * thread while the second one works.
 */
#include "run/Device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "intake/RequestHandler.h"
#include "support/CallMail.h"
#include "support/ChartSettings.h"
#include "support/RecordingDisplay.h"
#include "support/TempFolder.h"

namespace corvalis::test {
namespace {

constexpr std::int64_t now = 1709622540;

// Two transmitters' records side by side in one process, as several
// transmitters will have them: each with its own log, page, processor,
// lockouts, watch, metrics and lock, and nothing in common but the settings
// copy and the mail.
class TwoDevices : public ::testing::Test {
protected:
    // Runs after the fixture's members are constructed, so both devices already exist when the
    // folder and the settings are filled in.
    void SetUp() override {
        std::filesystem::create_directories(folder.path() + "/Data/freezer");
        setDefaultChartSettings(settings);
        setDefaultAlertSettings(settings);
        settings.set(Setting::ID, "T1");
        settings.set(Setting::Notify, "1");
    }

    // Both devices get the same settings and mail and differ only in the display. The clocks stand
    // still, which is why each log line expected below starts with 1709622540.
    DeviceServices services(RecordingDisplay& display) {
        return DeviceServices{
            .settings = settings,
            .display = display,
            .mail = mail,
            .locale = LocaleFormat{"."},
            .clock = [] { return now; },
            .shownClock = [] { return now; },
            .steadyClock = [] { return std::chrono::steady_clock::time_point{}; },
            .unixClock = [] { return now; },
            .publish = {},
        };
    }

    // The hold lasts to the end of the function, so storing the reading and processing it happen
    // under one lock. The caller must not hold that lock already.
    static void take(Device& device, const Reading& reading) {
        const ReadingHold hold(device.readingLock);
        device.lastReading.take(reading);
        device.readingAccepted(reading, hold.held());
    }

    // Declaration order matters: the devices' initialisers use the folder, settings, mail and
    // displays above them, and destruction in reverse order removes the devices first.
    TempFolder folder;
    SettingsCopy settings;
    std::vector<std::string> mails;
    CallMail mail{[this](const std::string& text) { mails.push_back(text); }};
    RecordingDisplay firstDisplay;
    RecordingDisplay secondDisplay;
    Device first{programFolderChartFiles(folder.path()), services(firstDisplay)};
    Device second{ChartFiles{.dataLog = folder.path() + "/Data/freezer/HCDataFile.txt",
                             .page = folder.path() + "/HighChart_freezer.htm",
                             .userTemplate = folder.path() + "/HighChart-template.htm"},
                  services(secondDisplay)};
};

TEST_F(TwoDevices, EachKeepsItsOwnLogPageLockoutsAndCountsAndBothMailThroughTheOneMail) {
    take(first, readingOf("21.50", "3000", "-67", "5"));
    // The voltage arrives in millivolts and is logged in volts with two decimals, so 3000 becomes
    // 3.00.
    EXPECT_EQ(readFile(first.dataLog.fileName()), "1709622540;21.50;3.00;-67\r\n");
    EXPECT_TRUE(std::filesystem::exists(first.chart.chartFileName()));
    EXPECT_FALSE(std::filesystem::exists(second.dataLog.fileName()));
    EXPECT_FALSE(std::filesystem::exists(second.chart.chartFileName()));
    EXPECT_EQ(mails, std::vector<std::string>{"Chart Title Low battery voltage (3.00v)"});
    EXPECT_TRUE(first.lockouts()[Alert::Battery]);
    EXPECT_FALSE(second.lockouts()[Alert::Battery]);
    EXPECT_EQ(first.metrics.readingsTotal, 1u);
    EXPECT_EQ(second.metrics.readingsTotal, 0u);
    EXPECT_TRUE(secondDisplay.calls().empty());

    // The second one's low battery is its own condition: it mails although
    // the first one is locked out.
    take(second, readingOf("-18.25", "2900", "-80", "10"));
    EXPECT_EQ(readFile(second.dataLog.fileName()), "1709622540;-18.25;2.90;-80\r\n");
    EXPECT_EQ(readFile(first.dataLog.fileName()), "1709622540;21.50;3.00;-67\r\n");
    EXPECT_EQ(mails, (std::vector<std::string>{"Chart Title Low battery voltage (3.00v)",
                                               "Chart Title Low battery voltage (2.90v)"}));
    // Exact comparison works because -18.25 and 21.5 have exact float values.
    EXPECT_EQ(second.metrics.temperatureCelsius, -18.25f);
    EXPECT_EQ(first.metrics.temperatureCelsius, 21.5f);
    EXPECT_EQ(second.lastReading.IntervalText, "10");
    EXPECT_EQ(first.lastReading.IntervalText, "5");
    EXPECT_NE(readFile(first.chart.chartFileName()), readFile(second.chart.chartFileName()));
    EXPECT_EQ(secondDisplay.last("chart"), second.chart.chartFileName());
    EXPECT_EQ(firstDisplay.last("chart"), first.chart.chartFileName());

    // Back above the reset level, only the first one's lockout clears.
    take(first, readingOf("21.50", "4100", "-67", "5"));
    EXPECT_FALSE(first.lockouts()[Alert::Battery]);
    EXPECT_TRUE(second.lockouts()[Alert::Battery]);
}

TEST_F(TwoDevices, OneHeldLockHoldsUpNoOtherDevice) {
    std::promise<void> held;
    std::promise<void> release;
    // The lock is taken on another thread so that the try_lock below asks from a thread that does
    // not own it.
    auto holder = std::async(std::launch::async, [&] {
        const ReadingHold hold(first.readingLock);
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    EXPECT_FALSE(first.readingLock.try_lock());
    ASSERT_TRUE(second.readingLock.try_lock());
    // Must come before take(), which locks the same lock on this thread.
    second.readingLock.unlock();
    // If this needed the first device's lock, it would never return, since the release comes only
    // afterwards.
    take(second, readingOf("5", "3700", "-60", "5"));
    EXPECT_EQ(second.metrics.readingsTotal, 1u);
    // Has to precede holder.get(), which waits for the thread that is waiting for this signal.
    release.set_value();
    holder.get();
}

}  // namespace
}  // namespace corvalis::test
