#include "alerts/Mailer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "support/RawClient.h"
#include "support/RecordingDisplay.h"
#include "support/SmtpTestServer.h"

namespace corvalis {
namespace {

using test::LoopbackListener;
using test::RecordingDisplay;
using test::SmtpTestServer;

constexpr const char* failure = "Error connecting to remote mail server.";
constexpr const char* alert = "Garage High temperature (41.5)";
// Thursday 2025-06-05 14:03:07, two hours ahead of UTC.
constexpr ZonedTime thursday{1749132187, 7200};

bool hasAuthEvent(const SmtpTestServer& server) {
    auto events = server.events();
    return std::any_of(events.begin(), events.end(),
                       [](const std::string& e) { return e.rfind("auth", 0) == 0; });
}

// A socket on 127.0.0.1 that takes connections and never says a word.
class SilentServer {
public:
    SilentServer() = default;
    ~SilentServer() {
        if (client_ >= 0) ::close(client_);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    [[nodiscard]] std::string address() const {
        return "127.0.0.1:" + std::to_string(listener_.port());
    }
    [[nodiscard]] bool accepted(std::chrono::milliseconds timeout) {
        pollfd watch{listener_.fd(), POLLIN, 0};
        if (::poll(&watch, 1, static_cast<int>(timeout.count())) != 1) return false;
        client_ = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        return client_ >= 0;
    }

private:
    LoopbackListener listener_;
    int client_ = -1;
};

class MailerTest : public ::testing::Test {
protected:
    Mailer& mailer() {
        if (!mailer_)
            mailer_ = std::make_unique<Mailer>(
                display, LocaleFormat{}, [] { return thursday; }, limits);
        return *mailer_;
    }

    static MailSettings settingsFor(const std::string& server) {
        return {server,
                "garage-user",
                "p\xC3\xA4ss word",
                "corvalis@example.com",
                "Ann <ann@example.com>; bob@example.com",
                "Garage"};
    }

    std::vector<std::string> shown() {
        std::vector<std::string> texts;
        for (const auto& [kind, text] : display.calls()) texts.push_back(kind + ": " + text);
        return texts;
    }
    // Why a send failed, so a test that expected none says why one came.
    std::string reason() { return "reason: " + mailer().lastFailure(); }

    const std::vector<std::string> none{};
    const std::vector<std::string> failed{std::string("message: ") + failure};

    RecordingDisplay display;
    MailLimits limits;
    std::unique_ptr<Mailer> mailer_;
};

TEST_F(MailerTest, LoginServerGetsTheMailWithThePassword) {
    SmtpTestServer server({"--auth", "login+plain"});
    ASSERT_NE(server.port(), 0);
    mailer().SendEmail(settingsFor(server.address()), alert);
    EXPECT_EQ(shown(), none) << reason();

    EXPECT_EQ(server.count("auth\tLOGIN\tgarage-user\tp\xC3\xA4ss word\tok"), 1);
    auto messages = server.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].from, "corvalis@example.com");
    EXPECT_EQ(messages[0].to, (std::vector<std::string>{"ann@example.com", "bob@example.com"}));
    EXPECT_EQ(messages[0].auth, "LOGIN garage-user");
    EXPECT_EQ(messages[0].content,
              "From: corvalis@example.com\r\n"
              "To: Ann <ann@example.com>, bob@example.com\r\n"
              "Subject: Garage Garage High temperature (41.5)\r\n"
              "Date: Thu, 05 Jun 2025 14:03:07 +0200\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=us-ascii\r\n"
              "Content-Transfer-Encoding: 7bit\r\n"
              "\r\n"
              "Thu 05 Jun  14:03:07\r\n"
              "-----------------------------------\r\n"
              "Garage High temperature (41.5)\r\n");
    EXPECT_TRUE(server.waitFor("quit"));
}

// Servers that do not offer LOGIN get the mail without any login; one that
// offers only PLAIN is not logged in to with PLAIN either.
class MailerWithoutLogin : public MailerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MailerWithoutLogin, MailArrivesUnauthenticated) {
    SmtpTestServer server({"--auth", GetParam()});
    ASSERT_NE(server.port(), 0);
    mailer().SendEmail(settingsFor(server.address()), alert);
    EXPECT_EQ(shown(), none) << reason();
    auto messages = server.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].auth, "none");
    EXPECT_FALSE(hasAuthEvent(server));
}

INSTANTIATE_TEST_SUITE_P(Servers, MailerWithoutLogin, ::testing::Values("none", "plain"));

