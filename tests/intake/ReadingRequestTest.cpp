/*
 * Sends reading requests to the handler and checks the stored reading, the texts shown and the
 * reply. The first tests run without a server: HandlerRig holds the handler and its shared
 * objects, starts from a known earlier reading and takes one request line at a time through
 * parsing, decoding and handling. A table of request lines feeds one parameterised test, and the
 * separate tests cover sequences, failures and settings that do not fit a table row. The last
 * tests send their requests to a port instead, so that headers, status line and connection
 * handling are checked as a client receives them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "intake/RequestDecoding.h"
#include "support/IntakeFixture.h"

namespace corvalis::test {
namespace {

// The handler with its shared objects, without a server, so that each case
// can start from a known earlier reading.
struct HandlerRig {
    explicit HandlerRig(std::string deviceId) {
        settings.set(Setting::ID, std::move(deviceId));
        // No case in the table sends 10, 3.5 or an interval of 9, so a value that was kept can be
        // told from one that the request stored.
        lastReading.Temperature = 10.0f;
        lastReading.BatteryVolts = 3.5f;
        lastReading.IntervalText = "9";
    }

    // The handler runs on the calling thread, so a test can look at lastReading, display and
    // plotted as soon as this returns. No header or body is filled in; parameters come from the
    // target alone.
    HttpResponse send(const std::string& requestLine) {
        auto line = parseRequestLine(requestLine);
        EXPECT_TRUE(line) << requestLine;
        HttpRequest request;
        decodeRequest(*line, request);
        HttpResponse response;
        handler.HTTPServerCommandGet(request, response);
        return response;
    }

    // Members are built in the order they are declared, and the initialiser of handler uses those
    // above it, calling folder.path() among others. The handler therefore has to stay last; on
    // destruction it is also the first to go.
    TempFolder folder;
    MimeTable mimeTable;
    SettingsCopy settings;
    ReadingLock readingLock;
    LastReading lastReading;
    IntervalReset intervalReset;
    RecordingDisplay display;
    int plotted = 0;
    std::function<void()> plotAndSave = [this] { ++plotted; };
    // The lambda looks up plotAndSave when it is called, not when the sink is built. A test can
    // thus assign another function later and the same handler runs it.
    CallSink sink{[this] { plotAndSave(); }};
    RequestHandler handler{IntakeContext{readingLock, lastReading, intervalReset, settings, display,
                                         mimeTable, LocaleFormat{}, folder.path(),
                                         folder.path() + "/x.ini", sink}};
};

// Becomes an empty string in the comparison, which is what display.last() gives for a kind that
// was not shown.
constexpr const char* unchanged = nullptr;

struct ReadingCase {
    const char* name;
    const char* deviceId;
    // A std::string, since one row joins its request line from parts to get sixty digits.
    std::string requestLine;
    bool accepted;
    float temperature;   // expected afterwards; the earlier reading had 10
    float batteryVolts;  // the earlier reading had 3.5
    const char* label3;  // unchanged: no Label3 text was sent
    const char* label4;
    // Null leaves the reply body unchecked.
    const char* body;
};

// googletest finds this by argument-dependent lookup and prints the case's name in failure
// messages in place of the bytes of the struct.
void PrintTo(const ReadingCase& c, std::ostream* os) {
    *os << c.name;
}

// The temperature label repeats the text as received, number or not: leftaxis=--3 shows "--3c"
// while the stored value stays 10. The battery label shows the stored volts with two decimals:
// 3950 becomes 3.95, and with an empty text or 3.9.5 the kept 3.50 is shown again. A battery text
// such as abc or -3700 sends no battery label at all. Names of parameters match in any case, the
// device ID only in its own.
const ReadingCase readingCases[] = {
    {"Example", "T1", "GET /?id=T1&leftaxis=21.5&rightaxis=3950&rssi=-67&interval=5 HTTP/1.1", true,
     21.5f, 3.95f, "Temperature: 21.5c", "Battery voltage: 3.95v",
     "\"ESP8266 Corvalis\" received: T1,  21.5,   3950"},
    {"IdInOtherCase", "T1", "GET /?id=t1&leftaxis=21.5&rightaxis=3950 HTTP/1.1", false, 10.0f, 3.5f,
     unchanged, unchanged, ""},
    // A Device ID read from a Windows-1252 settings file matches the board
    // that sends those bytes, and the same text sent as UTF-8.
    {"IdInWindows1252", "T\u00e9", "GET /?id=T%E9&leftaxis=1 HTTP/1.1", true, 1.0f, 3.5f,
     "Temperature: 1c", "Battery voltage: 3.50v", "\"ESP8266 Corvalis\" received: T\xe9,  1,   "},
    {"IdInUtf8", "T\u00e9", "GET /?id=T%C3%A9&leftaxis=1 HTTP/1.1", true, 1.0f, 3.5f,
     "Temperature: 1c", "Battery voltage: 3.50v", "\"ESP8266 Corvalis\" received: T\u00e9,  1,   "},
    {"IdBeyondWindows1252", "T\u0422", "GET /?id=T%3F&leftaxis=1 HTTP/1.1", false, 10.0f, 3.5f,
     unchanged, unchanged, ""},
    {"KeyInOtherCase", "T1", "GET /?ID=T1&LeftAxis=20 HTTP/1.1", true, 20.0f, 3.5f,
     "Temperature: 20c", "Battery voltage: 3.50v", "\"ESP8266 Corvalis\" received: T1,  20,   "},
    {"FirstIdWins", "T1", "GET /?id=T1&id=X&leftaxis=1 HTTP/1.1", true, 1.0f, 3.5f,
     "Temperature: 1c", "Battery voltage: 3.50v", "\"ESP8266 Corvalis\" received: T1,  1,   "},
    {"SecondIdIgnored", "X", "GET /?id=T1&id=X HTTP/1.1", false, 10.0f, 3.5f, unchanged, unchanged,
     ""},
    {"EmptyDeviceIdNoKey", "", "GET /?leftaxis=5 HTTP/1.1", true, 5.0f, 3.5f, "Temperature: 5c",
     "Battery voltage: 3.50v", "\"ESP8266 Corvalis\" received: ,  5,   "},
    {"EmptyDeviceIdOtherId", "", "GET /?id=T1&leftaxis=5 HTTP/1.1", false, 10.0f, 3.5f, unchanged,
     unchanged, ""},
    // Below zero is a temperature: the alerts compare it.
    {"NegativeTemperature", "T1", "GET /?id=T1&leftaxis=-3.5&rightaxis=3700 HTTP/1.1", true, -3.5f,
     3.7f, "Temperature: -3.5c", "Battery voltage: 3.70v",
     "\"ESP8266 Corvalis\" received: T1,  -3.5,   3700"},
    {"NegativeFraction", "T1", "GET /?id=T1&leftaxis=-.5 HTTP/1.1", true, -0.5f, 3.5f,
     "Temperature: -.5c", "Battery voltage: 3.50v", "\"ESP8266 Corvalis\" received: T1,  -.5,   "},
    // Only one leading minus joins the number form; the rest still is no number.
    {"TwoMinuses", "T1", "GET /?id=T1&leftaxis=--3 HTTP/1.1", true, 10.0f, 3.5f,
     "Temperature: --3c", "Battery voltage: 3.50v", "\"ESP8266 Corvalis\" received: T1,  --3,   "},
    {"MinusAlone", "T1", "GET /?id=T1&leftaxis=- HTTP/1.1", true, 10.0f, 3.5f, "Temperature: -c",
     "Battery voltage: 3.50v", "\"ESP8266 Corvalis\" received: T1,  -,   "},
    {"TrailingMinus", "T1", "GET /?id=T1&leftaxis=3- HTTP/1.1", true, 10.0f, 3.5f,
     "Temperature: 3-c", "Battery voltage: 3.50v", "\"ESP8266 Corvalis\" received: T1,  3-,   "},
    {"PlusSign", "T1", "GET /?id=T1&leftaxis=%2B3 HTTP/1.1", true, 10.0f, 3.5f, "Temperature: +3c",
     "Battery voltage: 3.50v", "\"ESP8266 Corvalis\" received: T1,  +3,   "},
    {"NegativeTwoPoints", "T1", "GET /?id=T1&leftaxis=-1.2.3 HTTP/1.1", true, 10.0f, 3.5f,
     "Temperature: -1.2.3c", "Battery voltage: 3.50v",
     "\"ESP8266 Corvalis\" received: T1,  -1.2.3,   "},
    {"NegativeBattery", "T1", "GET /?id=T1&rightaxis=-3700 HTTP/1.1", true, 10.0f, 3.5f,
     "Temperature: c", unchanged, "\"ESP8266 Corvalis\" received: T1,  ,   -3700"},
    {"CommaTemperature", "T1", "GET /?id=T1&leftaxis=21,5 HTTP/1.1", true, 10.0f, 3.5f,
     "Temperature: 21,5c", "Battery voltage: 3.50v",
     "\"ESP8266 Corvalis\" received: T1,  21,5,   "},
    {"ExponentTemperature", "T1", "GET /?id=T1&leftaxis=2e1 HTTP/1.1", true, 10.0f, 3.5f,
     "Temperature: 2e1c", "Battery voltage: 3.50v", "\"ESP8266 Corvalis\" received: T1,  2e1,   "},
    {"MissingTemperature", "T1", "GET /?id=T1&rightaxis=4000 HTTP/1.1", true, 10.0f, 4.0f,
     "Temperature: c", "Battery voltage: 4.00v", "\"ESP8266 Corvalis\" received: T1,  ,   4000"},
    {"MissingBattery", "T1", "GET /?id=T1&leftaxis=1 HTTP/1.1", true, 1.0f, 3.5f, "Temperature: 1c",
     "Battery voltage: 3.50v", "\"ESP8266 Corvalis\" received: T1,  1,   "},
    {"TwoPointBattery", "T1", "GET /?id=T1&rightaxis=3.9.5 HTTP/1.1", true, 10.0f, 3.5f,
     "Temperature: c", "Battery voltage: 3.50v", "\"ESP8266 Corvalis\" received: T1,  ,   3.9.5"},
    {"LettersBattery", "T1", "GET /?id=T1&rightaxis=abc HTTP/1.1", true, 10.0f, 3.5f,
     "Temperature: c", unchanged, "\"ESP8266 Corvalis\" received: T1,  ,   abc"},
    {"BatteryNearestFloat", "T1", "GET /?id=T1&rightaxis=3100 HTTP/1.1", true, 10.0f, 3.1f,
     "Temperature: c", "Battery voltage: 3.10v", "\"ESP8266 Corvalis\" received: T1,  ,   3100"},
    {"PlusIsABlank", "T1", "GET /?id=T1&leftaxis=2+1 HTTP/1.1", true, 10.0f, 3.5f,
     "Temperature: 2 1c", "Battery voltage: 3.50v", "\"ESP8266 Corvalis\" received: T1,  2 1,   "},
    {"EscapedDigits", "T1", "GET /?id=T1&leftaxis=%32%31 HTTP/1.1", true, 21.0f, 3.5f,
     "Temperature: 21c", "Battery voltage: 3.50v", "\"ESP8266 Corvalis\" received: T1,  21,   "},
    {"HugeBatteryKeepsOldValue", "T1",
     "GET /?id=T1&rightaxis=" + std::string(60, '9') + " HTTP/1.1", true, 10.0f, 3.5f,
     "Temperature: c", "Battery voltage: 3.50v", nullptr},
    {"QueryOnAFile", "", "GET /HighChart.htm?v=2 HTTP/1.1", true, 10.0f, 3.5f, "Temperature: c",
     "Battery voltage: 3.50v", "\"ESP8266 Corvalis\" received: ,  ,   "},
    {"QueryOnAFileOtherDevice", "T1", "GET /HighChart.htm?v=2 HTTP/1.1", false, 10.0f, 3.5f,
     unchanged, unchanged, ""},
    {"LowerCaseMethod", "T1", "get /?id=T1&leftaxis=7 HTTP/1.1", true, 7.0f, 3.5f,
     "Temperature: 7c", "Battery voltage: 3.50v", "\"ESP8266 Corvalis\" received: T1,  7,   "},
};

class ReadingRequest : public ::testing::TestWithParam<ReadingCase> {};

TEST_P(ReadingRequest, StoresShowsAndAnswers) {
    const auto& c = GetParam();
    HandlerRig rig(c.deviceId);
    auto response = rig.send(c.requestLine);

    // Accepted and rejected readings both answer 200, so the status does not tell them apart; the
    // content type and the plot count do.
    EXPECT_EQ(response.status, 200);
    // A rejected one keeps the server's default, with its empty body.
    EXPECT_EQ(response.contentType, c.accepted ? "text/plain; charset=utf-8" : "text/html");
    if (c.body) {
        EXPECT_EQ(response.body, c.body);
    }
    // Being accepted depends on the device ID and not on the numbers: a matching request with
    // leftaxis=abc-like text is still plotted once.
    EXPECT_EQ(rig.plotted, c.accepted ? 1 : 0);
    EXPECT_FLOAT_EQ(rig.lastReading.Temperature, c.temperature);
    // Compared exactly, unlike the temperature: 3100 has to give the float nearest to 3.1, the
    // same one that the literal 3.1f stands for.
    EXPECT_EQ(rig.lastReading.BatteryVolts, c.batteryVolts);
    EXPECT_EQ(rig.display.last("temperature"), c.label3 ? c.label3 : "");
    EXPECT_EQ(rig.display.last("battery"), c.label4 ? c.label4 : "");
    // A rejected request still turns the interval from "9" into "0", but its own texts are not
    // stored: the 21.5 of IdInOtherCase leaves LeftAxisText empty.
    if (!c.accepted) {
        EXPECT_EQ(rig.lastReading.IntervalText, "0");
        EXPECT_EQ(rig.lastReading.LeftAxisText, "");
        // The user is told, and nothing else changes.
        auto calls = rig.display.calls();
        // An ASSERT, because calls[0] is read next. The rig is new for each case, so the notice
        // cannot have been held back as a repeat.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].first, "notice");
    }
}

// The lambda takes the test names from the table. googletest needs them to be unique and made of
// letters, digits and underscores, so a new row must keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, ReadingRequest, ::testing::ValuesIn(readingCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// What the alerts and /metrics take from the texts; nothing leaves the
// earlier value in place.
TEST(ReadingRequestValues, TemperatureAndBatteryNumbers) {
    // Each text is read both ways, as degrees and as thousandths of a volt: 21.5 is 21.5 degrees
    // or 0.0215 volts. A leading minus is accepted only for the temperature. Thirty-nine nines are
    // about 1e39, above the largest float of about 3.4e38, but divided by 1000 they are 1e36,
    // which fits.
    const struct {
        std::string text;
        // Empty means that the text gives no number, which is different from a reading of zero.
        std::optional<float> temperature;
        std::optional<float> volts;
    } cases[] = {
        {"21.5", 21.5f, 0.0215f},
        {"-20", -20.0f, std::nullopt},
        {"-0.25", -0.25f, std::nullopt},
        {"3950", 3950.0f, 3.95f},
        {"", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {"--1", std::nullopt, std::nullopt},
        {"+1", std::nullopt, std::nullopt},
        {" -1", std::nullopt, std::nullopt},
        {"-1 ", std::nullopt, std::nullopt},
        {"-2e1", std::nullopt, std::nullopt},
        {"-21,5", std::nullopt, std::nullopt},
        {"-" + std::string(39, '9'), std::nullopt, std::nullopt},
        // Beyond a float as degrees, yet a battery value in volts once divided.
        {std::string(39, '9'), std::nullopt, static_cast<float>(1e39 / 1000.0)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readingTemperature(c.text), c.temperature) << c.text;
        EXPECT_EQ(readingBatteryVolts(c.text), c.volts) << c.text;
    }
}

// Each device ID that is ignored is told of once in a run, with the Device ID
// it missed; an ID in another case is another ID.
TEST(ReadingRequestValues, AnIgnoredDeviceIsToldOfOncePerId) {
    HandlerRig rig("T1");
    // Eight requests give four notices. The second t1 and the second T2 are repeats, and the
    // accepted T1 between the two T2 requests does not make the handler forget. A request without
    // an id and one with "id=" both count as the empty ID, so they share one notice.
    for (const char* line :
         {"GET /?id=t1&leftaxis=1 HTTP/1.1", "GET /?id=t1&leftaxis=2 HTTP/1.1",
          "GET /?id=T2 HTTP/1.1", "GET /?leftaxis=3 HTTP/1.1", "GET /?id=T1&leftaxis=4 HTTP/1.1",
          "GET /?id=T2 HTTP/1.1", "GET /?id=a%0Ab%1B HTTP/1.1", "GET /?id= HTTP/1.1"})
        (void)rig.send(line);
    std::vector<std::string> notices;
    // The accepted request shows its labels through the same display, so the notices have to be
    // picked out by kind.
    for (const auto& [kind, text] : rig.display.calls())
        if (kind == "notice") notices.push_back(text);
    // Control characters in an ID appear as hex escapes: %0A is decoded to a line feed and shown
    // as the four characters \x0a, which keeps the notice on one line.
    EXPECT_EQ(notices,
              (std::vector<std::string>{
                  "a reading from device 't1' was ignored; the Device ID is 'T1'",
                  "a reading from device 'T2' was ignored; the Device ID is 'T1'",
                  "a reading from device '' was ignored; the Device ID is 'T1'",
                  "a reading from device 'a\\x0ab\\x1b' was ignored; the Device ID is 'T1'",
              }));
    // Only the request with id=T1 reaches the plot.
    EXPECT_EQ(rig.plotted, 1);
}

// A network full of strangers tells of a bounded number of them.
TEST(ReadingRequestValues, IgnoredIdsAreToldOfUpToABound) {
    HandlerRig rig("T1");
    // Every ID here is new, so repeats play no part and the bound alone stops the notices, fifty
    // requests before the end.
    for (std::size_t i = 0; i < RequestHandler::maxIgnoredIdsTold + 50; ++i)
        (void)rig.send("GET /?id=X" + std::to_string(i) + " HTTP/1.1");
    // Counts calls of every kind, so it also shows that an ignored request past the bound sends
    // nothing else to the display.
    EXPECT_EQ(rig.display.calls().size(), RequestHandler::maxIgnoredIdsTold);
}

TEST(ReadingRequestValues, StoresTheTextsAsReceived) {
    HandlerRig rig("T1");
    // Each plus sign around 21.5 is decoded to a blank, and the blanks are kept in the stored
    // text.
    rig.send("GET /?id=T1&leftaxis=+21.5+&rightaxis=3950&rssi=-67&interval=5 HTTP/1.1");
    EXPECT_EQ(rig.lastReading.LeftAxisText, " 21.5 ");
    EXPECT_EQ(rig.lastReading.RightAxisText, "3950");
    EXPECT_EQ(rig.lastReading.RssiText, "-67");
    EXPECT_EQ(rig.lastReading.IntervalText, "5");
    // Label4 comes before Label3, as the window shows them in that order.
    auto calls = rig.display.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].first, "battery");
    EXPECT_EQ(calls[1].first, "temperature");

    // An accepted request replaces all the texts, so keys that it lacks become empty instead of
    // keeping the "5" and "-67" from before. The interval is then "" and not the "0" that a
    // rejected request leaves.
    rig.send("GET /?id=T1 HTTP/1.1");
    EXPECT_EQ(rig.lastReading.IntervalText, "");
    EXPECT_EQ(rig.lastReading.RssiText, "");
}

TEST(ReadingRequestValues, EveryRequestResetsTheInterval) {
    // None of these counts as a reading: an empty query, a file that does not exist, and the
    // methods POST and HEAD, even with the right ID in the query.
    for (const char* line : {"GET /? HTTP/1.1", "GET /missing.htm HTTP/1.1",
                             "POST /?id=T1&leftaxis=5 HTTP/1.1", "HEAD /?id=T1 HTTP/1.1"}) {
        // A new rig for each line, since after the first request the interval would already be "0"
        // and the later checks would prove nothing.
        HandlerRig rig("T1");
        auto response = rig.send(line);
        EXPECT_EQ(rig.lastReading.IntervalText, "0") << line;
        EXPECT_EQ(rig.plotted, 0) << line;
        EXPECT_EQ(response.status, 404) << line;
    }
}

TEST(ReadingRequestValues, LocaleSeparatorInTheBatteryLabel) {
    HandlerRig rig("T1");
    CallSink none;
    // A second handler over the rig's own objects, differing in the decimal separator and the
    // sink. What it shows can therefore be read from rig.display, while the rig's own handler
    // stays idle.
    RequestHandler handler{IntakeContext{rig.readingLock, rig.lastReading, rig.intervalReset,
                                         rig.settings, rig.display, rig.mimeTable,
                                         LocaleFormat{","}, rig.folder.path(), "", none}};
    HttpRequest request;
    // The three parts of the request line are given directly, so parseRequestLine is not involved.
    decodeRequest({"GET", "/?id=T1&rightaxis=4126", "HTTP/1.1"}, request);
    HttpResponse response;
    handler.HTTPServerCommandGet(request, response);
    // 4126 is 4.126 volts, rounded to two decimals as 4.13 and written with the comma.
    EXPECT_EQ(rig.display.last("battery"), "Battery voltage: 4,13v");
}

TEST(ReadingRequestValues, AFailedPlotGivesStatus500AndKeepsTheReading) {
    HandlerRig rig("T1");
    // Stands for a plot that fails. The exception's text must come back as the reply body, below.
    rig.plotAndSave = [] { throw std::runtime_error("'' is not a valid floating point value"); };
    auto response = rig.send("GET /?id=T1&leftaxis=21.5&rightaxis=3950 HTTP/1.1");
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.reason, "Internal Server Error");
    EXPECT_EQ(response.body, "'' is not a valid floating point value");
    // The text, the number and the label all stand although the plot threw: a failure there does
    // not undo the reading.
    EXPECT_EQ(rig.lastReading.LeftAxisText, "21.5");
    EXPECT_FLOAT_EQ(rig.lastReading.Temperature, 21.5f);
    EXPECT_EQ(rig.display.last("temperature"), "Temperature: 21.5c");

    // The lock was given back and the next reading is handled normally.
    rig.plotAndSave = [&rig] { ++rig.plotted; };
    auto next = rig.send("GET /?id=T1&leftaxis=22 HTTP/1.1");
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(rig.plotted, 1);
    // Succeeds only if the lock can be taken after both requests, the failed one included; having
    // taken it, the test must give it back.
    EXPECT_TRUE(rig.readingLock.try_lock());
    rig.readingLock.unlock();
}

TEST(ReadingRequestValues, MetricsAreServedOnlyWhileTheyAreOn) {
    HandlerRig rig("T1");
    bool on = false;
    // The handler asks the source again on each request, and the lambda refers to the local flag,
    // so changing the flag is enough to switch the metrics on. No value means that they are off.
    rig.handler.setMetricsSource([&on]() -> std::optional<std::string> {
        if (!on) return std::nullopt;
        return std::string("corvalis_readings_total 3\n");
    });
    // Off: /metrics is a path like any other.
    EXPECT_EQ(rig.send("GET /metrics HTTP/1.1").status, 404);
    // With the metrics off, a file of that name is served from the folder; having no extension, it
    // gets the general binary type.
    rig.folder.write("metrics", "a file of mine");
    EXPECT_EQ(rig.send("GET /metrics HTTP/1.1").contentType, "application/octet-stream");

    // The file is still there, so what follows also shows that the metrics come before a file of
    // the same name.
    on = true;
    for (const char* request : {"GET /metrics HTTP/1.1", "HEAD /metrics HTTP/1.1"}) {
        SCOPED_TRACE(request);
        auto response = rig.send(request);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.contentType, "text/plain; version=0.0.4");
        // At this level HEAD has the same body as GET.
        EXPECT_EQ(response.body, "corvalis_readings_total 3\n");
        // The reply must carry the text itself and not refer to the file.
        EXPECT_FALSE(response.file);
    }
}

class ReadingOverHttp : public IntakeFixture {};

TEST_F(ReadingOverHttp, TheExampleReadingGetsItsReplyByteForByte) {
    settings.set(Setting::ID, "T1");
    int plotted = 0;
    plotAndSave = [&] { ++plotted; };
    auto reply = get(port(), "/?id=T1&leftaxis=21.5&rightaxis=3950&rssi=-67&interval=5");
    // The raw text is compared, so the order and spelling of the headers count too. The length of
    // 46 is 18 for the quoted name, 10 for " received:", 4 for " T1,", 7 for "  21.5," and 7 for "
    // 3950"; it changes with the reply text.
    EXPECT_EQ(reply.raw,
              "HTTP/1.1 200 OK\r\n"
              "Connection: close\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 46\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "\r\n"
              "\"ESP8266 Corvalis\" received: T1,  21.5,   3950");
    // The outcome of the plot decides the status, so the plot is over before the reply is sent and
    // the count can be read here.
    EXPECT_EQ(plotted, 1);
    EXPECT_EQ(reading().IntervalText, "5");
}

TEST_F(ReadingOverHttp, AFailedPlotIsAnsweredWith500) {
    settings.set(Setting::ID, "T1");
    plotAndSave = [] { throw std::runtime_error("disk full"); };
    auto reply = get(port(), "/?id=T1&leftaxis=21.5");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.reason, "Internal Server Error");
    EXPECT_EQ(reply.body, "disk full");
    // With no function set a reading is still answered with 200, which shows that the server goes
    // on after the failure.
    plotAndSave = nullptr;
    EXPECT_EQ(get(port(), "/?id=T1&leftaxis=1").status, 200);
}

// Whatever a client sends may come back in a reply, but never as a page
// the browser would run on the program's own origin.
TEST_F(ReadingOverHttp, NoReplyServesWhatWasSentAsAPage) {
    settings.set(Setting::ID, "T1");
    // Two stored files hold the same script, one with a .txt extension and one with none, so that
    // served files are covered as well as replies that echo the request.
    folder.write("Data/HCDataFile.txt", "1766700000;<script>alert(1)</script>;3,95;-67\r\n");
    folder.write("note", "<script>alert(1)</script>");
    const std::string script = "<script>alert(1)</script>";
    // The form sent in a target; percent-decoding turns it back into the script text.
    const std::string sent = "%3Cscript%3Ealert(1)%3C/script%3E";
    // Puts the interval's text into the error message, so that the 500 reply carries the script as
    // well. The other rows do not send it as interval and pass through without an error.
    plotAndSave = [this, script] {
        if (reading().IntervalText == script)
            throw std::runtime_error("The reading interval '" + script + "' is no number");
    };
    struct Case {
        const char* method;
        std::string target;
        int status;
    };
    // In order: an accepted reading that echoes the script, a failed plot, an ignored device, two
    // targets that are not found, and the two files.
    const Case cases[] = {
        {"GET", "/?id=T1&leftaxis=" + sent + "&rightaxis=" + sent, 200},
        {"GET", "/?id=T1&leftaxis=1&interval=" + sent, 500},
        {"GET", "/?id=" + sent + "&leftaxis=" + sent, 200},
        {"POST", "/" + sent + ".htm", 404},
        {"GET", "/" + sent, 404},
        {"GET", "/Data/HCDataFile.txt", 200},
        {"GET", "/note", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto reply = get(port(), c.target, c.method);
        EXPECT_EQ(reply.status, c.status);
        const std::string type = reply.headers["content-type"];
        // A reply without the script, such as the empty one to an ignored device, has nothing
        // further to prove; its status was checked above.
        if (reply.body.find(script) == std::string::npos) continue;
        EXPECT_TRUE(type.starts_with("text/plain") || type == "application/octet-stream") << type;
        // nosniff makes a browser keep to the declared text/plain instead of guessing HTML from
        // the content. For the binary type the test does not ask for it.
        if (type != "application/octet-stream") {
            EXPECT_EQ(reply.headers["x-content-type-options"], "nosniff");
        }
    }
}

TEST_F(ReadingOverHttp, ARejectedDeviceGetsAnEmptyOk) {
    settings.set(Setting::ID, "T1");
    auto reply = get(port(), "/?id=t1&leftaxis=21.5");
    EXPECT_EQ(reply.status, 200);
    // The length is stated even for an empty body, so the client need not wait for more.
    EXPECT_EQ(reply.headers["content-length"], "0");
    EXPECT_EQ(reply.body, "");
}

TEST_F(ReadingOverHttp, AFormBodyOnAGetIsRead) {
    settings.set(Setting::ID, "T1");
    // The parameters come from the body alone, as the target has no query. The length of 16 is 5
    // for id=T1, 1 for the ampersand and 10 for leftaxis=4.
    auto reply = exchange(port(),
                          "GET / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                          "Content-Length: 16\r\n\r\nid=T1&leftaxis=4");
    EXPECT_EQ(reply.body, "\"ESP8266 Corvalis\" received: T1,  4,   ");
}

TEST_F(ReadingOverHttp, OnlyTheFirstRequestOnAConnectionIsHandled) {
    settings.set(Setting::ID, "T1");
    int plotted = 0;
    plotAndSave = [&] { ++plotted; };
    // Both requests go out in one string, so the second is there to be read when the first is
    // handled. The count of one and the stored "1" show that it had no effect.
    auto reply = exchange(port(),
                          "GET /?id=T1&leftaxis=1 HTTP/1.1\r\n\r\n"
                          "GET /?id=T1&leftaxis=2 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.body, "\"ESP8266 Corvalis\" received: T1,  1,   ");
    EXPECT_EQ(plotted, 1);
    EXPECT_EQ(reading().LeftAxisText, "1");
}

}  // namespace
}  // namespace corvalis::test
