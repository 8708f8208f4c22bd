#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFrame>
#include <QImage>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTime>
#include <QTimeEdit>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/QtLocale.h"
#include "app/TForm1.h"
#include "app/WindowFixture.h"
#include "chart/ChartBuilder.h"
#include "chart/ChartPage.h"
#include "core/Clock.h"
#include "support/RawClient.h"
#include "support/TempFolder.h"

namespace corvalis::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The browser engine loads pages in its own processes: that gets more time
// than a change of the window's own.
constexpr int pageWaitMs = 20000;

bool exists(const std::string& path) {
    return std::filesystem::exists(path);
}

// A log line as the program writes it, without its line end.
std::string logLine(std::int64_t stamp, const char* rest) {
    return std::to_string(stamp) + ";" + rest;
}

// What a question box looked like while it was up.
struct Question {
    bool asked = false;
    std::string text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QPoint pos;
    QPoint windowCentre;  // where its top-left corner belongs
};

// Answers the next message box that the window opens modally, from inside
// the box's own event loop, after noting how it looked.
class QuestionAnswerer {
public:
    QuestionAnswerer(const QWidget* window, std::function<void(QMessageBox*)> answer)
        : window_(window), answer_(std::move(answer)) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { answerIfOpen(); });
        timer_.start();
    }

    [[nodiscard]] const Question& question() const { return question_; }

private:
    void answerIfOpen() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        timer_.stop();
        const QRect frame = window_->frameGeometry();
        question_.asked = true;
        question_.text = str(box->text());
        question_.icon = box->icon();
        question_.buttons = box->standardButtons();
        question_.pos = box->pos();
        question_.windowCentre = frame.topLeft() + QPoint(frame.width() / 2, frame.height() / 2);
        answer_(box);
    }

    const QWidget* window_;
    std::function<void(QMessageBox*)> answer_;
    QTimer timer_;
    Question question_;
};

class ChartView : public WindowFixture {
protected:
    static bool waitFor(const std::function<bool()>& condition) {
        return WindowFixture::waitFor(condition, pageWaitMs);
    }

    // Switches pages as the user does, by clicking the page's tab.
    void clickTab(const char* page) const {
        auto* pages = control<QTabWidget>("PageControl1");
        const int index = pages->indexOf(control<QWidget>(page));
        ASSERT_GE(index, 0) << page;
        QTabBar* tabs = pages->tabBar();
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(index).center());
        ASSERT_EQ(pages->currentIndex(), index) << page;
    }
};