TEST_F(MailerTest, RefusedLoginShowsTheFailureAndIsNotTriedAgain) {
    SmtpTestServer server({"--auth", "login+plain", "--refuse-login"});
    ASSERT_NE(server.port(), 0);
    mailer().SendEmail(settingsFor(server.address()), alert);
    EXPECT_EQ(shown(), failed);
    EXPECT_TRUE(server.messages().empty());
    EXPECT_EQ(server.count("auth\tLOGIN\tgarage-user\tp\xC3\xA4ss word\trefused"), 1);
    EXPECT_EQ(server.count("connect"), 1);
}

TEST_F(MailerTest, StartTlsWithATrustedCertificateCarriesTheLogin) {
    SmtpTestServer server({"--starttls"});
    ASSERT_NE(server.port(), 0);
    limits.trustedCertificates = server.certificate();
    mailer().SendEmail(settingsFor(server.address()), alert);
    EXPECT_EQ(shown(), none) << reason();
    auto messages = server.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].tls);
    EXPECT_EQ(messages[0].auth, "LOGIN garage-user");
}

// Both servers offer STARTTLS and LOGIN, LOGIN also before STARTTLS: a
// client that went on in plain text would hand over the password.
class MailerUnsecured : public MailerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MailerUnsecured, ServerGetsNoPasswordAndNoMail) {
    SmtpTestServer server({GetParam()});
    ASSERT_NE(server.port(), 0);
    mailer().SendEmail(settingsFor(server.address()), alert);
    EXPECT_EQ(shown(), failed);
    EXPECT_EQ(server.count("starttls"), 1);
    EXPECT_FALSE(hasAuthEvent(server));
    EXPECT_TRUE(server.messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, MailerUnsecured,
                         ::testing::Values("--starttls",  // certificate not trusted
                                           "--refuse-starttls"));

TEST_F(MailerTest, NoServerListeningShowsTheFailure) {
    mailer().SendEmail(settingsFor("127.0.0.1:" + std::to_string(test::freePort())), alert);
    EXPECT_EQ(shown(), failed);
}

TEST_F(MailerTest, SilentServerIsGivenUpWithinTheBound) {
    SilentServer server;
    limits.answer = std::chrono::seconds(1);
    limits.wholeSend = std::chrono::seconds(5);
    auto start = std::chrono::steady_clock::now();
    mailer().SendEmail(settingsFor(server.address()), alert);
    EXPECT_LT(std::chrono::steady_clock::now() - start, limits.wholeSend + std::chrono::seconds(2));
    EXPECT_EQ(shown(), failed);
}

TEST_F(MailerTest, TwoSendsGiveTwoExchangesEachOnItsOwnConnection) {
    SmtpTestServer server;
    ASSERT_NE(server.port(), 0);
    mailer().SendEmail(settingsFor(server.address()), "Garage Low battery voltage (3.05v)");
    mailer().SendEmail(settingsFor(server.address()), alert);
    EXPECT_EQ(shown(), none) << reason();
    auto messages = server.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_NE(messages[0].content.find("Subject: Garage Garage Low battery voltage (3.05v)\r\n"),
              std::string::npos);
    EXPECT_NE(messages[1].content.find("Subject: Garage Garage High temperature (41.5)\r\n"),
              std::string::npos);
    EXPECT_EQ(server.count("connect"), 2);
}

TEST_F(MailerTest, SendsFromTwoThreadsTakeTurns) {
    SmtpTestServer server;
    ASSERT_NE(server.port(), 0);
    std::thread other([&] { mailer().SendEmail(settingsFor(server.address()), alert); });
    mailer().SendEmail(settingsFor(server.address()), alert);
    other.join();
    EXPECT_EQ(shown(), none) << reason();
    ASSERT_EQ(server.messages().size(), 2u);
    // Each exchange ends before the next connection opens.
    auto events = server.events();
    auto second = std::find(std::next(std::find(events.begin(), events.end(), "connect")),
                            events.end(), "connect");
    ASSERT_NE(second, events.end());
    EXPECT_NE(std::find(events.begin(), second, "data"), second);
    EXPECT_NE(std::find(events.begin(), second, "quit"), second);
}

TEST_F(MailerTest, DotLineArrivesUnchangedAndLineBreakStaysOutOfTheHeaders) {
    SmtpTestServer server;
    ASSERT_NE(server.port(), 0);
    mailer().SendEmail(settingsFor(server.address()), "Garage High temperature (4\n.5)");
    EXPECT_EQ(shown(), none) << reason();
    auto messages = server.messages();
    ASSERT_EQ(messages.size(), 1u);
    const std::string& content = messages[0].content;
    EXPECT_NE(content.find("\r\nSubject: Garage Garage High temperature (4 .5)\r\nDate: "),
              std::string::npos)
        << content;
    EXPECT_NE(content.find("\r\n\r\nThu 05 Jun  14:03:07\r\n-----------------------------------"
                           "\r\nGarage High temperature (4\r\n.5)\r\n"),
              std::string::npos)
        << content;
}

struct RefusedCase {
    const char* what;
    const char* from;
    const char* to;
};

void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << c.what;
}

