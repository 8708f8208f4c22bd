// Several transmitters in one real program: which transmitter a reading
// goes to, each one's own log and page, its alerts mailed with its title
// through the real aiosmtpd server, and a stalled mail that holds up only
// its own transmitter (support/ProgramFixture.h starts the program).

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "support/Poll.h"
#include "support/ProgramFixture.h"
#include "support/Promtool.h"
#include "support/RawClient.h"
#include "support/SmtpTestServer.h"

namespace corvalis::test {
namespace {

using namespace std::chrono_literals;

// The first transmitter T1 ("Garden shed"), a freezer FZ1 that mails above
// -12 degrees, a garage GA with the shared levels, and one listed key with
// no ID.
std::string devicesIni(std::uint16_t port, const std::string& firstId,
                       const std::string& smtp = "smtp.", const std::string& moreExtras = "") {
    return "[ESP8266]\r\nPort=" + std::to_string(port) +
           "\r\nAuto=1\r\nUseThisIP=1\r\nIP=127.0.0.1\r\nID=" + firstId +
           "\r\nChartTitle=Garden shed\r\nServer=" + smtp +
           "\r\nFrom=corvalis@example.org\r\nTo=me@example.org\r\n"
           "cbHighTemp=0\r\nHighTemp=30\r\n"
           "[Extras]\r\nMetrics=1\r\n" +
           moreExtras +
           "; the freezer in the cellar\r\n"
           "Devices=freezer, garage,lost\r\n"
           "freezer.ID=FZ1\r\nfreezer.ChartTitle=Freezer\r\n"
           "freezer.cbHighTemp=1\r\nfreezer.HighTemp=-12\r\nfreezer.ResetHighTemp=2\r\n"
           "garage.ID=GA\r\n";
}

std::string query(const std::string& id, const std::string& temperature) {
    return "/?" + id + "&leftaxis=" + temperature + "&rightaxis=3900&rssi=-60&interval=5";
}

class DevicesProgramTest : public ProgramFixture {
protected:
    void startWith(const std::string& firstId, const std::string& smtp = "smtp.",
                   const std::string& moreExtras = "") {
        startOnFreePort(
            port_, [&](std::uint16_t port) { return devicesIni(port, firstId, smtp, moreExtras); });
    }
    [[nodiscard]] std::vector<std::string> logLines(const std::string& log) const {
        return linesOf(readFile(inProgram(log)));
    }