TEST_F(ChartView, EachReadingOverTheNetworkIsLoggedAndTheViewShowsTheNewChart) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    folder.write("corvalis.ini", "[ESP8266]\r\nPort=" + std::to_string(port) +
                                     "\r\nAuto=1\r\nID=T1\r\nUseThisIP=1\r\nIP=127.0.0.1\r\n"
                                     "ChartTitle=Greenhouse\r\n");
    open();
    auto* view = control<QWebEngineView>("WebBrowser1");
    // Without a log there is no chart yet, and nothing to show.
    EXPECT_FALSE(exists(inFolder("HighChart.htm")));
    EXPECT_TRUE(view->url().isEmpty());
    QSignalSpy loads(view, &QWebEngineView::loadFinished);

    const std::string log = inFolder("Data/HCDataFile.txt");
    const QUrl page = QUrl::fromLocalFile(QString::fromStdString(inFolder("HighChart.htm")));
    const std::string point = str(QLocale::system().decimalPoint());
    struct Reading {
        const char* query;  // what the transmitter sends
        const char* rssi;
        std::string fields;  // as logged, after the time stamp
    };
    const Reading readings[] = {
        {"leftaxis=21.5&rightaxis=3950&rssi=-67", "-67", "21.5;3" + point + "95;-67"},
        {"leftaxis=22.25&rightaxis=3800&rssi=-70", "-70", "22.25;3" + point + "80;-70"},
    };
    std::string logged;
    for (const auto& reading : readings) {
        SCOPED_TRACE(reading.query);
        const qsizetype loadsBefore = loads.size();
        const std::int64_t before = localWallClockNow();
        RawReply reply = get(port, std::string("/?id=T1&") + reading.query + "&interval=5");
        const std::int64_t after = localWallClockNow();
        ASSERT_EQ(reply.status, 200);

        // One more line, stamped while the request was under way.
        ASSERT_TRUE(waitFor([&] { return readFile(log).size() > logged.size(); }));
        const std::string now = readFile(log);
        ASSERT_EQ(now.substr(0, logged.size()), logged);
        const std::string added = now.substr(logged.size());
        const auto separator = added.find(';');
        ASSERT_NE(separator, std::string::npos) << added;
        const std::int64_t stamp = std::stoll(added.substr(0, separator));
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
        EXPECT_EQ(added, logLine(stamp, reading.fields.c_str()) + "\r\n");
        logged = now;

        EXPECT_TRUE(exists(inFolder("HighChart.htm")));
        ASSERT_TRUE(waitFor([&] { return view->url() == page; })) << str(view->url().toString());
        const bool first = &reading == &readings[0];
        // The first page is loaded; the next one, which only gained a point,
        // is brought into the page shown without a load.
        if (first) {
            ASSERT_TRUE(waitFor([&] { return loads.size() > loadsBefore; }));
            EXPECT_TRUE(loads.last().at(0).toBool());
        }
        EXPECT_EQ(str(view->title()), "Greenhouse");
        // The chart is drawn, with the scripts from the program folder, and
        // shows this reading's signal strength.
        auto drawn = [&] {
            return str(runScript(view, QStringLiteral(
                                           "(function() {"
                                           "  var svg = document.querySelector('#container svg');"
                                           "  return svg ? svg.textContent : 'no chart';"
                                           "})()"))
                           .toString());
        };
        const std::string shown = std::string("RSSI: ") + reading.rssi + "dB";
        EXPECT_TRUE(waitFor([&] { return drawn().find(shown) != std::string::npos; })) << drawn();
        if (!first) {
            EXPECT_EQ(loads.size(), loadsBefore) << "the page was loaded again";
        }
    }
    EXPECT_THAT(takeMessageBoxes(), IsEmpty());
}

// The view loads no page that nobody can see; the newest page shows as soon
// as the chart does.
TEST_F(ChartView, PagesBuiltUnseenLoadOnceTheChartShowsAgain) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    folder.write("corvalis.ini", "[ESP8266]\r\nPort=" + std::to_string(port) +
                                     "\r\nAuto=1\r\nID=T1\r\nUseThisIP=1\r\nIP=127.0.0.1\r\n");
    folder.write("Data/HCDataFile.txt", logLine(localWallClockNow() - 60, "20.0;3.70;-60\r\n"));
    open();
    auto* view = control<QWebEngineView>("WebBrowser1");
    QSignalSpy started(view, &QWebEngineView::loadStarted);
    QSignalSpy finished(view, &QWebEngineView::loadFinished);
    auto send = [&](const char* rssi) {
        RawReply reply = get(
            port, std::string("/?id=T1&leftaxis=21.5&rightaxis=3950&rssi=") + rssi + "&interval=5");
        ASSERT_EQ(reply.status, 200);
    };
    auto drawnRssi = [&] {
        return str(
            runScript(view, QStringLiteral("(function() {"
                                           "  var svg = document.querySelector('#container svg');"
                                           "  return svg ? svg.textContent : '';"
                                           "})()"))
                .toString());
    };
    // The view settles: a load asked for may start a moment after the one
    // before it has ended.
    auto settled = [&] {
        return waitFor([&] {
            const qsizetype seen = started.size();
            QTest::qWait(300);
            return started.size() == seen && finished.size() == seen;
        });
    };
    ASSERT_NO_FATAL_FAILURE(send("-61"));
    ASSERT_TRUE(waitFor([&] { return drawnRssi().find("RSSI: -61dB") != std::string::npos; }));

    struct Case {
        const char* what;
        std::function<void()> hide;
        std::function<void()> show;
        const char* rssi;
    };
    const Case cases[] = {
        {"another page", [&] { clickTab("TabSheet2"); }, [&] { clickTab("TabSheet4"); }, "-62"},
        {"minimised", [&] { form->showMinimized(); }, [&] { form->showNormal(); }, "-63"},
        {"hidden", [&] { form->hide(); }, [&] { form->show(); }, "-64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(settled());
        c.hide();
        const qsizetype before = started.size();
        ASSERT_NO_FATAL_FAILURE(send(c.rssi));
        ASSERT_NO_FATAL_FAILURE(send(c.rssi));
        QTest::qWait(300);
        EXPECT_EQ(started.size(), before) << "a page loaded that nobody could see";
        c.show();
        ASSERT_TRUE(waitFor([&] { return started.size() == before + 1; }));
        ASSERT_TRUE(waitFor([&] {
            return drawnRssi().find(std::string("RSSI: ") + c.rssi + "dB") != std::string::npos;
        }));
        // A second load would start only once the first has ended.
        ASSERT_TRUE(settled());
        EXPECT_EQ(started.size(), before + 1) << "two readings unseen, one load";
    }
}