class MailerRefusesEnvelope : public MailerTest,
                              public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(MailerRefusesEnvelope, FailsBeforeAnyConnection) {
    SmtpTestServer server;
    ASSERT_NE(server.port(), 0);
    MailSettings settings = settingsFor(server.address());
    settings.from = GetParam().from;
    settings.to = GetParam().to;
    mailer().SendEmail(settings, alert);
    EXPECT_EQ(shown(), failed);
    EXPECT_EQ(server.count("connect"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MailerRefusesEnvelope,
    ::testing::Values(RefusedCase{"SenderWithLineBreak",
                                  "corvalis@example.com\r\nRCPT TO:<eve@example.com>",
                                  "ann@example.com"},
                      RefusedCase{"RecipientWithLineBreak", "corvalis@example.com",
                                  "<ann@example.com\r\nRCPT TO:<eve@example.com>>"},
                      RefusedCase{"NoRecipient", "corvalis@example.com", " , ;"}),
    [](const auto& testInfo) { return std::string(testInfo.param.what); });

TEST_F(MailerTest, UnreadableRecipientsThrowBeforeAnyConnection) {
    SmtpTestServer server;
    ASSERT_NE(server.port(), 0);
    MailSettings settings = settingsFor(server.address());
    settings.to = "<ann@example.com> bob@example.com";
    try {
        mailer().SendEmail(settings, alert);
        FAIL() << "no failure";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "@ Outside address");
    }
    EXPECT_EQ(shown(), none) << reason();
    EXPECT_EQ(server.count("connect"), 0);
    // The lock was let go: the next send goes through.
    mailer().SendEmail(settingsFor(server.address()), alert);
    EXPECT_EQ(server.messages().size(), 1u);
}

TEST_F(MailerTest, NothingIsSentOnceShutDownBegan) {
    SmtpTestServer server;
    ASSERT_NE(server.port(), 0);
    EXPECT_TRUE(mailer().waitIdle(std::chrono::milliseconds(0)));
    mailer().SendEmail(settingsFor(server.address()), alert);
    EXPECT_EQ(shown(), none) << reason();
    EXPECT_EQ(server.count("connect"), 0);
}

TEST_F(MailerTest, ShutDownCutsOffASendThatOutlastsTheWait) {
    SilentServer server;
    limits.answer = std::chrono::seconds(30);
    std::thread sender([&] { mailer().SendEmail(settingsFor(server.address()), alert); });
    ASSERT_TRUE(server.accepted(std::chrono::seconds(10)));
    EXPECT_TRUE(mailer().waitIdle(std::chrono::milliseconds(100)));
    sender.join();
    EXPECT_EQ(shown(), none) << reason();
}

struct ServerCase {
    const char* field;
    const char* url;  // empty when the field is refused
};

void PrintTo(const ServerCase& c, std::ostream* out) {
    *out << '"' << c.field << '"';
}

class MailServerField : public ::testing::TestWithParam<ServerCase> {};

TEST_P(MailServerField, GivesTheUrl) {
    auto server = parseMailServer(GetParam().field);
    EXPECT_EQ(server ? server->url() : "", GetParam().url);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MailServerField,
    ::testing::Values(ServerCase{"mail.example.com", "smtp://mail.example.com:25"},
                      ServerCase{" mail.example.com ", "smtp://mail.example.com:25"},
                      ServerCase{"mail.example.com:587", "smtp://mail.example.com:587"},
                      ServerCase{"mail.example.com:465", "smtps://mail.example.com:465"},
                      ServerCase{"192.168.1.5", "smtp://192.168.1.5:25"},
                      ServerCase{"[::1]:2525", "smtp://[::1]:2525"},
                      ServerCase{"fe80::1", "smtp://[fe80::1]:25"}, ServerCase{"", ""},
                      ServerCase{"mail:", ""}, ServerCase{"mail:0", ""},
                      ServerCase{"mail:65536", ""}, ServerCase{"mail:25x", ""},
                      ServerCase{"user@mail.example.com", ""}, ServerCase{"mail.example.com/x", ""},
                      ServerCase{"mail example.com", ""}));

}  // namespace
}  // namespace corvalis
