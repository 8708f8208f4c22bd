#include "app/TForm1.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/QtLocale.h"
#include "app/WindowFixture.h"
#include "support/RawClient.h"
#include "support/SmtpTestServer.h"
#include "support/TempFolder.h"
#include "support/Windows1252Settings.h"

namespace corvalis::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Answers the next input box the window opens, as a user would: types the
// answer and presses OK, or presses Cancel when there is no answer. It looks
// from inside the box's own event loop, and keeps what the box showed of
// the typed answer.
class InputBoxAnswerer {
public:
    explicit InputBoxAnswerer(std::optional<QString> answer) : answer_(std::move(answer)) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { answerIfOpen(); });
        timer_.start();
    }

    [[nodiscard]] bool asked() const { return asked_; }
    [[nodiscard]] const QString& title() const { return title_; }
    [[nodiscard]] const QString& label() const { return label_; }
    [[nodiscard]] const QString& shownAsTyped() const { return shown_; }

private:
    void answerIfOpen() {
        auto* box = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        if (!box) return;
        timer_.stop();
        asked_ = true;
        title_ = box->windowTitle();
        label_ = box->labelText();
        if (answer_) {
            if (auto* field = box->findChild<QLineEdit*>()) {
                QTest::keyClicks(field, *answer_);
                shown_ = field->displayText();
            }
            EXPECT_EQ(box->textValue(), *answer_);
            box->accept();
        } else {
            box->reject();
        }
    }

    std::optional<QString> answer_;
    QTimer timer_;
    bool asked_ = false;
    QString title_;
    QString label_;
    QString shown_;
};

class MainWindow : public WindowFixture {
protected:
    [[nodiscard]] std::string settingsFile() const { return folder.path() + "/corvalis.ini"; }

    // The settings file the window will load: lines of its ESP8266 section.
    void writeSettings(const std::string& lines) const {
        folder.write("corvalis.ini", "[ESP8266]\r\n" + lines);
    }

    [[nodiscard]] std::string text(const char* label) const {
        return str(control<QLabel>(label)->text());
    }

    [[nodiscard]] std::string statusPanel(int index) const {
        auto panels = control<QStatusBar>("StatusBar1")
                          ->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
        // In the order the user sees them, from the left.
        std::sort(panels.begin(), panels.end(),
                  [](QLabel* a, QLabel* b) { return a->x() < b->x(); });
        if (index >= panels.size()) throw std::logic_error("missing status panel");
        return str(panels[index]->text());
    }

    [[nodiscard]] std::string caption(const char* button) const {
        return str(control<QPushButton>(button)->text());
    }

    bool waitForStatus(const std::string& expected) const {
        return waitFor([&] { return statusPanel(0) == expected; });
    }

    void showPage(const char* page) const {
        control<QTabWidget>("PageControl1")->setCurrentWidget(control<QWidget>(page));
    }

    // Replaces a field's text by typing.
    static void type(QLineEdit* field, const QString& text) {
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Delete);
        QTest::keyClicks(field, text);
    }

    struct Box {
        std::string text;
        QMessageBox::Icon icon;
        std::string informativeText;
    };

    // Every message box open on the window; each is closed.
    std::vector<Box> takeMessageBoxes() const {
        std::vector<Box> boxes;
        for (auto* box : form->findChildren<QMessageBox*>()) {
            boxes.push_back({str(box->text()), box->icon(), str(box->informativeText())});
            delete box;
        }
        return boxes;
    }

    std::vector<Box> waitForMessageBoxes() const {
        waitFor([&] { return !form->findChildren<QMessageBox*>().isEmpty(); });
        return takeMessageBoxes();
    }
};

TEST_F(MainWindow, ReadingOverTheNetworkShowsInTheTopBarAndIsAnswered) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    writeSettings("Port=" + std::to_string(port) + "\r\nAuto=1\r\nID=T1\r\n");
    open();
    ASSERT_TRUE(waitForStatus("  Server Listening on 0.0.0.0:" + std::to_string(port)))
        << statusPanel(0);
    EXPECT_EQ(text("Label3"), "");
    EXPECT_EQ(text("Label4"), "");

    RawReply reply = get(port, "/?id=T1&leftaxis=21.5&rightaxis=3950&rssi=-67&interval=5");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "\"ESP8266 Corvalis\" received: T1,  21.5,   3950");

    // The temperature is shown as received; the voltage in the user's number form.
    const std::string point = str(QLocale::system().decimalPoint());
    const std::string temperature = "Temperature: 21.5c";
    const std::string voltage = "Battery voltage: 3" + point + "95v";
    EXPECT_TRUE(waitFor([&] { return text("Label3") == temperature; })) << text("Label3");
    EXPECT_TRUE(waitFor([&] { return text("Label4") == voltage; })) << text("Label4");
}