// Everything the chart holds that the user can see: every series' data as
// given, its points as drawn and whether they are drawn in groups and how
// long, its line, the axes' ranges, the subtitle and the signal strength's
// label.
const QString chartState = QStringLiteral(R"((function () {
  var chart = window.$ && $('#container').highcharts();
  if (!chart) return 'no chart';
  var rssi = '';
  $('#container text').each(function () {
    if ($(this).text().indexOf('RSSI: ') === 0) rssi = $(this).text();
  });
  return JSON.stringify({
    series: $.map(chart.series, function (s) {
      return [{ name: s.name, x: s.xData, y: s.yData,
                points: $.map(s.points || [], function (p) { return [[p.x, p.y]]; }),
                grouped: s.hasGroupedData === true,
                groups: s.currentDataGrouping ? s.currentDataGrouping.totalRange : 0,
                line: s.graph ? s.graph.attr('d') : '' }];
    }),
    axes: $.map(chart.axes, function (a) { var e = a.getExtremes(); return [[e.min, e.max]]; }),
    subtitle: chart.subtitle && chart.subtitle.textStr,
    rssi: rssi
  });
})())");

// Readings one after another change the chart shown in the window in place,
// and it then shows exactly what a fresh load of the newest page shows, also
// where the window's start leaves points behind; a template of the user's own
// without the page's hook is loaded every time.
TEST_F(ChartView, AChartBroughtUpToDateInPlaceShowsWhatAFreshLoadOfItsPageShows) {
    struct Case {
        const char* what;
        int days;
        bool ownTemplate;
        int readings;
        std::int64_t apart;  // seconds between the log's lines
        bool grouped;        // whether the chart draws its points in groups
    };
    const Case cases[] = {
        {"Days 1000", 1000, false, 50, 600, false},
        {"Days 1", 1, false, 50, 600, false},
        {"Days 1000, points a minute apart, drawn in groups", 1000, false, 30, 60, true},
        {"own template without the hook, Days 1", 1, true, 4, 600, false},
    };
    // Readings come seven minutes apart on the window's clock, so that at
    // Days 1 the window's start passes lines of the log.
    std::int64_t& now = fixClock(localWallClockNow());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        form.reset();
        const std::uint16_t port = freePort();
        ASSERT_NE(port, 0);
        folder.write("corvalis.ini", "[ESP8266]\r\nPort=" + std::to_string(port) +
                                         "\r\nAuto=1\r\nID=T1\r\nUseThisIP=1\r\nIP=127.0.0.1\r\n"
                                         "Days=" +
                                         std::to_string(c.days) + "\r\n");
        // Two and a half days of lines, so that the days shown stay the
        // same; every fifth has no temperature, so that the two series lose
        // different numbers of points.
        std::string log;
        for (std::int64_t stamp = now - 216000, line = 0; stamp < now; stamp += c.apart, ++line)
            log += logLine(stamp, line % 5 == 0 ? "nan;3.70;-60\r\n" : "20.5;3.71;-60\r\n");
        folder.write("Data/HCDataFile.txt", log);
        std::filesystem::remove(inFolder("HighChart-template.htm"));
        if (c.ownTemplate) {
            std::string mine(builtInTemplate());
            for (auto at = mine.find("corvalisUpdate"); at != std::string::npos;
                 at = mine.find("corvalisUpdate"))
                mine.replace(at, 14, "ownUpdate");
            folder.write("HighChart-template.htm", mine);
        }
        open();
        auto* view = control<QWebEngineView>("WebBrowser1");
        QSignalSpy loads(view, &QWebEngineView::loadFinished);
        // A reading that comes while the first load runs has its page loaded.
        ASSERT_TRUE(waitFor([&] {
            return !view->page()->isLoading() &&
                   runScript(view, chartState).toString() != "no chart";
        }));
        const qsizetype loadsBefore = loads.size();

        for (int k = 0; k < c.readings; ++k) {
            now += 420;
            const std::string rssi = std::to_string(-40 - k);
            const std::string volts = std::to_string(3000 + 10 * k);
            RawReply reply =
                get(port, "/?id=T1&leftaxis=" + std::to_string(15 + k % 9) +
                              ".25&rightaxis=" + volts + "&rssi=" + rssi + "&interval=7");
            ASSERT_EQ(reply.status, 200);
            ASSERT_TRUE(waitFor([&] {
                return runScript(view, chartState)
                    .toString()
                    .contains(QString::fromStdString("\"rssi\":\"RSSI: " + rssi + "dB\""));
            })) << k;
            if (c.ownTemplate) {
                ASSERT_TRUE(waitFor([&] { return loads.size() > loadsBefore + k; }));
            }
        }
        if (c.ownTemplate) {
            EXPECT_EQ(loads.size(), loadsBefore + c.readings);
        } else {
            EXPECT_EQ(loads.size(), loadsBefore) << "the page was loaded again";
        }

        QWebEngineView fresh;
        fresh.resize(view->size());
        fresh.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&fresh));
        QSignalSpy freshLoads(&fresh, &QWebEngineView::loadFinished);
        fresh.load(QUrl::fromLocalFile(QString::fromStdString(inFolder("HighChart.htm"))));
        ASSERT_TRUE(waitFor([&] { return !freshLoads.isEmpty(); }));
        const std::string loaded = str(runScript(&fresh, chartState).toString());
        const std::string inPlace = str(runScript(view, chartState).toString());
        ASSERT_THAT(loaded, HasSubstr("\"series\":[{\"name\":\"Volts\""));
        EXPECT_EQ(loaded.find("\"grouped\":true") != std::string::npos, c.grouped);
        EXPECT_EQ(inPlace, loaded);
    }
    EXPECT_THAT(takeMessageBoxes(), IsEmpty());
}

