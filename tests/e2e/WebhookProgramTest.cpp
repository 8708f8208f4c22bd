// Alerts pushed by webhook from the real program to a receiver on 127.0.0.1:
// each alert mail is posted as well, with the mail's subject as its title; a
// receiver that hangs holds no reading; an https receiver whose certificate
// does not verify gets nothing.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/ProgramFixture.h"
#include "support/SmtpTestServer.h"
#include "support/WebhookTestServer.h"

namespace corvalis::test {

namespace {

using namespace std::chrono_literals;

// Settings that start the server on port, mail a high temperature from 30
// degrees to smtp and post it to webhook.
std::string webhookIni(std::uint16_t port, const std::string& smtp, const std::string& webhook) {
    return "[ESP8266]\r\nPort=" + std::to_string(port) +
           "\r\nAuto=1\r\nUseThisIP=1\r\nIP=127.0.0.1\r\nID=T1\r\nChartTitle=Shed\r\n"
           "cbHighTemp=1\r\nHighTemp=30\r\nResetHighTemp=2\r\n"
           "Server=" +
           smtp +
           "\r\nFrom=shed@example.org\r\nTo=me@example.org\r\n[Extras]\r\nAlertWebhook=" + webhook +
           "\r\n";
}

bool canConnect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return connected;
}

const std::string hotReading = "/?id=T1&leftaxis=31.0&rightaxis=3950&rssi=-60&interval=5";

class WebhookProgramTest : public ProgramFixture {
protected:
    void startPostingTo(const SmtpTestServer& smtp, const std::string& webhook,
                        std::uint16_t& port) {
        ASSERT_NE(smtp.port(), 0);
        startOnFreePort(
            port, [&](std::uint16_t free) { return webhookIni(free, smtp.address(), webhook); });
    }
};

// The alert that is mailed is posted once: the alert text as the body, the
// subject of the very mail as the Title, the warning tag and ntfy's high
// priority.
TEST_F(WebhookProgramTest, AnAlertIsPostedWithTheMailsSubjectAndText) {
    SmtpTestServer smtp;
    WebhookTestServer receiver;
    ASSERT_NE(receiver.port(), 0);
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(startPostingTo(smtp, receiver.url("/shed-alerts"), port));

    EXPECT_EQ(get(port, hotReading).status, 200);
    ASSERT_TRUE(receiver.waitForRequests(1));
    EXPECT_EQ(get(port, hotReading).status, 200);  // locked out: neither mail nor post
    ASSERT_EQ(subjectsOf(smtp), std::vector<std::string>{"Shed Shed High temperature (31.0)"});
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));

    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& post = requests[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/shed-alerts");
    EXPECT_EQ(post.headers.at("title"), "Shed Shed High temperature (31.0)");
    EXPECT_EQ(post.headers.at("tags"), "warning");
    EXPECT_EQ(post.headers.at("priority"), "high");
    EXPECT_EQ(post.body, "Shed High temperature (31.0)");
}

// A receiver that takes the post and never answers: the reading is answered
// at once, and the post ends on its bound with one line on standard error.
TEST_F(WebhookProgramTest, AReceiverThatNeverAnswersHoldsNoReading) {
    SmtpTestServer smtp;
    WebhookTestServer receiver(WebhookTestServer::Answer::never);
    ASSERT_NE(receiver.port(), 0);
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(startPostingTo(smtp, receiver.url(), port));

    const auto start = std::chrono::steady_clock::now();
    auto reply = get(port, hotReading);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply.status, 200) << reply.raw;
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(receiver.waitForRequests(1));
    EXPECT_TRUE(said("Corvalis: the alert webhook " + receiver.url() + " failed: ", 30s));
    EXPECT_EQ(subjectsOf(smtp).size(), 1u);
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
}

// The program ends within its bound while a post waits for its answer.
TEST_F(WebhookProgramTest, APostThatWaitsDoesNotHoldTheEnd) {
    SmtpTestServer smtp;
    WebhookTestServer receiver(WebhookTestServer::Answer::never);
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(startPostingTo(smtp, receiver.url(), port));
    EXPECT_EQ(get(port, hotReading).status, 200);
    ASSERT_TRUE(receiver.waitForRequests(1));
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
}

// An https receiver with a throw-away certificate, which no system trusts:
// the post fails on it, with the reason in the line.
TEST_F(WebhookProgramTest, AnHttpsReceiverWhoseCertificateDoesNotVerifyFails) {
    TempFolder tls;
    const std::string key = tls.path() + "/key.pem";
    const std::string cert = tls.path() + "/cert.pem";
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "
                           "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                           key + " -out " + cert + " >/dev/null 2>&1")
                              .c_str()),
              0);
    const std::uint16_t tlsPort = freePort();
    ASSERT_NE(tlsPort, 0);
    const int log =
        ::open((tls.path() + "/s_server.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(log, 0);
    ChildProcess server;
    const bool started =
        server.start("/usr/bin/openssl", {"PATH=/usr/bin:/bin"}, tls.path(), log,
                     {"s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(tlsPort),
                      "-cert", cert, "-key", key, "-www"});
    ::close(log);
    ASSERT_TRUE(started);
    ASSERT_TRUE(waitFor([&] { return canConnect(tlsPort); }, 10s));

    SmtpTestServer smtp;
    std::uint16_t port = 0;
    const std::string url = "https://127.0.0.1:" + std::to_string(tlsPort) + "/alerts";
    ASSERT_NO_FATAL_FAILURE(startPostingTo(smtp, url, port));
    EXPECT_EQ(get(port, hotReading).status, 200);
    EXPECT_TRUE(said("Corvalis: the alert webhook " + url + " failed: ", 30s));
    EXPECT_NE(output().find("certificate"), std::string::npos) << output();
    EXPECT_EQ(subjectsOf(smtp).size(), 1u);
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
}

// An address that is no http or https one is refused with a line that says
// so, and the mail goes out all the same.
TEST_F(WebhookProgramTest, AnAddressThatIsNoHttpOneIsRefusedWithALine) {
    SmtpTestServer smtp;
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(startPostingTo(smtp, "ftp://127.0.0.1/alerts", port));
    EXPECT_EQ(get(port, hotReading).status, 200);
    EXPECT_TRUE(
        said("Corvalis: the alert webhook 'ftp://127.0.0.1/alerts' is not used: it must "
             "be an http:// or https:// address"));
    EXPECT_EQ(subjectsOf(smtp).size(), 1u);
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
}

}  // namespace

}  // namespace corvalis::test
