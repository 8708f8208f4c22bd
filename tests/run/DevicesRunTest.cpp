// A run with transmitters beyond the first, without a window: each one's
// silence watch on the run's clock, the window left to the first one, and
// the daily trim of every log (real sockets, files and aiosmtpd).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "run/ProgramRun.h"
#include "support/MqttBroker.h"
#include "support/Poll.h"
#include "support/RawClient.h"
#include "support/RecordingDisplay.h"
#include "support/SmtpTestServer.h"
#include "support/TempFolder.h"
#include "support/TestRun.h"

namespace corvalis::test {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t fixedNow = 1709622540;  // 2024-03-05 07:09:00 on the local clock

class DevicesRunTest : public ::testing::Test {
protected:
    // Runs every start-up step on settings that hold extras, then starts the
    // server on a free port of the loopback address.
    // ownDisplays: each extra transmitter gets a recorder of its own for its
    // readings and page, as the window gives it.
    void startRun(const std::string& extras, const std::string& smtp = "smtp.",
                  bool ownDisplays = false) {
        std::ofstream(folder.path() + "/corvalis.ini", std::ios::binary)
            << "[ESP8266]\r\nID=T1\r\nChartTitle=Shed\r\nServer=" << smtp
            << "\r\nFrom=shed@example.org\r\nTo=me@example.org\r\n[Extras]\r\n"
            << extras;
        RunSetup setup =
            testRunSetup(folder.path(), config.path(), display, [this] { return now.load(); });
        setup.unixClock = [] { return std::int64_t{1709626140}; };
        setup.steadyClock = [this] {
            return std::chrono::steady_clock::time_point(std::chrono::seconds(now.load()));
        };
        if (ownDisplays)
            setup.deviceDisplay = [this](const std::string& key) {
                return own[key] = std::make_shared<RecordingDisplay>();
            };
        run = std::make_unique<ProgramRun>(std::move(setup));
        ASSERT_FALSE(run->runStartUp(run->startUpSteps()).has_value());
        run->toggleServer({"0", true, "127.0.0.1"});
        ASSERT_TRUE(run->serverListening());
    }

    // Two readings of the extra transmitter id reach the window only as
    // errors, messages and notices, never as its labels, gauge or chart.
    void twoReadingsLeaveTheWindowAlone(const std::string& id) {
        display->clear();
        ASSERT_EQ(reading(id).status, 200);
        ASSERT_EQ(reading(id).status, 200);
        for (const auto& [kind, text] : display->calls())
            EXPECT_TRUE(kind == "error" || kind == "message" || kind == "notice")
                << kind << " " << text;
    }

    RawReply reading(const std::string& id) {
        return get(run->serverPort(),
                   "/?id=" + id + "&leftaxis=-18.5&rightaxis=3700&rssi=-67&interval=5");
    }

