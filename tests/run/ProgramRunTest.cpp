#include "run/ProgramRun.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "chart/ChartBuilder.h"
#include "support/Poll.h"
#include "support/RawClient.h"
#include "support/RecordingDisplay.h"
#include "support/SmallDisk.h"
#include "support/SmtpTestServer.h"
#include "support/TempFolder.h"
#include "support/TestHold.h"
#include "support/TestRun.h"
#include "support/WebhookTestServer.h"

namespace corvalis::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::Contains;
using ::testing::Pair;

// A display that can hold a reading inside the reading path: the first label
// a reading shows waits at the gate until the test opens it.
class GatedDisplay : public RecordingDisplay {
public:
    void showTemperature(std::string text, std::string value) override {
        pass();
        RecordingDisplay::showTemperature(std::move(text), std::move(value));
    }
    void showBattery(std::string text, std::string volts) override {
        pass();
        RecordingDisplay::showBattery(std::move(text), std::move(volts));
    }
    void showSignal(std::string text, int gauge, bool weak) override {
        pass();
        RecordingDisplay::showSignal(std::move(text), gauge, weak);
    }
    void showInterval(std::string text) override {
        pass();
        RecordingDisplay::showInterval(std::move(text));
    }

    void close() {
        std::lock_guard lock(gateMutex_);
        closed_ = true;
    }
    void open() {
        std::lock_guard lock(gateMutex_);
        closed_ = false;
        changed_.notify_all();
    }
    [[nodiscard]] bool waitInside() {
        std::unique_lock lock(gateMutex_);
        return changed_.wait_for(lock, 10s, [this] { return inside_; });
    }

private:
    void pass() {
        std::unique_lock lock(gateMutex_);
        if (closed_) {
            inside_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !closed_; });
        }
    }

    std::mutex gateMutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    bool inside_ = false;
};

constexpr std::int64_t fixedNow = 1709622540;  // 2024-03-05 07:09:00 on the local clock
constexpr const char* readingTarget = "/?id=T1&leftaxis=21.50&rightaxis=3700&rssi=-67&interval=5";

// A whole run as the window makes it, without a window: the program file in
// a temporary folder, a recording display, a fixed clock, real sockets and
// files.
class ProgramRunTest : public ::testing::Test {
protected:
    void startRun() {
        RunSetup setup =
            testRunSetup(folder.path(), config.path(), display, [this] { return now.load(); });
        setup.unixClock = [] { return std::int64_t{1709626140}; };
        // Here the steady clock runs with the local one, as it does while no
        // summer time begins or ends.
        setup.steadyClock = [this] {
            return std::chrono::steady_clock::time_point(std::chrono::seconds(now.load()));
        };
        setup.serverLimits = limits;
        setup.mailStopWait = mailStopWait;
        setup.mailLimits = mailLimits;
        run = std::make_unique<ProgramRun>(std::move(setup));
        startUp(*run);
        run->settings().set(Setting::ID, "T1");
        run->settings().set(Setting::ChartTitle, "Shed");
        run->settings().set(Setting::Days, "1");
        run->settings().set(Setting::MaxTemp, "40");
        run->settings().set(Setting::MinTemp, "-10");
        run->settings().set(Setting::Interval, "2");
        run->toggleServer({"0", true, "127.0.0.1"});
        ASSERT_TRUE(run->serverListening());
    }

    // Alerts and the Test button mail through server, which must be running.
    void mailTo(const SmtpTestServer& server) {
        for (const auto& [setting, value] : {std::pair{Setting::Server, server.address()},
                                             {Setting::From, std::string("shed@example.org")},
                                             {Setting::To, std::string("me@example.org")}})
            run->settings().set(setting, value);
    }

    std::atomic<std::int64_t> now{fixedNow};
    TempFolder folder;
    TempFolder config;
    std::shared_ptr<GatedDisplay> display = std::make_shared<GatedDisplay>();
    ServerLimits limits;
    std::chrono::milliseconds mailStopWait{5000};
    MailLimits mailLimits;
    std::unique_ptr<ProgramRun> run;
};

TEST_F(ProgramRunTest, AReadingIsAnsweredLoggedDrawnAndShown) {
    // The chart draws from the log's second line on.
    const std::string earlier = std::to_string(fixedNow - 60) + ";20.00;3.71;-68\r\n";
    folder.write("Data/HCDataFile.txt", earlier);
    ASSERT_NO_FATAL_FAILURE(startRun());
    const RawReply reply = get(run->serverPort(), readingTarget);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "\"ESP8266 Corvalis\" received: T1,  21.50,   3700");

    EXPECT_EQ(run->DataFileName(), folder.path() + "/Data/HCDataFile.txt");
    EXPECT_EQ(readFile(run->DataFileName()), earlier + "1709622540;21.50;3.70;-67\r\n");
    const std::string page = readFile(run->ChartFileName());
    EXPECT_NE(page.find("[Date.UTC(2024,2,05,07,09),21.50]"), std::string::npos);
    EXPECT_NE(page.find("Shed"), std::string::npos);

    const auto calls = display->calls();
    EXPECT_THAT(calls, Contains(Pair("chart", run->ChartFileName())));
    EXPECT_THAT(calls, Contains(Pair("signal", "-67 dBm")));
    EXPECT_THAT(calls, Contains(Pair("interval", "Interval: 5 minutes")));

    // The same server serves the page it drew, and never the settings file.
    EXPECT_EQ(get(run->serverPort(), "/HighChart.htm").body, page);
    EXPECT_EQ(get(run->serverPort(), "/corvalis.ini").status, 404);
    EXPECT_TRUE(run->shutDown());
    EXPECT_FALSE(run->serverListening());
}

