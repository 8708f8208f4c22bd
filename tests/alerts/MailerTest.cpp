/*
 * Runs a Mailer against SMTP test servers and looks at both ends: what the display was shown, and
 * which events and messages the server recorded. A typical test starts a server, makes sure it has
 * a port, sends with settingsFor its address and then compares the two records. The fixture
 * MailerTest holds the display, the limits and the mailer, and the parameterized classes build on
 * it. The tables at the end check the server field, the login decision and the loopback rule as
 * plain functions, without a connection.
 */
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

// The first line of every failure box; failedBecause expects the reason on the line after it.
constexpr const char* failure = "Error connecting to remote mail server.";
constexpr const char* alert = "Garage High temperature (41.5)";
// Thursday 2025-06-05 14:03:07, two hours ahead of UTC.
constexpr ZonedTime thursday{1749132187, 7200};

// An event begins with its kind, followed by tab-separated fields. rfind from position 0 can match
// only at the start, so this finds any login attempt, accepted or refused.
bool hasAuthEvent(const SmtpTestServer& server) {
    auto events = server.events();
    return std::any_of(events.begin(), events.end(),
                       [](const std::string& e) { return e.rfind("auth", 0) == 0; });
}

// A socket on 127.0.0.1 that takes connections and never says a word.
class SilentServer {
public:
    // Has to be written out: the deleted copy constructor below keeps the compiler from supplying
    // a default one.
    SilentServer() = default;
    ~SilentServer() {
        if (client_ >= 0) ::close(client_);
    }
    // The object owns the descriptor client_, and a copy would close it a second time.
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    [[nodiscard]] std::string address() const {
        return "127.0.0.1:" + std::to_string(listener_.port());
    }
    // Waits for a pending connection before taking it, so accept4 finds one ready. A timeout (0
    // from poll) and an error (-1) both give false. Meant to be called once, as client_ has room
    // for one connection, which stays open until the destructor.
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
    // Makes the mailer at the first call and gives the same one afterwards. The limits go in at
    // that moment, so a test sets them before it first calls mailer() or reason(). The clock
    // always answers thursday, which makes the Date header predictable. The check for an existing
    // mailer is not locked, so tests with threads call this before they start one.
    Mailer& mailer() {
        if (!mailer_)
            mailer_ = std::make_unique<Mailer>(
                display, LocaleFormat{}, [] { return thursday; }, limits);
        return *mailer_;
    }

    // The fields are filled by position. The password holds a blank and a character outside ASCII,
    // so a wrong encoding would show in the server's record. The two recipients, one with a name
    // and one without, are separated by a semicolon.
    static MailSettings settingsFor(const std::string& server) {
        return {server,
                "garage-user",
                Secret("p\xC3\xA4ss word"),
                "corvalis@example.com",
                "Ann <ann@example.com>; bob@example.com",
                "Garage"};
    }

    // One entry for each call on the display, as "kind: text"; an empty list means that the user
    // saw nothing.
    std::vector<std::string> shown() {
        std::vector<std::string> texts;
        for (const auto& [kind, text] : display.calls()) texts.push_back(kind + ": " + text);
        return texts;
    }
    // Why a send failed, so a test that expected none says why one came.
    std::string reason() { return "reason: " + mailer().lastFailure(); }

    // The one failure box, its informative text beginning with reason.
    ::testing::AssertionResult failedBecause(const std::string& reason) {
        // Compares only the beginning, because the wording that follows a reply code belongs to
        // the server. There must be exactly one entry, so a second box fails as well. On failure
        // the result lists everything that was shown.
        auto texts = shown();
        const std::string start = std::string("message: ") + failure + "\n" + reason;
        if (texts.size() == 1 && texts[0].starts_with(start)) return ::testing::AssertionSuccess();
        auto result = ::testing::AssertionFailure()
                      << "expected one box starting \"" << start << "\", shown:";
        for (const auto& text : texts) result << "\n  \"" << text << '"';
        return result;
    }

    // A named empty list, since braces alone cannot stand as an argument of EXPECT_EQ.
    const std::vector<std::string> none{};

    // Declared before mailer_ and therefore destroyed after it: the mailer is handed this display
    // and must not outlive it.
    RecordingDisplay display;
    MailLimits limits;
    std::unique_ptr<Mailer> mailer_;
};