TEST_F(ChartView, CopyPutsOnlyAPictureOfThePanelAtItsCurrentSizeOnTheClipboard) {
    open();
    auto* panel = control<QFrame>("Panel5");
    auto* button = control<QPushButton>("btnCopy");
    auto* menuCopy = control<QAction>("Copy1");
    EXPECT_EQ(str(menuCopy->text()), "Copy");
    ASSERT_TRUE(button->isEnabled());
    QClipboard* clipboard = QApplication::clipboard();
    ASSERT_NE(clipboard, nullptr);

    struct Case {
        const char* how;
        QSize window;
    };
    const Case cases[] = {
        {"button", {900, 550}}, {"button", {1100, 700}}, {"menu", {1000, 620}},
        {"menu", {950, 600}},   {"button", {901, 551}},
    };
    QSize lastPicture;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.how) + " " + std::to_string(c.window.width()) + "x" +
                     std::to_string(c.window.height()));
        form->resize(c.window);
        ASSERT_TRUE(waitFor([&] { return form->size() == c.window; }));
        ASSERT_NE(panel->size(), lastPicture) << "the panel should have a new size";
        clipboard->setText(QStringLiteral("what was there before"));

        if (std::string(c.how) == "button")
            QTest::mouseClick(button, Qt::LeftButton);
        else
            menuCopy->trigger();

        const QMimeData* held = clipboard->mimeData();
        ASSERT_NE(held, nullptr);
        EXPECT_TRUE(held->hasImage());
        EXPECT_FALSE(held->hasText()) << str(clipboard->text());
        const QImage picture = clipboard->image();
        ASSERT_FALSE(picture.isNull());
        EXPECT_EQ(picture.deviceIndependentSize().toSize(), panel->size());
        lastPicture = panel->size();
    }
    EXPECT_THAT(takeMessageBoxes(), IsEmpty());
}