TEST_F(ProgramRunTest, TheDailyTrimFollowsTheClockAndTheSettings) {
    ASSERT_NO_FATAL_FAILURE(startRun());
    const std::string old = std::to_string(fixedNow - 30 * 86400) + ";18.25;3.70;-70\r\n";
    const std::string recent = std::to_string(fixedNow - 3600) + ";21.50;3.80;-67\r\n";
    folder.write("Data/HCDataFile.txt", old + recent);
    const TimeOfDay trimMinute{7, 9, 30};

    run->settings().set(Setting::TrimDays, "7");
    run->settings().set(Setting::TrimData, "0");
    EXPECT_FALSE(run->dailyTrim(trimMinute));
    EXPECT_EQ(readFile(run->DataFileName()), old + recent);

    run->settings().set(Setting::TrimData, "1");
    EXPECT_FALSE(run->dailyTrim({7, 10, 0}));
    EXPECT_FALSE(run->dailyTrim({8, 9, 0}));
    EXPECT_EQ(readFile(run->DataFileName()), old + recent);

    EXPECT_FALSE(run->dailyTrim(trimMinute));
    EXPECT_EQ(readFile(run->DataFileName()), recent);
    EXPECT_TRUE(run->shutDown());
}

// Waits until a file written now gets a later change time than file: an edit
// in the same tick of the file clock as the last append would look like no
// change at all, and a person's edit never comes that quickly.
void waitForTheFileClockPast(const std::string& file, const TempFolder& scratch) {
    struct stat log {};
    ASSERT_EQ(::stat(file.c_str(), &log), 0);
    for (int k = 0; k < 1000; ++k) {
        struct stat tick {};
        ASSERT_EQ(::stat(scratch.write("tick", "x").c_str(), &tick), 0);
        if (std::pair(tick.st_ctim.tv_sec, tick.st_ctim.tv_nsec) >
            std::pair(log.st_ctim.tv_sec, log.st_ctim.tv_nsec))
            return;
        std::this_thread::sleep_for(1ms);
    }
    FAIL() << "the file clock stood still";
}