// The Test button sends on a task of its own: the window answers while the
// mail goes out, a mail taken says so in the status bar, and a failure comes
// back as a message box that says why.
// A notice (the home broker or the webhook failing, a reading from another
// device) goes to standard error and stays in the status bar, whole in its
// hint, until the next status takes its place.
TEST_F(MainWindow, ANoticeStaysInTheStatusBarUntilTheNextStatus) {
    open();
    const QString notice = QStringLiteral("MQTT: the broker hub.lan:1883 cannot be reached");
    form->showNotice(notice);
    EXPECT_EQ(statusPanel(1), str(notice));
    auto panels = control<QStatusBar>("StatusBar1")
                      ->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    EXPECT_TRUE(std::any_of(panels.begin(), panels.end(),
                            [&](QLabel* p) { return p->toolTip() == notice; }));
    form->showStatusText(1, QStringLiteral("Test e-mail sent"));
    EXPECT_EQ(statusPanel(1), "Test e-mail sent");
    EXPECT_TRUE(std::none_of(panels.begin(), panels.end(),
                             [&](QLabel* p) { return p->toolTip() == notice; }));
}

TEST_F(MainWindow, TestButtonMailsInTheBackgroundAndReportsAFailure) {
    SmtpTestServer smtp;
    ASSERT_NE(smtp.port(), 0);
    writeSettings("ChartTitle=Shed\r\nServer=" + smtp.address() +
                  "\r\nFrom=shed@example.org\r\nTo=me@example.org\r\n");
    open();
    EXPECT_EQ(statusPanel(1), "");
    control<QPushButton>("btnTest")->click();
    ASSERT_TRUE(waitFor([&] { return smtp.count("quit") == 1; }));
    const auto messages = smtp.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].content.find("Subject: Shed Shed TEST (0.00v)\r\n"), std::string::npos);
    EXPECT_TRUE(waitFor([&] { return statusPanel(1) == "Test e-mail sent"; })) << statusPanel(1);

    // Nothing listens on the next server.
    type(control<QLineEdit>("edMailServer"),
         QString::fromStdString("127.0.0.1:" + std::to_string(freePort())));
    control<QPushButton>("btnTest")->click();
    ASSERT_TRUE(waitFor([&] { return !form->findChildren<QMessageBox*>().isEmpty(); }, 10000));
    const auto boxes = takeMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Error connecting to remote mail server.");
    EXPECT_EQ(boxes[0].icon, QMessageBox::NoIcon);
    EXPECT_THAT(boxes[0].informativeText,
                ::testing::StartsWith("Cannot connect to the mail server: Connection refused"));
    // The earlier success no longer stands in the status bar.
    EXPECT_EQ(statusPanel(1), "");
}

// Off unless ticked, and then kept in the section of the extras.
TEST_F(MainWindow, PlainLoginIsAllowedOnlyOnceTicked) {
    open();
    auto* allow = control<QCheckBox>("cbAllowPlainLogin");
    EXPECT_FALSE(allow->isChecked());
    EXPECT_THAT(str(control<QLabel>("Panel11")->toolTip()), HasSubstr("Warning"));
    EXPECT_TRUE(form->close());
    EXPECT_THAT(readFile(settingsFile()), Not(HasSubstr("[Extras]")));

    form.reset();
    open();
    control<QCheckBox>("cbAllowPlainLogin")->click();
    EXPECT_TRUE(form->close());
    EXPECT_THAT(readFile(settingsFile()), HasSubstr("[Extras]\r\n"));
    EXPECT_THAT(readFile(settingsFile()), HasSubstr("\r\nAllowPlainLogin=1\r\n"));
}