    std::atomic<std::int64_t> now{fixedNow};
    TempFolder folder;
    TempFolder config;
    std::shared_ptr<RecordingDisplay> display = std::make_shared<RecordingDisplay>();
    std::map<std::string, std::shared_ptr<RecordingDisplay>> own;
    std::unique_ptr<ProgramRun> run;
};

// The freezer's silence is mailed once with its title and its resume
// follows its next reading; the cellar, declared but never heard, is as
// silent; the garage and the first transmitter, whose watch is off, mail
// nothing; and none of it touches the window's LOCKOUT label.
TEST_F(DevicesRunTest, EachTransmitterHasItsOwnSilenceWatch) {
    SmtpTestServer smtp;
    ASSERT_NE(smtp.port(), 0);
    ASSERT_NO_FATAL_FAILURE(
        startRun("Devices=freezer,garage,cellar\r\n"
                 "freezer.ID=FZ1\r\nfreezer.ChartTitle=Freezer\r\nfreezer.NoReading=1\r\n"
                 "freezer.NoReadingMinutes=30\r\nfreezer.NoReadingResumed=1\r\n"
                 "garage.ID=GA\r\n"
                 "cellar.ID=CE\r\ncellar.NoReading=1\r\ncellar.NoReadingMinutes=45\r\n",
                 smtp.address()));
    for (const char* id : {"T1", "FZ1", "GA"}) ASSERT_EQ(reading(id).status, 200) << id;

    now = fixedNow + 29 * 60;
    run->noReadingTick();
    now = fixedNow + 30 * 60;
    run->noReadingTick();
    ASSERT_TRUE(waitFor([&] { return smtp.messages().size() == 1; }, std::chrono::seconds(10)));
    run->noReadingTick();
    now = fixedNow + 45 * 60;
    run->noReadingTick();
    ASSERT_TRUE(waitFor([&] { return smtp.messages().size() == 2; }, std::chrono::seconds(10)));
    now = fixedNow + 90 * 60;
    run->noReadingTick();
    ASSERT_EQ(reading("FZ1").status, 200);
    ASSERT_EQ(reading("GA").status, 200);
    EXPECT_TRUE(run->shutDown());
    EXPECT_EQ(
        subjectsOf(smtp),
        (std::vector<std::string>{"Freezer Freezer No reading for 30 minutes (last at 07:09)",
                                  "cellar cellar No reading for 45 minutes (none since the start)",
                                  "Freezer Freezer Readings resumed"}));
    EXPECT_EQ(display->last("lockoutNoReading"), "");
}

// A reading of an extra transmitter changes nothing in the window: the
// labels, gauge, panels and chart view stay the first transmitter's.
TEST_F(DevicesRunTest, AnExtraTransmitterLeavesTheWindowAlone) {
    ASSERT_NO_FATAL_FAILURE(
        startRun("Devices=freezer\r\nfreezer.ID=FZ1\r\nfreezer.cbLowTemp=1\r\n"
                 "freezer.LowTemp=-10\r\nfreezer.Notify=1\r\nfreezer.Volts=3.9\r\n"));
    ASSERT_NO_FATAL_FAILURE(twoReadingsLeaveTheWindowAlone("FZ1"));
    ASSERT_EQ(reading("T1").status, 200);
    EXPECT_EQ(display->last("temperature"), "Temperature: -18.5c");
    EXPECT_TRUE(run->shutDown());
}

// Given a place of its own, an extra transmitter shows its readings and its
// page there, and still nothing in the window's; the run lists it with its
// latest reading, and the IDs it did not take with their sender.
TEST_F(DevicesRunTest, AnExtraTransmittersReadingsAndPageGoToItsOwnPlace) {
    ASSERT_NO_FATAL_FAILURE(
        startRun("Devices=freezer,cellar\r\nfreezer.ID=FZ1\r\nfreezer.ChartTitle=Freezer\r\n"
                 "cellar.ID=CE\r\n",
                 "smtp.", true));
    ASSERT_EQ(own.size(), 2u);
    ASSERT_NO_FATAL_FAILURE(twoReadingsLeaveTheWindowAlone("FZ1"));
    RecordingDisplay& freezer = *own.at("freezer");
    EXPECT_EQ(freezer.last("temperature"), "Temperature: -18.5c");
    EXPECT_EQ(freezer.last("signal"), "-67 dBm");
    EXPECT_EQ(freezer.last("chart"), folder.path() + "/HighChart_freezer.htm");
    EXPECT_TRUE(own.at("cellar")->last("temperature").empty());

    const std::vector<TransmitterShown> shown = run->transmitters();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].key, "");
    EXPECT_EQ(shown[0].title, "Shed");
    EXPECT_EQ(shown[0].page, folder.path() + "/HighChart.htm");
    EXPECT_FALSE(shown[0].lastReadingUnixSeconds.has_value());
    EXPECT_EQ(shown[1].key, "freezer");
    EXPECT_EQ(shown[1].id, "FZ1");
    EXPECT_EQ(shown[1].title, "Freezer");
    EXPECT_EQ(shown[1].lastReadingUnixSeconds, 1709626140);
    EXPECT_EQ(shown[1].temperature, -18.5f);
    EXPECT_EQ(shown[1].signalDbm, -67);
    EXPECT_EQ(shown[2].title, "cellar");

    ASSERT_EQ(reading("ZZ9").status, 200);
    const std::vector<HeardId> heard = run->heardIds();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].id, "ZZ9");
    EXPECT_EQ(heard[0].sender, "127.0.0.1");
    EXPECT_TRUE(run->shutDown());
}