    std::uint16_t port_ = 0;
};

struct Route {
    const char* params;     // the query's id part
    const char* repliedId;  // "" for the default reply
    const char* log;        // where its line goes
};

// Each reading lands with exactly its transmitter, matched byte for byte; an
// unknown ID gets the default reply and is recorded nowhere.
TEST_F(DevicesProgramTest, EachReadingGoesToItsOwnTransmittersLog) {
    ASSERT_NO_FATAL_FAILURE(startWith("T1"));
    const std::vector<Route> routes{
        {"id=T1", "T1", "Data/HCDataFile.txt"},
        {"id=FZ1", "FZ1", "Data/freezer/HCDataFile.txt"},
        {"id=GA", "GA", "Data/garage/HCDataFile.txt"},
        {"id=F%5A1", "FZ1", "Data/freezer/HCDataFile.txt"},
        {"id=fz1", "", ""},
        {"id=ga", "", ""},
        {"id=lost", "", ""},
        {"id=FZ1x", "", ""},
        {"leftaxis2=1", "", ""},
    };
    int temperature = 10;
    std::vector<std::pair<std::string, std::string>> expected;  // log, temperature
    for (const Route& route : routes) {
        const std::string value = std::to_string(temperature++);
        const RawReply reply = get(port_, query(route.params, value));
        EXPECT_EQ(reply.status, 200) << route.params;
        if (*route.repliedId == '\0') {
            EXPECT_EQ(reply.body, "") << route.params;
            continue;
        }
        EXPECT_EQ(reply.body, std::string("\"ESP8266 Corvalis\" received: ") + route.repliedId +
                                  ",  " + value + ",   3900")
            << route.params;
        expected.emplace_back(route.log, value);
    }
    for (const char* log :
         {"Data/HCDataFile.txt", "Data/freezer/HCDataFile.txt", "Data/garage/HCDataFile.txt"}) {
        std::vector<std::string> wanted;
        for (const auto& [where, value] : expected)
            if (where == log) wanted.push_back(";" + value + ";3.90;-60");
        std::vector<std::string> lines = logLines(log);
        for (std::string& line : lines) line = line.substr(line.find(';'));
        EXPECT_EQ(lines, wanted) << log;
    }
    EXPECT_TRUE(std::filesystem::exists(inProgram("HighChart.htm")));
    EXPECT_TRUE(std::filesystem::exists(inProgram("HighChart_freezer.htm")));
    EXPECT_TRUE(std::filesystem::exists(inProgram("HighChart_garage.htm")));
    EXPECT_FALSE(std::filesystem::exists(inProgram("Data/lost")));
    EXPECT_NE(readFile(inProgram("HighChart_freezer.htm")).find("Freezer"), std::string::npos);
    EXPECT_NE(readFile(inProgram("HighChart_garage.htm")).find("garage"), std::string::npos);
    EXPECT_TRUE(said("The transmitter 'lost' of [Extras] Devices is not used: lost.ID is missing"));

    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
    // The hand-written device lines stay as they were.
    const std::string saved = savedIni();
    for (const char* line :
         {"; the freezer in the cellar\r\n", "Devices=freezer, garage,lost\r\n",
          "freezer.ID=FZ1\r\nfreezer.ChartTitle=Freezer\r\n", "garage.ID=GA\r\n"})
        EXPECT_NE(saved.find(line), std::string::npos) << line << " in\n" << saved;
}

// As a service, a bad entry is one "Corvalis: ..." line naming it, and the
// other transmitters run.
TEST_F(DevicesProgramTest, TheServiceNamesABadEntryOnALineOfItsOwn) {
    arguments_ = {"--service"};
    ASSERT_NO_FATAL_FAILURE(startWith("T1"));
    EXPECT_TRUE(said(
        "Corvalis: The transmitter 'lost' of [Extras] Devices is not used: lost.ID is missing.\n"));
    EXPECT_EQ(get(port_, query("id=FZ1", "-18")).body,
              "\"ESP8266 Corvalis\" received: FZ1,  -18,   3900");
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
    const std::string output = this->output();
    EXPECT_EQ(output.find("is not used"), output.rfind("is not used")) << output;
}

// With an empty first ID, a reading without an ID is the first
// transmitter's, as it is without extra transmitters; the others still
// need theirs.
TEST_F(DevicesProgramTest, AnEmptyFirstIdStillTakesReadingsWithoutOne) {
    ASSERT_NO_FATAL_FAILURE(startWith(""));
    EXPECT_EQ(get(port_, query("x=1", "11")).body, "\"ESP8266 Corvalis\" received: ,  11,   3900");
    EXPECT_EQ(get(port_, query("id=GA", "12")).body,
              "\"ESP8266 Corvalis\" received: GA,  12,   3900");
    EXPECT_EQ(logLines("Data/HCDataFile.txt").size(), 1u);
    EXPECT_EQ(logLines("Data/garage/HCDataFile.txt").size(), 1u);
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
}

// The freezer's own level mails once, with its title leading the subject;
// the garage and the first transmitter, at the same temperature under the
// shared levels, mail nothing.
TEST_F(DevicesProgramTest, AFreezerAlertIsMailedOnceWithItsTitle) {
    SmtpTestServer smtp;
    ASSERT_NE(smtp.port(), 0);
    ASSERT_NO_FATAL_FAILURE(startWith("T1", smtp.address()));
    for (const char* id : {"id=FZ1", "id=GA", "id=T1", "id=FZ1", "id=GA"})
        EXPECT_EQ(get(port_, query(id, "-5")).status, 200) << id;
    const std::vector<std::string> subjects = subjectsOf(smtp);
    ASSERT_EQ(subjects.size(), 1u);
    EXPECT_TRUE(subjects[0].starts_with("Freezer Freezer")) << subjects[0];
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
    EXPECT_EQ(subjectsOf(smtp).size(), 1u);
}

// While the freezer's alert waits on a mail server that never answers, the
// garage and the first transmitter are answered as ever.
TEST_F(DevicesProgramTest, AStalledMailHoldsUpOnlyItsOwnTransmitter) {
    LoopbackListener silentMailServer;  // takes the connection, never greets
    ASSERT_NE(silentMailServer.port(), 0);
    ASSERT_NO_FATAL_FAILURE(
        startWith("T1", "127.0.0.1:" + std::to_string(silentMailServer.port())));
    auto stuck = std::async(std::launch::async, [this] {
        RawClient client(port_);
        client.send("GET " + query("id=FZ1", "-5") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return client.receive(60s);
    });
    const int mail = silentMailServer.accept(startBound);
    ASSERT_GE(mail, 0) << "the freezer's alert never reached the mail server";

    for (int i = 0; i < 20; ++i) {
        const char* id = i % 2 ? "id=GA" : "id=T1";
        const auto start = std::chrono::steady_clock::now();
        RawClient client(port_);
        client.send("GET " + query(id, std::to_string(i)) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const RawReply reply = client.receive(1s);
        EXPECT_EQ(reply.status, 200) << id;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << id;
    }
    EXPECT_EQ(logLines("Data/HCDataFile.txt").size(), 10u);
    EXPECT_EQ(logLines("Data/garage/HCDataFile.txt").size(), 10u);
    ::close(mail);
    EXPECT_EQ(stuck.get().status, 200);
    EXPECT_EQ(logLines("Data/freezer/HCDataFile.txt").size(), 1u);
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
}

// /metrics tells every transmitter: each family once with all of their
// series under it, the first transmitter's as with it alone, and promtool
// passes the text.
TEST_F(DevicesProgramTest, MetricsTellEveryTransmitterUnderOneTypeLinePerFamily) {
    ASSERT_NO_FATAL_FAILURE(startWith("T1"));
    for (const auto& [id, temperature] : std::vector<std::pair<const char*, const char*>>{
             {"id=T1", "21.5"}, {"id=FZ1", "-18.5"}, {"id=GA", "4"}, {"id=FZ1", "-19"}})
        ASSERT_EQ(get(port_, query(id, temperature)).status, 200) << id;
    const RawReply metrics = get(port_, "/metrics");
    ASSERT_EQ(metrics.status, 200);
    EXPECT_EQ(promtool(metrics.body), std::make_pair(0, std::string())) << metrics.body;
    const std::string& text = metrics.body;
    for (const std::string line :
         {"corvalis_info{device=\"T1\",title=\"Garden shed\",version=\"" CORVALIS_VERSION "\"} 1",
          "corvalis_info{device=\"FZ1\",title=\"Freezer\",version=\"" CORVALIS_VERSION "\"} 1",
          "corvalis_info{device=\"GA\",title=\"garage\",version=\"" CORVALIS_VERSION "\"} 1",
          "corvalis_temperature_celsius{device=\"T1\"} 21.5",
          "corvalis_temperature_celsius{device=\"FZ1\"} -19",
          "corvalis_temperature_celsius{device=\"GA\"} 4",
          "corvalis_readings_total{device=\"FZ1\"} 2",
          "corvalis_alert_lockout{device=\"FZ1\",alert=\"high_temperature\"} 0"})
        EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << text;
    std::size_t typeLines = 0;
    for (auto at = text.find("# TYPE corvalis_temperature_celsius "); at != std::string::npos;
         at = text.find("# TYPE corvalis_temperature_celsius ", at + 1))
        ++typeLines;
    EXPECT_EQ(typeLines, 1u) << text;
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
}

// The live page's data names a transmitter by its key: each one's own rows,
// the first transmitter's without a key, 404 for a key no transmitter has
// (matched byte for byte), and every transmitter listed with its last
// reading and lockouts.
TEST_F(DevicesProgramTest, TheLivePagesDataNamesATransmitterByItsKey) {
    SmtpTestServer smtp;
    ASSERT_NE(smtp.port(), 0);
    ASSERT_NO_FATAL_FAILURE(startWith("T1", smtp.address(), "LivePage=1\r\n"));
    ASSERT_EQ(get(port_, query("id=T1", "21.5")).status, 200);
    // Above the freezer's own level: mailed and locked out.
    ASSERT_EQ(get(port_, query("id=FZ1", "-5")).status, 200);
    ASSERT_EQ(subjectsOf(smtp).size(), 1u);

    const struct {
        const char* target;
        int status;
        std::string body;  // the rows' stamps left out
    } cases[] = {
        {"/readings.json", 200, "[[S,21.5,3.9,-60]]"},
        {"/readings.json?device=", 200, "[[S,21.5,3.9,-60]]"},
        {"/readings.json?device=freezer", 200, "[[S,-5,3.9,-60]]"},
        {"/readings.json?DEVICE=freezer&since=0", 200, "[[S,-5,3.9,-60]]"},
        {"/readings.json?device=freezer&after=", 200,
         "{\"title\":\"Freezer\",\"next\":N,\"restart\":true,\"rows\":[[S,-5,3.9,-60]]}"},
        // Declared, but no reading yet.
        {"/readings.json?device=garage", 200, "[]"},
        {"/readings.json?device=Freezer", 404, "No transmitter has that key"},
        {"/readings.json?device=freezer%20", 404, "No transmitter has that key"},
        {"/readings.json?device=lost", 404, "No transmitter has that key"},
        {"/readings.json?device=FZ1", 404, "No transmitter has that key"},
        {"/readings.json?device=freezer&since=x", 400,
         "since must be a time stamp in milliseconds"},
        {"/devices.json", 200,
         "[{\"key\":\"\",\"id\":\"T1\",\"title\":\"Garden shed\",\"last\":{\"time\":T,"
         "\"temperature\":21.5,\"volts\":3.9,\"rssi\":-60},\"lockouts\":{\"battery\":false,"
         "\"highTemp\":false,\"lowTemp\":false,\"noReading\":false}},"
         "{\"key\":\"freezer\",\"id\":\"FZ1\",\"title\":\"Freezer\",\"last\":{\"time\":T,"
         "\"temperature\":-5,\"volts\":3.9,\"rssi\":-60},\"lockouts\":{\"battery\":false,"
         "\"highTemp\":true,\"lowTemp\":false,\"noReading\":false}},"
         "{\"key\":\"garage\",\"id\":\"GA\",\"title\":\"garage\",\"last\":null,"
         "\"lockouts\":{\"battery\":false,\"highTemp\":false,\"lowTemp\":false,"
         "\"noReading\":false}}]"},
    };
    const std::regex stamp(R"(\[\[\d+,)"), next(R"("next":"\d+\.\d+")"), time(R"("time":\d+)");
    for (const auto& c : cases) {
        const RawReply reply = get(port_, c.target);
        EXPECT_EQ(reply.status, c.status) << c.target << "\n" << reply.raw;
        std::string body = std::regex_replace(reply.body, stamp, "[[S,");
        body = std::regex_replace(body, next, "\"next\":N");
        body = std::regex_replace(body, time, "\"time\":T");
        EXPECT_EQ(body, c.body) << c.target;
        if (c.status == 200) {
            EXPECT_EQ(reply.headers.count("content-type") ? reply.headers.at("content-type") : "",
                      "application/json")
                << c.target;
        }
    }
    // The time of the last reading is the true Unix time, in milliseconds.
    const std::string listed = get(port_, "/devices.json").body;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(listed, found, time)) << listed;
    const auto shown = std::stoll(found.str().substr(7)) / 1000;
    EXPECT_LE(std::abs(shown - static_cast<long long>(std::time(nullptr))), 60) << listed;
    // HEAD: the same head without the body.
    const RawReply head = get(port_, "/devices.json", "HEAD");
    EXPECT_EQ(head.status, 200) << head.raw;
    EXPECT_EQ(head.body, "");
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
}

}  // namespace
}  // namespace corvalis::test