TEST_F(ChartView, LeavingAndReturningToTheChartPageSwitchesCopyAndRebuildsTheChart) {
    // A log with a reading, so that there is a chart to build.
    folder.write("Data/HCDataFile.txt", logLine(localWallClockNow() - 60, "21.50;3.70;-67\r\n"));
    open();
    auto* button = control<QPushButton>("btnCopy");
    auto* title = control<QLineEdit>("edTitle");
    const std::string chart = inFolder("HighChart.htm");
    ASSERT_THAT(readFile(chart), HasSubstr("<title>Chart Title</title>"));
    ASSERT_TRUE(button->isEnabled());

    struct Case {
        const char* page;
        const char* title;  // typed before the switch
        bool copyEnabled;
    };
    const Case cases[] = {
        {"TabSheet2", "Greenhouse", false}, {"TabSheet3", "Cellar", false},
        {"TabSheet4", "Garden", true},      {"TabSheet3", "Attic", false},
        {"TabSheet4", "Porch", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        title->setText(QString::fromLatin1(c.title));
        ASSERT_NO_FATAL_FAILURE(clickTab(c.page));
        EXPECT_EQ(button->isEnabled(), c.copyEnabled);
        const std::string built = readFile(chart);
        EXPECT_THAT(built, HasSubstr(std::string("<title>") + c.title + "</title>"));
        EXPECT_THAT(built, HasSubstr(std::string("text: '") + c.title + "'"));
    }
    EXPECT_THAT(takeMessageBoxes(), IsEmpty());
}

TEST_F(ChartView, NewTemplateWritesTheBuiltInTemplateWithoutAskingWhenThereIsNone) {
    open();
    ASSERT_NO_FATAL_FAILURE(clickTab("TabSheet2"));
    const std::string target = inFolder("HighChart-template.htm");
    ASSERT_FALSE(exists(target));

    QuestionAnswerer answerer(form.get(), [](QMessageBox* box) { box->reject(); });
    QTest::mouseClick(control<QPushButton>("btnTemplate"), Qt::LeftButton);
    EXPECT_FALSE(answerer.question().asked);
    EXPECT_EQ(readFile(target), std::string(builtInTemplate()));
    EXPECT_THAT(takeMessageBoxes(), IsEmpty());
}

TEST_F(ChartView, NewTemplateAsksAtTheWindowCentreBeforeReplacingTheUsersTemplate) {
    open();
    ASSERT_NO_FATAL_FAILURE(clickTab("TabSheet2"));
    const std::string target = inFolder("HighChart-template.htm");
    const std::string mine = "<html><body>%%TITLE%% mine</body></html>\r\n";

    // A box without the button asked for is closed all the same, so that the
    // test goes on to say what was wrong with it.
    auto pressButton = [](QMessageBox::StandardButton which) {
        return [which](QMessageBox* box) {
            if (QAbstractButton* button = box->button(which))
                button->click();
            else
                box->reject();
        };
    };
    struct Case {
        const char* what;
        QPoint window;  // the window's outer top-left corner
        // Odd and even outer sizes, as the halves are rounded toward zero.
        QSize size;
        std::function<void(QMessageBox*)> answer;
        bool replaced;
    };
    const auto close = [](QMessageBox* box) { box->close(); };
    const auto escape = [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); };
    const Case cases[] = {
        {"Cancel", {60, 40}, {900, 550}, pressButton(QMessageBox::Cancel), false},
        {"closed without a button", {0, 0}, {951, 601}, close, false},
        {"Escape", {131, 77}, {1000, 701}, escape, false},
        {"Yes", {25, 203}, {1001, 650}, pressButton(QMessageBox::Yes), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        folder.write("HighChart-template.htm", mine);
        // Without a window manager the platform nudges a window that lies
        // partly off its small screen on every resize, and reports the move
        // only later; a window whose corner is on the screen stays put.
        form->move(c.window);
        form->resize(c.size);
        ASSERT_TRUE(waitFor([&] { return form->pos() == c.window && form->size() == c.size; }))
            << form->pos().x() << "," << form->pos().y();

        QuestionAnswerer answerer(form.get(), c.answer);
        QTest::mouseClick(control<QPushButton>("btnTemplate"), Qt::LeftButton);
        const Question& asked = answerer.question();
        ASSERT_TRUE(asked.asked);
        EXPECT_EQ(asked.text,
                  "A 'HighChart-template.htm' file already exists in the \\Web folder.\r\n"
                  "Do you want to overwrite it?");
        EXPECT_EQ(asked.icon, QMessageBox::Question);
        EXPECT_EQ(asked.buttons, QMessageBox::Yes | QMessageBox::Cancel);
        EXPECT_EQ(asked.pos, asked.windowCentre);
        EXPECT_EQ(readFile(target), c.replaced ? std::string(builtInTemplate()) : mine);
        EXPECT_THAT(takeMessageBoxes(), IsEmpty());
    }
}

TEST_F(ChartView, DailyTimerTrimsTheLogOnlyWhenTickedAndInTheTrimMinute) {
    const std::string log = inFolder("Data/HCDataFile.txt");
    const std::string trimBackup = inFolder("Data/HCDataFile.txtBAK");
    const TimeFormat longTime = longTimeFormat(QLocale::system());

    struct Case {
        const char* what;
        const char* trimData;  // as saved
        int trimMinutesAhead;  // the saved trim time, from now
        bool tickInWindow;     // the user ticks "Keep data for" after start-up
        bool movePicker;       // the user picks another trim time after start-up
        bool trimmed;
    };
    const Case cases[] = {
        {"ticked, trim minute", "1", 0, false, false, true},
        {"not ticked", "0", 0, false, false, false},
        {"ticked in the window after start-up", "0", 0, true, false, true},
        // The trim time is taken once, at start-up.
        {"trim time picked after start-up", "1", 0, false, true, true},
        {"same minute of another hour", "1", 60, false, false, false},
        {"the minute before", "1", -1, false, false, false},
    };
    // The window's clock stands still, so the minute never turns under a case.
    const std::int64_t now = localWallClockNow();
    clock = [now] { return now; };
    const TimeOfDay started = timeOfDayAt(now);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        form.reset();
        std::filesystem::remove(trimBackup);
        const TimeOfDay trimAt = timeOfDayAt(now + c.trimMinutesAhead * 60);
        folder.write("corvalis.ini", std::string("[ESP8266]\r\nTrimData=") + c.trimData +
                                         "\r\nTrimDays=7\r\n[DataFile]\r\nTrimTime=" +
                                         longTime.format(trimAt) + "\r\n");
        const std::string old = logLine(now - 30 * 86400, "18.25;3.70;-70\r\n");
        const std::string recent = logLine(now - 3600, "21.50;3.80;-67\r\n");
        folder.write("Data/HCDataFile.txt", old + recent);
        open();
        ASSERT_EQ(form->trimTime().hour, trimAt.hour);
        ASSERT_EQ(form->trimTime().minute, trimAt.minute);
        if (c.tickInWindow) control<QCheckBox>("cbTrimData")->click();
        if (c.movePicker) {
            auto* picker = control<QTimeEdit>("DateTimePicker1");
            picker->setTime(QTime(started.hour, started.minute).addSecs(2 * 3600));
            ASSERT_NE(picker->time().hour(), trimAt.hour);
        }

        form->tmrDailyTimerTimer();

        if (c.trimmed) {
            EXPECT_EQ(readFile(log), recent);
            EXPECT_EQ(readFile(trimBackup), old + recent);
        } else {
            EXPECT_EQ(readFile(log), old + recent);
            EXPECT_FALSE(exists(trimBackup));
        }
        EXPECT_THAT(takeMessageBoxes(), IsEmpty());
    }
}