// The daily trim goes through every log in turn, each with its own backup.
TEST_F(DevicesRunTest, TheTrimTrimsEveryLog) {
    ASSERT_NO_FATAL_FAILURE(startRun("Devices=freezer\r\nfreezer.ID=FZ1\r\n"));
    ASSERT_EQ(reading("T1").status, 200);
    ASSERT_EQ(reading("FZ1").status, 200);
    now = fixedNow + 30 * 24 * 60 * 60;
    ASSERT_EQ(reading("FZ1").status, 200);
    EXPECT_FALSE(run->TrimDataFile(7).has_value());
    EXPECT_TRUE(run->shutDown());
    const std::string freezerLog = folder.path() + "/Data/freezer/HCDataFile.txt";
    EXPECT_EQ(readFile(freezerLog + "BAK").size(), 2 * readFile(freezerLog).size());
    EXPECT_EQ(readFile(folder.path() + "/Data/HCDataFile.txt"), "");
    EXPECT_FALSE(readFile(folder.path() + "/Data/HCDataFile.txtBAK").empty());
}

// Three transmitters' readings, scrapes of /metrics, page builds, trims and
// no-reading ticks all at once, each reading also handed to the one MQTT
// connection (run under ThreadSanitizer with the concurrency label): every
// reading is answered and lands in its own log, and each transmitter's
// latest state reaches the broker.
TEST_F(DevicesRunTest, ReadingsScrapesPagesTrimsAndTicksAtOnce) {
    MqttBroker broker;
    ASSERT_TRUE(broker.start());
    ASSERT_NO_FATAL_FAILURE(
        startRun("Metrics=1\r\nNoReading=1\r\nDevices=freezer,garage\r\nfreezer.ID=FZ1\r\n"
                 "freezer.cbLowTemp=1\r\nfreezer.LowTemp=-30\r\ngarage.ID=GA\r\nMqttServer=" +
                 broker.address() + "\r\n"));
    constexpr int readings = 20;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (const char* id : {"T1", "FZ1", "GA"})
        clients.emplace_back([&, id] {
            for (int i = 0; i < readings; ++i)
                if (reading(id).status == 200) ++answered;
        });
    clients.emplace_back([&] {
        for (int i = 0; i < readings; ++i)
            if (get(run->serverPort(), "/metrics").status == 200) ++answered;
    });
    for (int i = 0; i < 10; ++i) {
        run->buildChart();
        EXPECT_FALSE(run->TrimDataFile(7).has_value());
        run->noReadingTick();
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(answered.load(), 4 * readings);
    for (const char* id : {"T1", "FZ1", "GA"}) {
        const std::string topic = std::string("corvalis/") + id + "/state";
        EXPECT_TRUE(waitFor(
            [&] { return broker.retained(topic)[topic].starts_with(R"({"temperature": -18.5, )"); },
            20s))
            << topic;
    }
    EXPECT_TRUE(run->shutDown());
    const auto offline = broker.retained("corvalis/+/availability");
    EXPECT_EQ(offline.size(), 3u);
    for (const auto& [topic, payload] : offline) EXPECT_EQ(payload, "offline") << topic;
    EXPECT_EQ(broker.retained("corvalis/status")["corvalis/status"], "offline");
    for (const char* log :
         {"/Data/HCDataFile.txt", "/Data/freezer/HCDataFile.txt", "/Data/garage/HCDataFile.txt"}) {
        const std::string text = readFile(folder.path() + log);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), readings) << log;
    }
}

}  // namespace
}  // namespace corvalis::test