// Of the two mechanisms offered, LOGIN is the one used, and the password arrives as the UTF-8
// bytes of the settings. The envelope holds bare addresses, while the To header keeps the name.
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
    // Waits for the event instead of counting it: the mailer does not await the answer to QUIT, so
    // SendEmail may return before the server has recorded it.
    EXPECT_TRUE(server.waitFor("quit"));
}

// Servers that do not offer LOGIN get the mail without any login; one that
// offers only PLAIN is not logged in to with PLAIN either.
class MailerWithoutLogin : public MailerTest, public ::testing::WithParamInterface<const char*> {};

// Two checks are needed: the message says that it came without a login, and the missing auth event
// shows that none was tried before it.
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
    EXPECT_FALSE(mailer().SendEmail(settingsFor(server.address()), alert));
    EXPECT_TRUE(failedBecause("The mail server refused the login: 535"));
    EXPECT_TRUE(server.messages().empty());
    // A second try would show here as another refused login, or below as another connection.
    EXPECT_EQ(server.count("auth\tLOGIN\tgarage-user\tp\xC3\xA4ss word\trefused"), 1);
    EXPECT_EQ(server.count("connect"), 1);
    // The session ends politely after the refusal as after a mail.
    EXPECT_TRUE(server.waitFor("quit"));
}

// The first ESMTP servers wrote their mechanisms as "250-AUTH=LOGIN".
TEST_F(MailerTest, OldFormOfTheLoginOfferGetsTheLogin) {
    SmtpTestServer server({"--auth", "login", "--old-auth-form"});
    ASSERT_NE(server.port(), 0);
    EXPECT_TRUE(mailer().SendEmail(settingsFor(server.address()), alert)) << reason();
    EXPECT_EQ(shown(), none) << reason();
    // If the old form were not understood as an offer, the mail would still arrive, but without a
    // login.
    EXPECT_EQ(server.count("auth\tLOGIN\tgarage-user\tp\xC3\xA4ss word\tok"), 1);
    auto messages = server.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].auth, "LOGIN garage-user");
}

// The answer to QUIT is never awaited: a server that never gives it costs
// the send nothing, however long an answer may otherwise take.
TEST_F(MailerTest, UnansweredQuitDoesNotHoldTheSend) {
    SmtpTestServer server({"--silent-quit"});
    ASSERT_NE(server.port(), 0);
    // Both limits lie far above the 20 seconds checked below, so a send that waited for the
    // missing answer would run for 60 seconds and fail.
    limits.answer = std::chrono::seconds(60);
    limits.wholeSend = std::chrono::seconds(120);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(mailer().SendEmail(settingsFor(server.address()), alert)) << reason();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(shown(), none) << reason();
    EXPECT_EQ(server.messages().size(), 1u);
    EXPECT_TRUE(server.waitFor("quit"));
}

// Each refusal says in the box what was refused, and a session that had
// begun ends with QUIT.
struct ReasonCase {
    // options are the switches the test server is started with. reason is the beginning of the
    // expected text, up to the reply code.
    const char* what;
    std::vector<std::string> options;
    const char* reason;
};

void PrintTo(const ReasonCase& c, std::ostream* out) {
    *out << c.what;
}

class MailerReasons : public MailerTest, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(MailerReasons, BoxSaysWhatTheServerRefused) {
    SmtpTestServer server(GetParam().options);
    ASSERT_NE(server.port(), 0);
    EXPECT_FALSE(mailer().SendEmail(settingsFor(server.address()), alert));
    EXPECT_TRUE(failedBecause(GetParam().reason));
    // The reason is shown to the user, so it must not carry the password; this looks for its first
    // part, which would also reveal a shortened copy.
    EXPECT_EQ(mailer().lastFailure().find("p\xC3\xA4ss"), std::string::npos);
    EXPECT_TRUE(server.messages().empty());
    EXPECT_TRUE(server.waitFor("quit"));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, MailerReasons,
    ::testing::Values(ReasonCase{"Sender",
                                 {"--refuse-sender"},
                                 "The mail server refused the sender <corvalis@example.com>: 553 "},
                      ReasonCase{"Recipient",
                                 {"--refuse-recipient", "bob@example.com"},
                                 "The mail server refused the recipient <bob@example.com>: 550 "},
                      ReasonCase{
                          "Login", {"--refuse-login"}, "The mail server refused the login: 535 "}),
    [](const auto& testInfo) { return std::string(testInfo.param.what); });