TEST_F(ChartView, StartUpWritesMissingScriptFilesAndLeavesExistingOnesAlone) {
    struct Script {
        const char* path;
        const char* library;  // named in the published file's banner
    };
    const Script scripts[] = {{"js/highstock.js", "Highstock"}, {"js/jquery.min.js", "jQuery"}};
    struct Case {
        const char* what;
        const char* altered;  // the script the user changed, or nullptr
    };
    const Case cases[] = {
        {"none there", nullptr},
        {"highstock altered", "js/highstock.js"},
        {"jquery altered", "js/jquery.min.js"},
    };
    const std::string mine = "// mine";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder programFolder;
        if (c.altered) programFolder.write(c.altered, mine);
        TForm1 window(programFolder.path() + "/corvalis");
        for (const auto& script : scripts) {
            SCOPED_TRACE(script.path);
            const std::string written = readFile(programFolder.path() + "/" + script.path);
            if (c.altered && std::string(c.altered) == script.path) {
                EXPECT_EQ(written, mine);
            } else {
                EXPECT_THAT(written.substr(0, 200), HasSubstr(script.library));
                EXPECT_GT(written.size(), 10000u);
            }
        }
        EXPECT_THAT(window.findChildren<QMessageBox*>(), IsEmpty());
    }
}

}  // namespace
}  // namespace corvalis::test