// The extras are controls like every other setting: loaded from their own
// section, and written back there only while it holds something.
TEST_F(MainWindow, ExtrasAreLoadedIntoTheirControlsAndSavedInTheirSection) {
    folder.write("corvalis.ini", "[Extras]\r\nNoReading=1\r\nNoReadingMinutes=2\r\nMetrics=1\r\n");
    open();
    EXPECT_TRUE(control<QCheckBox>("cbNoReading")->isChecked());
    EXPECT_EQ(control<QSpinBox>("spNoReadingMinutes")->value(), 5) << "at least 5 minutes";
    EXPECT_FALSE(control<QCheckBox>("cbNoReadingResumed")->isChecked());
    EXPECT_TRUE(control<QCheckBox>("cbMetrics")->isChecked());
    EXPECT_TRUE(control<QLabel>("Label20")->isHidden());
    control<QCheckBox>("cbNoReadingResumed")->click();
    EXPECT_TRUE(form->close());
    EXPECT_THAT(readFile(settingsFile()),
                HasSubstr("[Extras]\r\nNoReading=1\r\nNoReadingMinutes=5\r\nMetrics=1\r\n"
                          "NoReadingResumed=1\r\n"));
}

TEST_F(MainWindow, StartAndStopSwitchTheButtonStatusAndFields) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    const std::string portText = std::to_string(port);
    writeSettings("Port=" + portText + "\r\n");
    open();
    auto* button = control<QPushButton>("btnServer");
    auto* portField = control<QLineEdit>("edServerPort");
    auto* address = control<QComboBox>("cbLocalHost");
    auto* useThisIP = control<QCheckBox>("cbUseThisIP");
    EXPECT_EQ(caption("btnServer"), "Start Server");
    EXPECT_EQ(statusPanel(0), "");

    struct Case {
        bool useThisIP;
        QString typedAddress;
        std::string listeningOn;
    };
    const Case cases[] = {
        // Not this host's address: only used when the box is ticked.
        {false, QStringLiteral("192.0.2.1"), "0.0.0.0"},
        {true, QStringLiteral("127.0.0.1"), "127.0.0.1"},
    };
    showPage("TabSheet2");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listeningOn);
        if (useThisIP->isChecked() != c.useThisIP) useThisIP->click();
        address->setEditText(c.typedAddress);

        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return caption("btnServer") == "Stop Server"; }));
        EXPECT_EQ(statusPanel(0), "  Server Listening on " + c.listeningOn + ":" + portText);
        EXPECT_FALSE(portField->isEnabled());
        EXPECT_FALSE(address->isEnabled());
        EXPECT_TRUE(useThisIP->isEnabled());
        EXPECT_TRUE(RawClient(port).connected());

        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return caption("btnServer") == "Start Server"; }));
        EXPECT_EQ(statusPanel(0), "Server Stopped");
        EXPECT_TRUE(portField->isEnabled());
        EXPECT_TRUE(address->isEnabled());
        EXPECT_TRUE(useThisIP->isEnabled());
        EXPECT_FALSE(RawClient(port).connected());
    }
    EXPECT_THAT(takeMessageBoxes(), IsEmpty());
}

// A reading holds its transmitter through its alert's mail, which a mail
// server may keep for long. Stop Server meanwhile gives the window back at
// once, and the server stops once the reading is answered.
TEST_F(MainWindow, StopServerWhileAReadingsMailIsHeldLeavesTheWindowFree) {
    SmtpTestServer smtp({"--hold-data"});
    ASSERT_NE(smtp.port(), 0);
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    writeSettings("Port=" + std::to_string(port) +
                  "\r\nAuto=1\r\nID=T1\r\nServer=" + smtp.address() +
                  "\r\nFrom=shed@example.org\r\nTo=me@example.org\r\ncbHighTemp=1\r\n"
                  "HighTemp=30\r\n");
    open();
    ASSERT_TRUE(waitForStatus("  Server Listening on 0.0.0.0:" + std::to_string(port)))
        << statusPanel(0);
    auto reading = std::async(std::launch::async, [port] {
        return get(port, "/?id=T1&leftaxis=41.5&rightaxis=3950&rssi=-67&interval=5");
    });
    ASSERT_TRUE(smtp.waitFor("held"));

    QTest::mouseClick(control<QPushButton>("btnServer"), Qt::LeftButton);
    EXPECT_EQ(smtp.count("data"), 0) << "the click waited for the mail";
    EXPECT_EQ(reading.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(caption("btnServer"), "Stop Server");

    smtp.release();
    EXPECT_EQ(reading.get().status, 200);
    ASSERT_TRUE(waitFor([&] { return caption("btnServer") == "Start Server"; }));
    EXPECT_EQ(statusPanel(0), "Server Stopped");
    EXPECT_FALSE(RawClient(port).connected());
    EXPECT_THAT(takeMessageBoxes(), IsEmpty());
}

TEST_F(MainWindow, PortTextThatIsNoIntegerShowsAnErrorAndStaysStopped) {
    open();
    auto* portField = control<QLineEdit>("edServerPort");
    showPage("TabSheet2");
    for (const QString& port : {QStringLiteral("abc"), QStringLiteral(""), QStringLiteral("8O")}) {
        SCOPED_TRACE(str(port));
        type(portField, port);
        ASSERT_EQ(portField->text(), port);

        QTest::mouseClick(control<QPushButton>("btnServer"), Qt::LeftButton);
        auto boxes = waitForMessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, "'" + str(port) + "' is not a valid integer value.");
        EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
        EXPECT_EQ(caption("btnServer"), "Start Server");
        EXPECT_EQ(statusPanel(0), "");
        EXPECT_TRUE(portField->isEnabled());
        EXPECT_TRUE(control<QComboBox>("cbLocalHost")->isEnabled());
    }
}