// A server on the network that offers no TLS never gets the password, unless
// the user allowed it; a server on this machine does. Tests stand for a
// server on the network by taking away the loopback exemption.
struct PasswordRuleCase {
    // The row's name, which also names the test. The three flags after it decide whether the
    // server offers encryption and which exceptions apply to one that does not.
    const char* what;
    bool starttls;
    bool loopbackMayLogIn;
    bool allowPlainLogin;
    const char* username;
    const char* auth;  // the mail's login, empty when the send must fail
};

void PrintTo(const PasswordRuleCase& c, std::ostream* out) {
    *out << c.what;
}

class MailerPasswordRule : public MailerTest,
                           public ::testing::WithParamInterface<PasswordRuleCase> {};

TEST_P(MailerPasswordRule, PasswordGoesOnlyWhereItIsSafe) {
    const auto& c = GetParam();
    // Without STARTTLS the server offers LOGIN in plain text, so the password could be sent and
    // only the mailer's own rule holds it back.
    SmtpTestServer server(c.starttls ? std::vector<std::string>{"--starttls"}
                                     : std::vector<std::string>{"--auth", "login"});
    ASSERT_NE(server.port(), 0);
    // The server's certificate has to be trusted here, or the send would fail over the certificate
    // and not reach the password rule.
    if (c.starttls) limits.trustedCertificates = server.certificate();
    limits.loopbackMayLogIn = c.loopbackMayLogIn;
    MailSettings settings = settingsFor(server.address());
    settings.allowPlainLogin = c.allowPlainLogin;
    settings.username = c.username;
    const bool sent = mailer().SendEmail(settings, alert);
    // For the failing case it is not enough that the send fails: the server must have seen neither
    // a login nor a mail, and the session must still end with QUIT.
    if (std::string(c.auth).empty()) {
        EXPECT_FALSE(sent);
        EXPECT_TRUE(failedBecause("The mail server offers no encryption for the password."));
        EXPECT_FALSE(hasAuthEvent(server));
        EXPECT_TRUE(server.messages().empty());
        EXPECT_TRUE(server.waitFor("quit"));
        return;
    }
    EXPECT_TRUE(sent) << reason();
    EXPECT_EQ(shown(), none) << reason();
    auto messages = server.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].auth, c.auth);
    // With STARTTLS the mail itself has to travel encrypted too, not just the login.
    EXPECT_EQ(messages[0].tls, c.starttls);
}

// The first row has no encryption, no loopback exemption and no permission, and fails. Each of the
// next three changes one of these and gets its login. The last has no user name, so there is no
// password to protect and the mail goes without a login.
INSTANTIATE_TEST_SUITE_P(
    Cases, MailerPasswordRule,
    ::testing::Values(PasswordRuleCase{"NetworkWithoutTls", false, false, false, "garage-user", ""},
                      PasswordRuleCase{"NetworkWithoutTlsAllowed", false, false, true,
                                       "garage-user", "LOGIN garage-user"},
                      PasswordRuleCase{"NetworkWithStartTls", true, false, false, "garage-user",
                                       "LOGIN garage-user"},
                      PasswordRuleCase{"ThisMachineWithoutTls", false, true, false, "garage-user",
                                       "LOGIN garage-user"},
                      PasswordRuleCase{"NetworkWithoutTlsNoUserName", false, false, false, "",
                                       "none"}),
    [](const auto& testInfo) { return std::string(testInfo.param.what); });

// The counterpart of MailerUnsecured, which starts a server with the same option but does not
// trust its certificate.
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
struct UnsecuredCase {
    // The server's switch, which also identifies the case when GoogleTest prints it.
    const char* option;
    const char* reason;
};

void PrintTo(const UnsecuredCase& c, std::ostream* out) {
    *out << c.option;
}

class MailerUnsecured : public MailerTest, public ::testing::WithParamInterface<UnsecuredCase> {};

TEST_P(MailerUnsecured, ServerGetsNoPasswordAndNoMail) {
    SmtpTestServer server({GetParam().option});
    ASSERT_NE(server.port(), 0);
    mailer().SendEmail(settingsFor(server.address()), alert);
    EXPECT_TRUE(failedBecause(GetParam().reason));
    // Shows that encryption was tried, and tried once; the checks below then show that the mailer
    // gave up instead of going on without it.
    EXPECT_EQ(server.count("starttls"), 1);
    EXPECT_FALSE(hasAuthEvent(server));
    EXPECT_TRUE(server.messages().empty());
}