// The chart keeps what it read of the log and reads only what the program's
// own append added; a hand edit that keeps the log's size, followed by a
// reading, must still show in the page as in one built from nothing.
TEST_F(ProgramRunTest, AReadingAfterAnEditOfTheLogInPlaceDrawsWhatTheFileSays) {
    // Lines of one length, so that two can swap places.
    std::string log;
    for (int k = 0; k < 40; ++k)
        log += std::to_string(fixedNow - (40 - k) * 60) + ";2" + std::to_string(k % 10) +
               ".50;3.7" + std::to_string(k % 10) + ";-67\r\n";
    const std::size_t line = log.find('\n') + 1;
    folder.write("Data/HCDataFile.txt", log);
    ASSERT_NO_FATAL_FAILURE(startRun());
    ASSERT_EQ(get(run->serverPort(), readingTarget).status, 200);

    const std::string logFile = run->DataFileName();
    // Each edit keeps the log's size: at an offset (from the end when
    // negative), the bytes written over what is there.
    using Edit = std::function<std::pair<std::int64_t, std::string>(const std::string&)>;
    const std::pair<const char*, Edit> edits[] = {
        {"a value",
         [&](const std::string&) {
             return std::pair{10 * line + 11, "9"s};
         }},
        {"a stamp",
         [&](const std::string&) {
             return std::pair{20 * line + 7, "0"s};
         }},
        {"a line swapped",
         [&](const std::string& text) {
             return std::pair{30 * line,
                              text.substr(31 * line, line) + text.substr(30 * line, line)};
         }},
        {"a byte at the start",
         [&](const std::string&) {
             return std::pair{0, "0"s};
         }},
        {"a byte in the middle",
         [&](const std::string& text) {
             // The digit nearest the middle becomes another one.
             std::size_t at = text.size() / 2;
             while (text[at] < '0' || text[at] > '9') ++at;
             return std::pair{at, std::string(1, text[at] == '5' ? '6' : '5')};
         }},
        {"a byte at the end",
         [&](const std::string& text) {
             return std::pair{text.size() - 7, "9"s};
         }},
    };
    for (const auto& [what, edit] : edits) {
        SCOPED_TRACE(what);
        ASSERT_NO_FATAL_FAILURE(waitForTheFileClockPast(logFile, config));
        const std::string before = readFile(logFile);
        const auto [offset, bytes] = edit(before);
        {
            std::fstream file(logFile, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(offset);
            file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        ASSERT_EQ(readFile(logFile).size(), before.size());
        ASSERT_NE(readFile(logFile), before);
        now += 60;
        ASSERT_EQ(get(run->serverPort(), readingTarget).status, 200);

        // The same log, settings, clock and reading, built from nothing.
        TempFolder fresh;
        fresh.write("Data/HCDataFile.txt", readFile(logFile));
        ChartBuilder reference(
            programFolderChartFiles(fresh.path()), run->settings(), [this] { return now.load(); },
            [](const std::string&, const ChartPageChange&) {});
        LastReading reading;
        reading.RssiText = "-67";
        reading.IntervalText = "5";
        reference.CreateHighChart(reading, TestHold{});
        EXPECT_EQ(readFile(run->ChartFileName()), readFile(reference.chartFileName()));
    }
    EXPECT_TRUE(run->shutDown());
}

// A reading that is inside the reading path when the run ends is either
// answered or refused; the objects it uses are released only after it.
TEST_F(ProgramRunTest, AReadingInProgressEndsBeforeTheSharedObjectsGo) {
    ASSERT_NO_FATAL_FAILURE(startRun());
    display->close();
    auto reading = std::async(std::launch::async,
                              [port = run->serverPort()] { return get(port, readingTarget); });
    ASSERT_TRUE(display->waitInside());

    auto ended = std::async(std::launch::async, [this] { return run->shutDown(); });
    EXPECT_EQ(ended.wait_for(200ms), std::future_status::timeout) << "shut-down did not wait";
    display->open();
    EXPECT_TRUE(ended.get());
    const RawReply reply = reading.get();
    EXPECT_TRUE(reply.status == 200 || reply.status == 0) << reply.raw;
    // The reading was taken whole before the log was released.
    EXPECT_EQ(readFile(run->DataFileName()), "1709622540;21.50;3.70;-67\r\n");
}

// A close while a reading waits on its alert's mail: from the moment the
// close begins the server takes no reading, so one sent then is refused and
// never logged; the one waiting is answered once its mail has ended.
TEST_F(ProgramRunTest, AClosingRunTakesNoReadingAndAnswersTheOneItHas) {
    LoopbackListener silentMailServer;  // takes the connection, never greets
    ASSERT_NE(silentMailServer.port(), 0);
    mailStopWait = 60s;  // the mail ends when the test lets it
    ASSERT_NO_FATAL_FAILURE(startRun());
    for (const auto& [setting, value] :
         {std::pair{Setting::Server, "127.0.0.1:" + std::to_string(silentMailServer.port())},
          {Setting::From, std::string("shed@example.org")},
          {Setting::To, std::string("me@example.org")},
          {Setting::cbHighTemp, std::string("1")},
          {Setting::HighTemp, std::string("30")}})
        run->settings().set(setting, value);
    const std::uint16_t port = run->serverPort();
    auto stuck = std::async(std::launch::async, [port] {
        return get(port, "/?id=T1&leftaxis=41.50&rightaxis=3700&rssi=-67&interval=5");
    });
    const int mail = silentMailServer.accept(10s);
    ASSERT_GE(mail, 0);

    auto ended = std::async(std::launch::async, [this] { return run->shutDown(); });
    EXPECT_TRUE(waitFor([port] { return !RawClient(port).connected(); }, 10s));
    EXPECT_EQ(get(port, readingTarget).status, 0);
    EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout) << "the mail was not waited for";
    ::close(mail);  // the mail server hangs up, so the mail fails
    EXPECT_TRUE(ended.get());
    EXPECT_EQ(stuck.get().status, 200);
    EXPECT_EQ(readFile(run->DataFileName()), "1709622540;41.50;3.70;-67\r\n");
}

// A worker that outlasts the bounded wait keeps every object it uses: they
// are left to the end of the process, and a later shut-down still ends the
// run once the worker is done.
TEST_F(ProgramRunTest, AWorkerThatOutlastsTheWaitNeverMeetsAReleasedObject) {
    limits.stopWait = 100ms;
    ASSERT_NO_FATAL_FAILURE(startRun());
    display->close();
    auto reading = std::async(std::launch::async,
                              [port = run->serverPort()] { return get(port, readingTarget); });
    ASSERT_TRUE(display->waitInside());

    EXPECT_FALSE(run->shutDown());
    display->open();
    (void)reading.get();
    bool ended = false;
    for (int attempt = 0; attempt < 50 && !ended; ++attempt) ended = run->shutDown();
    EXPECT_TRUE(ended);
    EXPECT_EQ(readFile(run->DataFileName()), "1709622540;21.50;3.70;-67\r\n");
}

TEST_F(ProgramRunTest, ARunDestroyedUnderABusyWorkerLeavesItsObjectsToTheWorker) {
    limits.stopWait = 100ms;
    ASSERT_NO_FATAL_FAILURE(startRun());
    const std::string log = run->DataFileName();
    display->close();
    auto reading = std::async(std::launch::async,
                              [port = run->serverPort()] { return get(port, readingTarget); });
    ASSERT_TRUE(display->waitInside());

    run.reset();
    display->open();
    (void)reading.get();
    // The worker went on with the log, the chart and the display it held.
    for (int wait = 0; wait < 100 && display->last("interval").empty(); ++wait)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(display->last("interval"), "Interval: 5 minutes");
    EXPECT_EQ(readFile(log), "1709622540;21.50;3.70;-67\r\n");
}

// The mail path as the run wires it: a reading that raises two alerts gives
// two whole exchanges at a real SMTP server, battery first, each once, and
// the Test button's mail goes out on its own task.
TEST_F(ProgramRunTest, AlertsAndTheTestMailReachTheMailServer) {
    SmtpTestServer smtp;
    ASSERT_NE(smtp.port(), 0);
    ASSERT_NO_FATAL_FAILURE(startRun());
    mailTo(smtp);

    run->sendTestMail();
    ASSERT_TRUE(smtp.waitFor("quit"));

    run->settings().set(Setting::Notify, "1");
    run->settings().set(Setting::cbHighTemp, "1");
    run->settings().set(Setting::HighTemp, "30");
    const char* hot = "/?id=T1&leftaxis=41.5&rightaxis=3000&rssi=-67&interval=5";
    EXPECT_EQ(get(run->serverPort(), hot).status, 200);
    EXPECT_EQ(get(run->serverPort(), hot).status, 200);  // locked out: no more mail

    const auto messages = smtp.messages();
    ASSERT_EQ(messages.size(), 3u);
    const char* subjects[] = {"Subject: Shed Shed TEST (0.00v)\r\n",
                              "Subject: Shed Shed Low battery voltage (3.00v)\r\n",
                              "Subject: Shed Shed High temperature (41.5)\r\n"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NE(messages[i].content.find(subjects[i]), std::string::npos) << messages[i].content;
        EXPECT_EQ(messages[i].to, std::vector<std::string>{"me@example.org"});
    }
    EXPECT_EQ(smtp.count("connect"), 3);
    EXPECT_THAT(display->calls(), Contains(Pair("lockoutBattery", "shown")));
    EXPECT_THAT(display->calls(), Contains(Pair("lockoutHighTemp", "shown")));
    EXPECT_TRUE(run->shutDown());
}

// Every mail the run sends is posted to the webhook too, with the mail's
// subject as the title: the Test mail without the warning tag or a
// priority, the alerts (battery, high, the silence and its resume) with the
// tag and ntfy's high priority, the silence urgent, and nothing while the
// mail is locked out.
TEST_F(ProgramRunTest, EveryMailIsAlsoPostedToTheWebhook) {
    SmtpTestServer smtp;
    WebhookTestServer receiver;
    ASSERT_NE(smtp.port(), 0);
    ASSERT_NE(receiver.port(), 0);
    ASSERT_NO_FATAL_FAILURE(startRun());
    mailTo(smtp);
    run->settings().set(Setting::AlertWebhook, receiver.url());

    run->sendTestMail();
    ASSERT_TRUE(receiver.waitForRequests(1));
    run->settings().set(Setting::Notify, "1");
    run->settings().set(Setting::cbHighTemp, "1");
    run->settings().set(Setting::HighTemp, "30");
    run->settings().set(Setting::NoReading, "1");
    run->settings().set(Setting::NoReadingMinutes, "30");
    run->settings().set(Setting::NoReadingResumed, "1");
    const char* hot = "/?id=T1&leftaxis=41.5&rightaxis=3000&rssi=-67&interval=5";
    EXPECT_EQ(get(run->serverPort(), hot).status, 200);
    EXPECT_EQ(get(run->serverPort(), hot).status, 200);  // locked out: no more mail
    ASSERT_TRUE(receiver.waitForRequests(3));
    now = fixedNow + 60 * 60;
    run->noReadingTick();
    ASSERT_TRUE(receiver.waitForRequests(4));
    EXPECT_EQ(get(run->serverPort(), hot).status, 200);
    ASSERT_TRUE(receiver.waitForRequests(5));
    EXPECT_TRUE(run->shutDown());

    // title, tags, priority, body; the posts of one reading may come in
    // either order.
    std::multiset<std::vector<std::string>> posted;
    for (const auto& post : receiver.requests()) {
        EXPECT_EQ(post.method, "POST");
        auto header = [&post](const std::string& name) {
            const auto found = post.headers.find(name);
            return found == post.headers.end() ? std::string() : found->second;
        };
        posted.insert({header("title"), header("tags"), header("priority"), post.body});
    }
    const std::multiset<std::vector<std::string>> expected{
        {"Shed Shed TEST (0.00v)", "", "", "Shed TEST (0.00v)"},
        {"Shed Shed Low battery voltage (3.00v)", "warning", "high",
         "Shed Low battery voltage (3.00v)"},
        {"Shed Shed High temperature (41.5)", "warning", "high", "Shed High temperature (41.5)"},
        {"Shed Shed No reading for 30 minutes (last at 07:09)", "warning", "urgent",
         "Shed No reading for 30 minutes (last at 07:09)"},
        {"Shed Shed Readings resumed", "warning", "high", "Shed Readings resumed"}};
    EXPECT_EQ(posted, expected);
    EXPECT_EQ(smtp.messages().size(), 5u);
}

TEST_F(ProgramRunTest, ATestMailToAnUnreadableListShowsItsErrorBox) {
    ASSERT_NO_FATAL_FAILURE(startRun());
    run->settings().set(Setting::To, "<a@example.org> b@example.org");
    run->sendTestMail();
    for (int wait = 0; wait < 100 && display->last("error").empty(); ++wait)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(display->last("error"), "@ Outside address");
    EXPECT_TRUE(run->shutDown());
}

// A recipients list that cannot be read fails an alert as a mail server
// that cannot be reached does: the reading is answered 200, the alert is
// locked out (one webhook post, no more with the next reading) and said
// once, and nothing reaches the mail server.
TEST_F(ProgramRunTest, AnAlertToAnUnreadableListIsLockedOutAndSaidOnce) {
    SmtpTestServer smtp;
    WebhookTestServer receiver;
    ASSERT_NE(smtp.port(), 0);
    ASSERT_NE(receiver.port(), 0);
    ASSERT_NO_FATAL_FAILURE(startRun());
    mailTo(smtp);
    run->settings().set(Setting::To, "<a@b");
    run->settings().set(Setting::AlertWebhook, receiver.url());
    run->settings().set(Setting::cbHighTemp, "1");
    run->settings().set(Setting::HighTemp, "30");
    const char* hot = "/?id=T1&leftaxis=41.5&rightaxis=3700&rssi=-67&interval=5";
    for (int reading = 0; reading < 2; ++reading) {
        const RawReply reply = get(run->serverPort(), hot);
        EXPECT_EQ(reply.status, 200) << reply.raw;
    }
    EXPECT_THAT(display->calls(), Contains(Pair("lockoutHighTemp", "shown")));
    std::size_t said = 0;
    for (const auto& [call, text] : display->calls()) said += call == "error";
    EXPECT_EQ(said, 1u);
    EXPECT_EQ(display->last("error"), "@ Outside address");
    ASSERT_TRUE(receiver.waitForRequests(1));
    EXPECT_TRUE(run->shutDown());
    EXPECT_EQ(receiver.requests().size(), 1u);
    EXPECT_EQ(smtp.count("connect"), 0);
    EXPECT_NE(readFile(run->DataFileName()).find(";41.5;"), std::string::npos);
}

// The no-reading alert on the run's clock: a mail once the set time has
// passed, nothing more while locked out or while the server is stopped, and
// the resume mail with the next reading.
TEST_F(ProgramRunTest, SilenceMailsOnceAndTheNextReadingMailsThatItResumed) {
    SmtpTestServer smtp;
    ASSERT_NE(smtp.port(), 0);
    ASSERT_NO_FATAL_FAILURE(startRun());
    mailTo(smtp);
    run->settings().set(Setting::NoReading, "1");
    run->settings().set(Setting::NoReadingMinutes, "30");
    run->settings().set(Setting::NoReadingResumed, "1");
    ASSERT_EQ(get(run->serverPort(), readingTarget).status, 200);  // at 07:09, interval 5

    auto subjects = [&] {
        std::vector<std::string> out;
        for (const auto& m : smtp.messages()) {
            auto at = m.content.find("Subject: ");
            out.push_back(m.content.substr(at + 9, m.content.find("\r\n", at) - at - 9));
        }
        return out;
    };
    now = fixedNow + 29 * 60;
    run->noReadingTick();
    now = fixedNow + 30 * 60;
    run->noReadingTick();
    ASSERT_TRUE(smtp.waitFor("quit"));
    run->noReadingTick();
    now = fixedNow + 90 * 60;
    run->noReadingTick();
    EXPECT_EQ(subjects(),
              std::vector<std::string>{"Shed Shed No reading for 30 minutes (last at 07:09)"});
    EXPECT_EQ(display->last("lockoutNoReading"), "shown");

    ASSERT_EQ(get(run->serverPort(), readingTarget).status, 200);
    EXPECT_EQ(subjects().back(), "Shed Shed Readings resumed");
    EXPECT_EQ(display->last("lockoutNoReading"), "hidden");

    // Stopped, the server hears nothing, and silence is no alert.
    run->toggleServer({"0", true, "127.0.0.1"});
    ASSERT_FALSE(run->serverListening());
    now = fixedNow + 500 * 60;
    run->noReadingTick();
    EXPECT_EQ(smtp.messages().size(), 2u);
    EXPECT_TRUE(run->shutDown());
}

// The window's tick never waits for a reading in progress (which may be
// waiting on its own alert's mail), and a reading in progress is no silence.
TEST_F(ProgramRunTest, TheSilenceTickNeitherWaitsForNorMailsDuringAReading) {
    SmtpTestServer smtp;
    ASSERT_NE(smtp.port(), 0);
    ASSERT_NO_FATAL_FAILURE(startRun());
    mailTo(smtp);
    run->settings().set(Setting::NoReading, "1");
    run->settings().set(Setting::NoReadingMinutes, "30");
    ASSERT_EQ(get(run->serverPort(), readingTarget).status, 200);
    now = fixedNow + 60 * 60;
    display->close();
    auto reading = std::async(std::launch::async,
                              [port = run->serverPort()] { return get(port, readingTarget); });
    ASSERT_TRUE(display->waitInside());
    auto tick = std::async(std::launch::async, [this] { run->noReadingTick(); });
    EXPECT_EQ(tick.wait_for(5s), std::future_status::ready) << "the tick waits for the reading";
    display->open();
    tick.get();
    EXPECT_EQ(reading.get().status, 200);
    run->noReadingTick();  // the reading just now was no silence either
    EXPECT_TRUE(smtp.messages().empty());
    EXPECT_TRUE(run->shutDown());
}

// What an action of the window's works on while a reading waits on its
// alert's mail.
struct HeldMailScene {
    ProgramRun& run;
    RecordingDisplay& display;
    const SmtpTestServer& smtp;
    TempFolder& folder;
    std::atomic<std::int64_t>& now;
};

struct WindowAction {
    const char* name;
    // Before the reading comes; may be empty.
    std::function<void(HeldMailScene&)> prepare;
    // Does the action and gives what tells that its effect is there.
    std::function<std::function<bool()>(HeldMailScene&)> act;
};

void PrintTo(const WindowAction& action, std::ostream* out) {
    *out << action.name;
}

const std::string oldLine = std::to_string(fixedNow - 30 * 86400) + ";18.25;3.70;-70\r\n";

const WindowAction windowActions[] = {
    {"TheTestButton",
     {},
     [](HeldMailScene& scene) {
         scene.run.sendTestMail();
         return [&scene] {
             const std::vector<std::string> subjects = subjectsOf(scene.smtp);
             return std::find(subjects.begin(), subjects.end(), "Shed Shed TEST (3.65v)") !=
                    subjects.end();
         };
     }},
    {"StopServer",
     {},
     [](HeldMailScene& scene) {
         scene.run.toggleServer({"0", true, "127.0.0.1"});
         return [&scene] {
             return !scene.run.serverListening() &&
                    scene.display.last("serverStatus") == "Server Stopped" &&
                    scene.display.last("listening") == "false";
         };
     }},
    {"APageChange",
     {},
     [](HeldMailScene& scene) {
         auto builds = [&scene] {
             const auto calls = scene.display.calls();
             return std::count_if(calls.begin(), calls.end(),
                                  [](const auto& call) { return call.first == "chart"; });
         };
         scene.run.buildChart();
         return [builds, before = builds()] { return builds() == before + 1; };
     }},
    {"TheDailyTrim",
     [](HeldMailScene& scene) {
         scene.folder.write("Data/HCDataFile.txt", oldLine);
         scene.run.settings().set(Setting::TrimData, "1");
         scene.run.settings().set(Setting::TrimDays, "7");
         // The trim time of a run that did not take one: midnight.
         scene.now = fixedNow + (16 * 60 + 51) * 60;
     },
     [](HeldMailScene& scene) {
         scene.run.dailyTimerTick();
         return [&scene] {
             return readFile(scene.run.DataFileName()).find(oldLine) == std::string::npos;
         };
     }},
};

class WindowActionTest : public ProgramRunTest,
                         public ::testing::WithParamInterface<WindowAction> {};

// A reading holds its transmitter's lock through its alert's mail, which a
// mail server that does not answer may hold for long. The window's action
// returns while the mail is still held, and its effect comes once the
// reading is done, in the order it always had.
TEST_P(WindowActionTest, ReturnsWhileAReadingsMailIsHeldAndIsDoneAfterIt) {
    SmtpTestServer smtp({"--hold-data"});
    ASSERT_NE(smtp.port(), 0);
    mailLimits.answer = 120s;  // the mail is held until the test lets it go
    mailLimits.wholeSend = 120s;
    ASSERT_NO_FATAL_FAILURE(startRun());
    mailTo(smtp);
    run->settings().set(Setting::cbHighTemp, "1");
    run->settings().set(Setting::HighTemp, "30");
    HeldMailScene scene{*run, *display, smtp, folder, now};
    if (GetParam().prepare) GetParam().prepare(scene);
    auto reading = std::async(std::launch::async, [port = run->serverPort()] {
        return get(port, "/?id=T1&leftaxis=41.50&rightaxis=3650&rssi=-67&interval=5");
    });
    ASSERT_TRUE(smtp.waitFor("held"));

    const std::function<bool()> done = GetParam().act(scene);
    EXPECT_EQ(smtp.count("data"), 0) << "the action waited for the mail";
    EXPECT_EQ(reading.wait_for(0s), std::future_status::timeout);
    EXPECT_FALSE(done()) << "done without the lock";

    smtp.release();
    EXPECT_EQ(reading.get().status, 200);
    EXPECT_TRUE(waitFor(done, 10s));
    EXPECT_EQ(subjectsOf(smtp).front(), "Shed Shed High temperature (41.50)");
    EXPECT_TRUE(run->shutDown());
}

INSTANTIATE_TEST_SUITE_P(, WindowActionTest, ::testing::ValuesIn(windowActions),
                         [](const ::testing::TestParamInfo<WindowAction>& shown) {
                             return std::string(shown.param.name);
                         });

// The window's actions still waiting when the run ends are dropped, and the
// end keeps its bounds: the held mail is cut off, the reading answered.
TEST_F(ProgramRunTest, AnEndWithTheWindowsActionsWaitingKeepsItsBounds) {
    SmtpTestServer smtp({"--hold-data"});
    ASSERT_NE(smtp.port(), 0);
    mailLimits.answer = 120s;
    mailLimits.wholeSend = 120s;
    mailStopWait = 500ms;
    ASSERT_NO_FATAL_FAILURE(startRun());
    mailTo(smtp);
    run->settings().set(Setting::cbHighTemp, "1");
    run->settings().set(Setting::HighTemp, "30");
    auto reading = std::async(std::launch::async, [port = run->serverPort()] {
        return get(port, "/?id=T1&leftaxis=41.50&rightaxis=3650&rssi=-67&interval=5");
    });
    ASSERT_TRUE(smtp.waitFor("held"));
    HeldMailScene scene{*run, *display, smtp, folder, now};
    for (const WindowAction& action : windowActions) (void)action.act(scene);
    EXPECT_EQ(reading.wait_for(0s), std::future_status::timeout);

    EXPECT_TRUE(run->shutDown());
    EXPECT_EQ(reading.get().status, 200);
    EXPECT_FALSE(run->serverListening());
    EXPECT_EQ(smtp.count("data"), 0);
}

TEST_F(ProgramRunTest, MetricsTellTheLastReadingOnlyWhileTheyAreOn) {
    ASSERT_NO_FATAL_FAILURE(startRun());
    EXPECT_EQ(get(run->serverPort(), "/metrics").status, 404);
    run->settings().set(Setting::Metrics, "1");
    ASSERT_EQ(get(run->serverPort(), readingTarget).status, 200);
    const RawReply reply = get(run->serverPort(), "/metrics");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.at("content-type"), "text/plain; version=0.0.4");
    for (const char* line :
         {"\ncorvalis_info{device=\"T1\",title=\"Shed\",version=\"" CORVALIS_VERSION "\"} 1\n",
          "\ncorvalis_temperature_celsius{device=\"T1\"} 21.5\n",
          "\ncorvalis_battery_volts{device=\"T1\"} 3.7\n",
          "\ncorvalis_signal_dbm{device=\"T1\"} -67\n",
          "\ncorvalis_reporting_interval_seconds{device=\"T1\"} 300\n",
          "\ncorvalis_last_reading_timestamp_seconds{device=\"T1\"} 1709626140\n",
          "\ncorvalis_readings_total{device=\"T1\"} 1\n",
          "\ncorvalis_alert_lockout{device=\"T1\",alert=\"no_reading\"} 0\n"})
        EXPECT_NE(reply.body.find(line), std::string::npos) << line << " in\n" << reply.body;
    EXPECT_TRUE(run->shutDown());
}