TEST_F(MainWindow, PasswordFieldIsMaskedWithPlus) {
    open();
    auto* password = control<QLineEdit>("edPassword");
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(
        password->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, password),
        '+');
}

TEST_F(MainWindow, ShowPasswordAsksForThePasswordFirst) {
    open();
    showPage("TabSheet3");
    auto* password = control<QLineEdit>("edPassword");
    auto* show = control<QCheckBox>("cbShowPassword");

    struct Case {
        const char* what;
        const char* password;
        const char* answer;  // nullptr: the box is cancelled
        bool asked;
        bool shown;
        const char* message;  // empty: none
    };
    const Case cases[] = {
        {"empty password", "", nullptr, false, true, ""},
        {"right answer", "secret", "secret", true, true, ""},
        {"wrong answer", "secret", "wrong", true, false, "Incorrect Password."},
        {"answer in other case", "secret", "Secret", true, false, "Incorrect Password."},
        {"cancelled", "secret", nullptr, true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(show->isChecked());
        password->setText(QString::fromLatin1(c.password));

        InputBoxAnswerer answerer(c.answer ? std::optional(QString::fromLatin1(c.answer))
                                           : std::nullopt);
        show->click();
        EXPECT_EQ(answerer.asked(), c.asked);
        if (c.asked) {
            EXPECT_EQ(str(answerer.title()), "Password...");
            EXPECT_EQ(str(answerer.label()), "Type Password");
            // The box shows what is typed into it.
            if (c.answer) {
                EXPECT_EQ(str(answerer.shownAsTyped()), c.answer);
            }
        }
        EXPECT_THAT(form->findChildren<QInputDialog*>(), IsEmpty());
        QCoreApplication::processEvents();
        std::vector<std::string> messages;
        for (const auto& box : takeMessageBoxes()) messages.push_back(box.text);
        if (*c.message)
            EXPECT_THAT(messages, ElementsAre(c.message));
        else
            EXPECT_THAT(messages, IsEmpty());
        EXPECT_EQ(show->isChecked(), c.shown);
        EXPECT_EQ(password->echoMode(), c.shown ? QLineEdit::Normal : QLineEdit::Password);
        EXPECT_EQ(str(password->text()), c.password);

        if (show->isChecked()) {
            // Hiding it again never asks.
            InputBoxAnswerer hiding(std::nullopt);
            show->click();
            EXPECT_FALSE(hiding.asked());
            EXPECT_EQ(password->echoMode(), QLineEdit::Password);
        }
    }
}

TEST_F(MainWindow, LoadedSettingsShowAndANewDeviceIdCountsForTheNextReading) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    writeSettings("Port=" + std::to_string(port) +
                  "\r\nAuto=1\r\nID=T1\r\nChartTitle=My Chart\r\nMaxTemp=150\r\nDays=0x10\r\n");
    open();
    EXPECT_EQ(control<QSpinBox>("spDays")->value(), 16);
    EXPECT_EQ(control<QSpinBox>("spMaxTemp")->value(), 100);
    EXPECT_EQ(str(control<QLineEdit>("edTitle")->text()), "My Chart");
    EXPECT_EQ(str(form->windowTitle()), "ESP8266/ESP32 My Chart Corvalis");
    auto* id = control<QLineEdit>("edTransmitterID");
    EXPECT_EQ(str(id->text()), "T1");
    ASSERT_TRUE(waitForStatus("  Server Listening on 0.0.0.0:" + std::to_string(port)));

    showPage("TabSheet2");
    type(id, QStringLiteral("Garden"));
    ASSERT_EQ(str(id->text()), "Garden");

    const std::string reading = "&leftaxis=21.5&rightaxis=3950";
    RawReply accepted = get(port, "/?id=Garden" + reading);
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(accepted.body, "\"ESP8266 Corvalis\" received: Garden,  21.5,   3950");
    RawReply refused = get(port, "/?id=T1" + reading);
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body, "");
}