// The two rows fail at different steps: in the first the server agrees to STARTTLS and its
// certificate is rejected, in the second the server answers the command itself with 454.
INSTANTIATE_TEST_SUITE_P(
    Servers, MailerUnsecured,
    ::testing::Values(UnsecuredCase{"--starttls",
                                    "The mail server's TLS certificate is not trusted: "},
                      UnsecuredCase{"--refuse-starttls",
                                    "The mail server offered STARTTLS and then refused it: 454 "}));

// freePort supplies a port without a listener, so the system refuses the connection at once and no
// limit has to run out.
TEST_F(MailerTest, NoServerListeningShowsTheFailure) {
    mailer().SendEmail(settingsFor("127.0.0.1:" + std::to_string(test::freePort())), alert);
    EXPECT_TRUE(failedBecause("Cannot connect to the mail server: Connection refused"));
}

// The test never calls accepted(), yet the connection succeeds, because the system completes it
// for a listening socket. The mailer then waits for a greeting. The answer limit of 1 second runs
// out before the 5 seconds of the whole send, which is why the message names 1 second. The 2
// seconds added to the bound are slack for a slow machine.
TEST_F(MailerTest, SilentServerIsGivenUpWithinTheBound) {
    SilentServer server;
    limits.answer = std::chrono::seconds(1);
    limits.wholeSend = std::chrono::seconds(5);
    auto start = std::chrono::steady_clock::now();
    mailer().SendEmail(settingsFor(server.address()), alert);
    EXPECT_LT(std::chrono::steady_clock::now() - start, limits.wholeSend + std::chrono::seconds(2));
    EXPECT_TRUE(failedBecause("The mail server sent no greeting within 1 second."));
}

// Two connect events show that the first connection is not kept for the second mail. The different
// alert texts show that the messages arrive in the order of the calls.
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
    // One mailer for both threads, made before the second one starts.
    Mailer& both = mailer();
    std::thread other([&] { both.SendEmail(settingsFor(server.address()), alert); });
    both.SendEmail(settingsFor(server.address()), alert);
    // The display and the server's record are read only after both sends have returned.
    other.join();
    EXPECT_EQ(shown(), none) << reason();
    ASSERT_EQ(server.messages().size(), 2u);
    // Each exchange ends before the next one begins with its EHLO. (A bare
    // connection can come from another test that looks for its own server
    // on a port it was told was free.)
    auto events = server.events();
    std::string order;
    for (const auto& event : events) order += event + "; ";
    const auto isEhlo = [](const std::string& event) { return event.rfind("ehlo", 0) == 0; };
    // The inner search finds the first ehlo, and std::next steps past it to look for the second.
    // There must be a first one, as stepping past the end is undefined; the two messages asserted
    // above ensure it.
    auto second = std::find_if(std::next(std::find_if(events.begin(), events.end(), isEhlo)),
                               events.end(), isEhlo);
    ASSERT_NE(second, events.end()) << order;
    // The search stops at the second ehlo and returns that position when it finds nothing, so data
    // and quit must both belong to the first exchange.
    EXPECT_NE(std::find(events.begin(), second, "data"), second) << order;
    EXPECT_NE(std::find(events.begin(), second, "quit"), second) << order;
}

// In SMTP a line with a single dot ends the mail, so a sender doubles a leading dot and the
// receiver takes one away. The line ".5)" arrives whole only if both happen. The same line break
// becomes a blank in the subject and a CRLF in the body.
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

// from and to replace the fields of settingsFor exactly as written here, before anything is
// parsed.
struct RefusedCase {
    const char* what;
    const char* from;
    const char* to;
    const char* reason;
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
    EXPECT_TRUE(failedBecause(GetParam().reason));
    // The server is up and would have recorded a connection, so a count of 0 shows that the
    // addresses are checked first.
    EXPECT_EQ(server.count("connect"), 0);
}

// Sent as it stands, the text after the line break would reach the server as a command of its own
// and add a recipient. In the second row the break sits inside a quoted local part. The third
// field holds nothing but separators, so it gives an empty list.
INSTANTIATE_TEST_SUITE_P(
    Cases, MailerRefusesEnvelope,
    ::testing::Values(RefusedCase{"SenderWithLineBreak",
                                  "corvalis@example.com\r\nRCPT TO:<eve@example.com>",
                                  "ann@example.com",
                                  "A sender or recipient address holds a line break."},
                      RefusedCase{"RecipientWithLineBreak", "corvalis@example.com",
                                  "\"ann\r\nRCPT TO:<eve@example.com>\"@example.com",
                                  "A sender or recipient address holds a line break."},
                      RefusedCase{"NoRecipient", "corvalis@example.com", " , ;",
                                  "The Mail To field names no recipient."}),
    [](const auto& testInfo) { return std::string(testInfo.param.what); });