// A program that leaves out or reorders a step of the run's start-up hears
// of it at once, from the step that needed it.
TEST(StartUpSteps, AStepWhoseEarlierStepDidNotRunFails) {
    const struct {
        const char* left;
        const char* failure;
    } cases[] = {
        {"createReadingLock", "createReadingPath needs createReadingLock, which has not run"},
        {"createMimeTable", "createReadingPath needs createMimeTable, which has not run"},
        {"createReadingPath", "startServer needs createReadingPath, which has not run"},
        {"loadSettings", "takeTrimTime needs loadSettings, which has not run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left);
        TempFolder folder;
        TempFolder config;
        auto display = std::make_shared<RecordingDisplay>();
        ProgramRun run(
            testRunSetup(folder.path(), config.path(), display, [] { return fixedNow; }));
        std::vector<ProgramRun::StartUpStep> steps = run.startUpSteps();
        std::erase_if(steps, [&c](const ProgramRun::StartUpStep& s) { return s.name == c.left; });
        const MaybeFailure failure = run.runStartUp(std::move(steps));
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->message(), c.failure);
        EXPECT_FALSE(run.serverListening());
        EXPECT_TRUE(run.shutDown());
    }
}

// Start-up as the window runs it, on a program folder that may be a disk of
// its own: the run's steps, the first chart and, when "Start server
// automatically" is set, the server's start last.
class StartUpRetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(programFolder);
        disk = std::make_unique<SmallDisk>(programFolder, 4 << 20);
    }

    MaybeFailure startUp(const std::string& autoStart) {
        RunSetup setup =
            testRunSetup(programFolder, config.path(), display, [] { return fixedNow; });
        setup.startUpRetry = 50ms;
        run = std::make_unique<ProgramRun>(std::move(setup));
        std::vector<ProgramRun::StartUpStep> steps = run->startUpSteps();
        // The server on a free port of this machine's loopback.
        ProgramRun::addStepAfter(steps, "loadSettings", {"testSettings", [this, autoStart] {
                                                             SettingsCopy& settings =
                                                                 run->settings();
                                                             settings.set(Setting::Auto, autoStart);
                                                             settings.set(Setting::Port, "0");
                                                             settings.set(Setting::UseThisIP, "1");
                                                             settings.set(Setting::IP, "127.0.0.1");
                                                         }});
        return run->runStartUp(std::move(steps));
    }

    TempFolder folder;
    TempFolder config;
    std::string programFolder = folder.path() + "/program";
    std::unique_ptr<SmallDisk> disk;
    std::shared_ptr<RecordingDisplay> display = std::make_shared<RecordingDisplay>();
    std::unique_ptr<ProgramRun> run;
};

