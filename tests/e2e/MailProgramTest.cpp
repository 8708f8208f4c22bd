// The alert mails of the real program, sent to the real aiosmtpd server on
// 127.0.0.1: the Date header a mail reader sees, a server that never answers
// QUIT, the login forms, the reasons a failed mail gives, and a close while
// a mail server never answers.

#include <unistd.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "support/Poll.h"
#include "support/ProgramFixture.h"
#include "support/RawClient.h"
#include "support/SmtpTestServer.h"

namespace corvalis::test {

namespace {

using namespace std::chrono_literals;

constexpr const char* userName = "shed-user";
constexpr const char* password = "pa55 word";

// The password as older settings files hold it: every byte complemented.
std::string storedPassword() {
    std::string stored = password;
    for (char& c : stored) c = static_cast<char>(255 - static_cast<unsigned char>(c));
    return stored;
}

// Settings that start the server on port and mail a high temperature from
// 30 degrees to smtp, logging in as userName.
std::string mailIni(std::uint16_t port, const std::string& smtp) {
    return "[ESP8266]\r\nPort=" + std::to_string(port) +
           "\r\nAuto=1\r\nUseThisIP=1\r\nIP=127.0.0.1\r\nID=T1\r\nChartTitle=Shed\r\n"
           "cbHighTemp=1\r\nHighTemp=30\r\nResetHighTemp=2\r\n"
           "Server=" +
           smtp + "\r\nUsername=" + userName + "\r\nPassword=" + storedPassword() +
           "\r\nFrom=shed@example.org\r\nTo=Me <me@example.org>, you@example.org\r\n";
}

const std::string hotReading = "/?id=T1&leftaxis=31.0&rightaxis=3950&rssi=-60&interval=5";

// What Python's mail parser reads in a Date header, with the offset the
// zone's own rules give for that moment: "SECONDS OFFSET ZONEOFFSET HH:MM:SS".
std::string parsedDate(const std::string& header, const std::string& zone) {
    const std::string script =
        "import sys, email.utils, datetime, zoneinfo\n"
        "d = email.utils.parsedate_to_datetime(sys.argv[1])\n"
        "z = datetime.datetime.fromtimestamp(d.timestamp(), zoneinfo.ZoneInfo(sys.argv[2]))\n"
        "print(int(d.timestamp()), int(d.utcoffset().total_seconds()),\n"
        "      int(z.utcoffset().total_seconds()), z.strftime('%H:%M:%S'))\n";
    TempFolder folder;
    const std::string file = folder.write("date.py", script);
    const std::string command =
        "/usr/bin/python3 " + file + " '" + header + "' '" + zone + "' 2>&1";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

std::string headerValue(const std::string& content, const std::string& name) {
    auto at = content.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    at += name.size() + 4;
    return content.substr(at, content.find("\r\n", at) - at);
}

class MailProgramTest : public ProgramFixture {
protected:
    // Starts the program mailing to smtp and waits until it listens.
    void startMailingTo(const SmtpTestServer& smtp, std::uint16_t& port,
                        const std::vector<std::string>& environment = {}) {
        ASSERT_NE(smtp.port(), 0);
        startOnFreePort(
            port, [&](std::uint16_t free) { return mailIni(free, smtp.address()); }, environment);
    }
};

class MailDateZones : public MailProgramTest, public ::testing::WithParamInterface<const char*> {};

// A mail reader shows the time the mail was sent: the header's local time
// and offset come to the moment of the send, with the offset that the zone
// has then, and the local time is the one the body shows.
TEST_P(MailDateZones, DateHeaderIsTheLocalTimeWithItsOffset) {
    SmtpTestServer smtp;
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(startMailingTo(smtp, port, {std::string("TZ=") + GetParam()}));

    const std::int64_t before = std::time(nullptr);
    EXPECT_EQ(get(port, hotReading).status, 200);
    const std::int64_t after = std::time(nullptr);
    auto messages = smtp.messages();
    ASSERT_EQ(messages.size(), 1u);
    const std::string date = headerValue(messages[0].content, "Date");
    ASSERT_FALSE(date.empty()) << messages[0].content;

    std::istringstream parsed(parsedDate(date, GetParam()));
    std::int64_t seconds = 0;
    int offset = 0;
    int zoneOffset = -1;
    std::string clock;
    ASSERT_TRUE(parsed >> seconds >> offset >> zoneOffset >> clock) << parsed.str();
    EXPECT_GE(seconds, before) << date;
    EXPECT_LE(seconds, after) << date;
    EXPECT_EQ(offset, zoneOffset) << date;
    EXPECT_NE(offset, 0) << date;
    // The body's first line: "ddd dd mmm  hh:nn:ss".
    const std::string& content = messages[0].content;
    const std::string body = content.substr(content.find("\r\n\r\n") + 4);
    const std::string firstLine = body.substr(0, body.find("\r\n"));
    ASSERT_GE(firstLine.size(), 8u) << body;
    EXPECT_EQ(firstLine.substr(firstLine.size() - 8), clock) << body;
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
}

INSTANTIATE_TEST_SUITE_P(Zones, MailDateZones, ::testing::Values("Europe/Berlin", "Asia/Kolkata"),
                         [](const auto& testInfo) {
                             std::string name = testInfo.param;
                             for (auto& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// The reading whose alert is mailed is answered at once, although the server
// never answers QUIT and keeps the connection open.
TEST_F(MailProgramTest, ServerThatNeverAnswersQuitDoesNotHoldTheReading) {
    SmtpTestServer smtp({"--silent-quit"});
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(startMailingTo(smtp, port));

    const auto start = std::chrono::steady_clock::now();
    auto reply = get(port, hotReading);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply.status, 200) << reply.raw;
    EXPECT_LT(took, 2s);
    EXPECT_EQ(smtp.messages().size(), 1u);
    EXPECT_TRUE(smtp.waitFor("quit"));
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
}

// A reading's reply, waited for as long as a close may take.
RawReply patientGet(std::uint16_t port, const std::string& target) {
    RawClient client(port);
    client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return client.receive(std::chrono::seconds(30));
}

// A close while a reading waits on a mail server that never answers: the
// waiting reading is answered, and one sent during the close is refused or
// answered, never logged without its reply (a board would send it again).
TEST_F(MailProgramTest, AReadingDuringACloseIsRefusedOrAnsweredNeverLoggedWithoutReply) {
    LoopbackListener silentMailServer;  // takes the connection, never greets
    ASSERT_NE(silentMailServer.port(), 0);
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(startOnFreePort(port, [&](std::uint16_t free) {
        return mailIni(free, "127.0.0.1:" + std::to_string(silentMailServer.port()));
    }));
    auto stuck = std::async(std::launch::async, [port] { return patientGet(port, hotReading); });
    const int mail = silentMailServer.accept(startBound);
    ASSERT_GE(mail, 0) << "the alert's mail never reached the server";

    const std::string before = savedIni();
    child_.signal(SIGTERM);
    // The settings are saved as the close begins.
    ASSERT_TRUE(waitFor([&] { return savedIni() != before; }, exitBound));
    const RawReply during =
        patientGet(port, "/?id=T1&leftaxis=32.5&rightaxis=3950&rssi=-60&interval=5");
    const auto status = child_.waitForExit(exitBound);
    ::close(mail);
    EXPECT_TRUE(exitedWithZero(status));

    EXPECT_EQ(stuck.get().status, 200);
    EXPECT_TRUE(during.status == 0 || during.status == 200) << during.raw;
    const std::string log = readFile(inProgram("Data/HCDataFile.txt"));
    EXPECT_EQ(linesOf(log).size(), during.status == 200 ? 2u : 1u) << log;
    EXPECT_EQ(log.find(";32.5;") != std::string::npos, during.status == 200) << log;
}

class MailLoginForms : public MailProgramTest,
                       public ::testing::WithParamInterface<std::vector<std::string>> {};

// A server on this machine gets the password without TLS, whichever way it
// offers LOGIN: "250-AUTH LOGIN" or the older "250-AUTH=LOGIN".
TEST_P(MailLoginForms, ServerOnThisMachineGetsTheLogin) {
    SmtpTestServer smtp(GetParam());
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(startMailingTo(smtp, port));
    EXPECT_EQ(get(port, hotReading).status, 200);
    EXPECT_EQ(smtp.count(std::string("auth\tLOGIN\t") + userName + "\t" + password + "\tok"), 1);
    auto messages = smtp.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].auth, std::string("LOGIN ") + userName);
    EXPECT_FALSE(messages[0].tls);
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
}

INSTANTIATE_TEST_SUITE_P(Forms, MailLoginForms,
                         ::testing::Values(std::vector<std::string>{"--auth", "login"},
                                           std::vector<std::string>{"--auth", "login",
                                                                    "--old-auth-form"}));

struct ReasonCase {
    const char* what;
    std::vector<std::string> options;
    const char* reason;
    bool sessionOpen = true;  // whether the server saw a session it can end
};

void PrintTo(const ReasonCase& c, std::ostream* out) {
    *out << c.what;
}

class MailFailureReasons : public MailProgramTest,
                           public ::testing::WithParamInterface<ReasonCase> {};

// The box keeps its one text; the reason follows it on the standard-error
// line, and a session the server had opened ends with QUIT.
TEST_P(MailFailureReasons, ReasonFollowsTheBoxTextOnStandardError) {
    SmtpTestServer smtp(GetParam().options);
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(startMailingTo(smtp, port));
    EXPECT_EQ(get(port, hotReading).status, 200);
    EXPECT_TRUE(said(std::string("Corvalis: Error connecting to remote mail "
                                 "server. ") +
                     GetParam().reason));
    EXPECT_TRUE(smtp.messages().empty());
    if (GetParam().sessionOpen) {
        EXPECT_TRUE(smtp.waitFor("quit"));
    }
    EXPECT_EQ(readFile(outputFile()).find(password), std::string::npos);
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, MailFailureReasons,
    ::testing::Values(
        ReasonCase{"Login", {"--refuse-login"}, "The mail server refused the login: 535 "},
        ReasonCase{"Sender",
                   {"--refuse-sender"},
                   "The mail server refused the sender <shed@example.org>: 553 "},
        ReasonCase{"Recipient",
                   {"--refuse-recipient", "you@example.org"},
                   "The mail server refused the recipient <you@example.org>: 550 "},
        // A throw-away certificate that the system does not trust.
        ReasonCase{"Certificate",
                   {"--starttls"},
                   "The mail server's TLS certificate is not trusted: ",
                   false}),
    [](const auto& testInfo) { return std::string(testInfo.param.what); });

TEST_F(MailProgramTest, UnreachableServerIsNamedAsTheReason) {
    std::uint16_t port = freePort();
    std::uint16_t nobody = freePort();
    ASSERT_NE(port, 0);
    ASSERT_NE(nobody, 0);
    writeIni(mailIni(port, "127.0.0.1:" + std::to_string(nobody)));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(listeningOn(port));
    EXPECT_EQ(get(port, hotReading).status, 200);
    EXPECT_TRUE(
        said("Corvalis: Error connecting to remote mail server. Cannot connect to the mail server: "
             "Connection refused"));
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
}

// While a reading's alert mail waits on a mail server that never answers,
// every other request is answered: the files, "/", /metrics, /readings.json
// and a reading of another device. Only a reading of the same device waits,
// as readings are taken one at a time.
TEST_F(MailProgramTest, AMailThatWaitsHoldsUpNoRequestButTheDevicesNextReading) {
    LoopbackListener silent;
    ASSERT_NE(silent.port(), 0);
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(startOnFreePort(port, [&](std::uint16_t free) {
        return mailIni(free, "127.0.0.1:" + std::to_string(silent.port())) +
               "[Extras]\r\nMetrics=1\r\nLivePage=1\r\n";
    }));

    RawClient hot(port);
    hot.send("GET " + hotReading + " HTTP/1.1\r\n\r\n");
    pollfd waiting{silent.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 20000), 1) << "the mail never came";
    const int mail = ::accept(silent.fd(), nullptr, nullptr);
    ASSERT_GE(mail, 0);
    RawClient next(port);
    next.send("GET /?id=T1&leftaxis=20.0&rightaxis=3950&rssi=-60&interval=5 HTTP/1.1\r\n\r\n");

    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* has;
    };
    const Case cases[] = {
        {"GET", "/HighChart.htm", 200, "<title>Shed</title>"},
        {"GET", "/Data/HCDataFile.txt", 200, ";31.0;"},
        {"HEAD", "/HighChart.htm", 200, ""},
        {"GET", "/", 302, ""},
        {"GET", "/metrics", 200, "corvalis_readings_total"},
        {"GET", "/readings.json", 200, ",31,"},
        {"GET", "/nothing.htm", 404, ""},
        {"GET", "/?id=T2&leftaxis=40", 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const auto reply = get(port, c.target, c.method);
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        EXPECT_NE(reply.body.find(c.has), std::string::npos) << reply.body;
    }
    // All of that while the mail still waits, holding its reading and the
    // device's next one.
    EXPECT_EQ(hot.receive(200ms).raw, "");
    EXPECT_EQ(next.receive(200ms).raw, "");

    ::close(mail);
    EXPECT_EQ(hot.receive(20s).status, 200);
    EXPECT_EQ(next.receive(20s).status, 200);
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
}

}  // namespace

}  // namespace corvalis::test