// Unlike the failures above, this one leaves SendEmail as the parser's exception, and no box is
// shown for it.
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

// With no send running, waitIdle returns true without waiting. From then on a send is dropped in
// silence: no connection and no failure box.
TEST_F(MailerTest, NothingIsSentOnceShutDownBegan) {
    SmtpTestServer server;
    ASSERT_NE(server.port(), 0);
    EXPECT_TRUE(mailer().waitIdle(std::chrono::milliseconds(0)));
    mailer().SendEmail(settingsFor(server.address()), alert);
    EXPECT_EQ(shown(), none) << reason();
    EXPECT_EQ(server.count("connect"), 0);
}

// The silent server holds the send while it waits for a greeting. With an answer limit of 30
// seconds it cannot finish within the 100 milliseconds given to waitIdle, which must therefore cut
// it off and still return true. A send ended this way shows the user no failure.
TEST_F(MailerTest, ShutDownCutsOffASendThatOutlastsTheWait) {
    SilentServer server;
    limits.answer = std::chrono::seconds(30);
    Mailer& shared = mailer();
    std::thread sender([&] { shared.SendEmail(settingsFor(server.address()), alert); });
    // Makes sure the send has really connected before the shut-down begins; otherwise waitIdle
    // might find nothing running and the test would prove nothing.
    ASSERT_TRUE(server.accepted(std::chrono::seconds(10)));
    EXPECT_TRUE(shared.waitIdle(std::chrono::milliseconds(100)));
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
    // A refused field gives no server, which counts as the empty string in this comparison.
    EXPECT_EQ(server ? server->url() : "", GetParam().url);
}

// Without a port 25 is used, and port 465 changes the scheme to smtps. An IPv6 address without
// brackets is read whole, with no port, and gets brackets in the URL; to give a port it needs them
// in the field. Ports run from 1 to 65535, so 0 and 65536 are refused, as are a user part, a path
// and a blank inside the name. Blanks around the field are ignored.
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

// The rows fill the circumstances by position with five true or false values, so the compiler
// would not notice if two of those fields changed places.
struct LoginCase {
    LoginCircumstances circumstances;
    LoginDecision decision;
};

class LoginDecisions : public ::testing::TestWithParam<LoginCase> {};

TEST_P(LoginDecisions, FollowThePasswordRule) {
    EXPECT_EQ(decideLogin(GetParam().circumstances), GetParam().decision);
}

// Fields: user name set, LOGIN offered, encrypted, loopback, allowed in the clear.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginDecisions,
    ::testing::Values(LoginCase{{true, true, true, false, false}, LoginDecision::LogIn},
                      LoginCase{{true, true, false, true, false}, LoginDecision::LogIn},
                      LoginCase{{true, true, false, false, true}, LoginDecision::LogIn},
                      LoginCase{{true, true, false, false, false}, LoginDecision::RefusePlainLogin},
                      // Nothing to log in to, or nobody to log in as: the mail goes as it is.
                      LoginCase{{true, false, false, false, false}, LoginDecision::WithoutLogin},
                      LoginCase{{false, true, false, false, false}, LoginDecision::WithoutLogin},
                      LoginCase{{false, true, true, true, true}, LoginDecision::WithoutLogin}));

// address is the text of a numeric address, the form the function is asked about.
struct LoopbackCase {
    const char* address;
    bool loopback;
};

class LoopbackAddresses : public ::testing::TestWithParam<LoopbackCase> {};

TEST_P(LoopbackAddresses, AreThoseOfThisMachine) {
    EXPECT_EQ(isLoopbackAddress(GetParam().address), GetParam().loopback) << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoopbackAddresses,
    ::testing::Values(LoopbackCase{"127.0.0.1", true}, LoopbackCase{"127.45.6.7", true},
                      LoopbackCase{"::1", true}, LoopbackCase{"::ffff:127.0.0.1", true},
                      LoopbackCase{"192.168.1.5", false}, LoopbackCase{"10.0.0.1", false},
                      LoopbackCase{"128.0.0.1", false}, LoopbackCase{"0.0.0.0", false},
                      LoopbackCase{"::ffff:192.168.1.5", false}, LoopbackCase{"fe80::1", false},
                      LoopbackCase{"::", false}, LoopbackCase{"localhost", false},
                      LoopbackCase{"", false}));

}  // namespace
}  // namespace corvalis