// A start on a full disk: the first chart cannot be written, the error box
// says why once, and once there is room again the page is written and the
// server listens, with no second box on the way.
TEST_F(StartUpRetryTest, AStartOnAFullDiskStartsTheServerOnceThereIsRoomAgain) {
    std::filesystem::create_directory(programFolder + "/Data");
    folder.write("program/Data/HCDataFile.txt",
                 std::to_string(fixedNow - 60) + ";20.00;3.71;-68\r\n" + std::to_string(fixedNow) +
                     ";21.00;3.71;-68\r\n");
    disk->fill();
    const auto failure = startUp("1");
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->message().find("Cannot write the chart page"), std::string::npos)
        << *failure;
    EXPECT_NE(failure->message().find(std::strerror(disk->fullError())), std::string::npos)
        << *failure;
    EXPECT_FALSE(run->serverListening());
    EXPECT_TRUE(run->startUpRetryPending());
    std::this_thread::sleep_for(300ms);  // a few retries that fail as well
    EXPECT_FALSE(run->serverListening());

    disk->makeRoom();
    // Without a window the retries run on the run's timer thread; the end of
    // the retries is what this thread may look at until they are over.
    for (int wait = 0; wait < 200 && run->startUpRetryPending(); ++wait)
        std::this_thread::sleep_for(25ms);
    EXPECT_FALSE(run->startUpRetryPending());
    EXPECT_TRUE(run->serverListening());
    EXPECT_NE(readFile(run->ChartFileName()).find("Date.UTC"), std::string::npos);
    EXPECT_EQ(display->last("error"), "") << "the box is shown once, by the caller";
    EXPECT_EQ(get(run->serverPort(), "/HighChart.htm").status, 200);
    EXPECT_TRUE(run->shutDown());
}

// What is not retried: a log with a line that stops the build, and any
// failure while the server is not to start by itself.
TEST_F(StartUpRetryTest, ALastingFailureOrNoAutomaticStartIsNotRetried) {
    const struct {
        const char* name;
        std::string log;
        bool full;
        const char* autoStart;
    } cases[] = {
        {"a line that stops the build", "1709622480;20.00;3.71;-68\r\n;\r\n", false, "1"},
        {"a full disk without the automatic start", "1709622480;20.00;3.71;-68\r\n", true, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(programFolder + "/Data");
        folder.write("program/Data/HCDataFile.txt", c.log);
        if (c.full) disk->fill();
        EXPECT_TRUE(startUp(c.autoStart).has_value());
        EXPECT_FALSE(run->startUpRetryPending());
        if (c.full) disk->makeRoom();
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(run->serverListening());
        EXPECT_FALSE(std::filesystem::exists(run->ChartFileName()));
        EXPECT_TRUE(run->shutDown());
        run.reset();
    }
}

}  // namespace
}  // namespace corvalis::test