TEST_F(MainWindow, LeavingTheTitleFieldPutsTheTitleInTheCaption) {
    open();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    showPage("TabSheet2");
    auto* title = control<QLineEdit>("edTitle");
    EXPECT_EQ(str(form->windowTitle()), "ESP8266/ESP32 Chart Title Corvalis");

    // Leaving it unchanged counts as well.
    QTest::mouseClick(title, Qt::LeftButton);
    ASSERT_TRUE(title->hasFocus());
    QTest::keyClick(title, Qt::Key_Tab);
    ASSERT_FALSE(title->hasFocus());
    EXPECT_EQ(str(form->windowTitle()), "ESP8266 Chart Title Corvalis");

    QTest::mouseClick(title, Qt::LeftButton);
    type(title, QStringLiteral("Greenhouse"));
    QTest::keyClick(title, Qt::Key_Return);
    ASSERT_TRUE(title->hasFocus());
    EXPECT_EQ(str(form->windowTitle()), "ESP8266 Chart Title Corvalis");
    // Nor does the user turning to another window and back.
    {
        QWidget other;
        other.show();
        other.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
        EXPECT_EQ(str(form->windowTitle()), "ESP8266 Chart Title Corvalis");
    }
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    ASSERT_TRUE(title->hasFocus());
    EXPECT_EQ(str(form->windowTitle()), "ESP8266 Chart Title Corvalis");
    QTest::mouseClick(control<QLineEdit>("edTransmitterID"), Qt::LeftButton);
    ASSERT_FALSE(title->hasFocus());
    EXPECT_EQ(str(form->windowTitle()), "ESP8266 Greenhouse Corvalis");

    // The window then goes with the focus in a changed title: that is no exit.
    QTest::mouseClick(title, Qt::LeftButton);
    QTest::keyClicks(title, QStringLiteral(" 2"));
    ASSERT_TRUE(title->hasFocus());
    form.reset();
}

TEST_F(MainWindow, CloseWritesTheControlsAndTheNextStartShowsThem) {
    // No IP: the address box starts with one of the host's, and that is saved.
    writeSettings("ChartTitle=My Chart\r\nMaxTemp=150\r\n");
    open();
    const QString address = control<QComboBox>("cbLocalHost")->currentText();
    EXPECT_FALSE(address.isEmpty());
    showPage("TabSheet2");
    type(control<QLineEdit>("edTitle"), QStringLiteral("Greenhouse"));
    control<QTimeEdit>("DateTimePicker1")->setTime(QTime(3, 45));

    EXPECT_TRUE(form->close());
    EXPECT_FALSE(form->isVisible());
    EXPECT_THAT(takeMessageBoxes(), IsEmpty());
    const std::string saved = readFile(settingsFile());
    EXPECT_THAT(saved, HasSubstr("\r\nChartTitle=Greenhouse\r\n"));
    EXPECT_THAT(saved, Not(HasSubstr("My Chart")));
    // The field held the clamped value, so that is what is written.
    EXPECT_THAT(saved, HasSubstr("\r\nMaxTemp=100\r\n"));
    EXPECT_THAT(saved, HasSubstr("\r\nIP=" + str(address) + "\r\n"));

    open();
    EXPECT_EQ(str(form->windowTitle()), "ESP8266/ESP32 Greenhouse Corvalis");
    EXPECT_EQ(control<QSpinBox>("spMaxTemp")->value(), 100);
    EXPECT_EQ(control<QComboBox>("cbLocalHost")->currentText(), address);
    // The trim time goes through the locale's time form and back.
    EXPECT_EQ(control<QTimeEdit>("DateTimePicker1")->time(), QTime(3, 45));
    EXPECT_EQ(form->trimTime(), (TimeOfDay{3, 45, 0}));
}

// A settings file of a program that writes the ANSI code page, saved with a
// byte order mark: its texts show as they were meant in the fields, the
// caption and the page; what was not changed is saved byte for byte, and a
// changed text as UTF-8.
TEST_F(MainWindow, TextsInWindows1252ShowAsMeantAndAreSavedAsTheyWereUntilChanged) {
    const std::string prepared = byteOrderMark + "[ESP8266]\r\n" + storedTextLines();
    folder.write("corvalis.ini", prepared);
    // A reading for the page to show.
    folder.write("Data/HCDataFile.txt", "1709622540;21.50;3.95;-67\r\n");
    const auto expectShown = [this] {
        for (const auto& text : storedTexts())
            EXPECT_EQ(str(control<QLineEdit>(text.control)->text()), text.shown) << text.key;
        EXPECT_EQ(str(form->windowTitle()),
                  "ESP8266/ESP32 " + storedTexts()[0].shown + " Corvalis");
        EXPECT_THAT(readFile(inFolder("HighChart.htm")), HasSubstr(pageTitle));
    };
    open();
    expectShown();
    EXPECT_TRUE(form->close());
    EXPECT_THAT(takeMessageBoxes(), IsEmpty());
    EXPECT_TRUE(readFile(settingsFile()).starts_with(prepared)) << readFile(settingsFile());

    open();
    expectShown();
    showPage("TabSheet3");
    // Typed as a keyboard with the letter on a key of its own sends it.
    auto* username = control<QLineEdit>("edUsername");
    type(username, QStringLiteral("J"));
    QTest::sendKeyEvent(QTest::Click, username, Qt::Key_Udiaeresis, QStringLiteral("\u00fc"),
                        Qt::NoModifier);
    QTest::keyClicks(username, QStringLiteral("rgen K."));
    EXPECT_TRUE(form->close());
    const std::string saved = readFile(settingsFile());
    EXPECT_THAT(saved, HasSubstr("\r\nUsername=J\u00fcrgen K.\r\n"));
    EXPECT_THAT(saved, HasSubstr("\r\nChartTitle=" + storedTexts()[0].stored + "\r\n"));
    EXPECT_TRUE(saved.starts_with(byteOrderMark + "[ESP8266]\r\n")) << saved;

    open();
    EXPECT_EQ(str(control<QLineEdit>("edUsername")->text()), "J\u00fcrgen K.");
}

TEST_F(MainWindow, CloseIsRefusedWhileTheSettingsFileCannotBeWritten) {
    // Root may write anywhere, but no one can replace a folder with a file.
    std::filesystem::create_directory(settingsFile());
    open();
    // Start-up says it cannot read the settings and goes on with defaults.
    auto atStart = takeMessageBoxes();
    ASSERT_EQ(atStart.size(), 1u);
    EXPECT_THAT(atStart[0].text,
                HasSubstr(settingsFile() + ": it is not a regular file (a folder)"));

    EXPECT_FALSE(form->close());
    EXPECT_TRUE(form->isVisible());
    auto boxes = takeMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_THAT(boxes[0].text, HasSubstr(settingsFile()));
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);

    // Once it can be written the next close goes ahead.
    std::filesystem::remove(settingsFile());
    EXPECT_TRUE(form->close());
    EXPECT_FALSE(form->isVisible());
    EXPECT_THAT(readFile(settingsFile()), HasSubstr("[ESP8266]\r\n"));
}

// The trim time is written in the user's long time form and must read back
// as the same time of day, whatever that form looks like.
TEST(LongTimeFormat, TimeOfDayReadsBackAsWritten) {
    const char* locales[] = {"C", "en_US", "sq_AL", "ko_KR", "zh_CN", "zh_TW", "fr_CA", "fi_FI"};
    const TimeOfDay times[] = {{3, 45, 0}, {15, 7, 9}, {0, 0, 0}, {23, 59, 59}};
    for (const char* name : locales) {
        const TimeFormat format = longTimeFormat(QLocale(QString::fromLatin1(name)));
        for (const auto& time : times) {
            const std::string text = format.format(time);
            SCOPED_TRACE(std::string(name) + " '" + text + "'");
            auto back = format.parse(text);
            EXPECT_EQ(back ? timeText(*back) : "nothing", timeText(time));
        }
    }
}

}  // namespace
}  // namespace corvalis::test
