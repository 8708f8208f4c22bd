/*
 * Runs the program's main window with its HTTP server on a local port and checks how several
 * transmitters show up in it: the chooser, the top bar, the chart view, the Devices page and the
 * settings file. A test writes corvalis.ini first and opens the window after that, because the
 * port and the device list come from that file. Readings go in as plain GET requests, and the
 * window follows them in its own time, so the tests poll for the label, cell or chart they expect.
 * Where nothing should change they wait a short fixed time and look again. Message boxes are
 * collected by the fixture, and most tests end by checking that none is left over.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QUrl>
#include <QWebEngineView>
#include <filesystem>
#include <string>
#include <vector>

#include "app/TrayIcon.h"
#include "app/WindowFixture.h"
#include "support/RawClient.h"
#include "support/TempFolder.h"

namespace corvalis::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::vector<std::string> tabCaptions(const QTabWidget* pages) {
    std::vector<std::string> captions;
    for (int i = 0; i < pages->count(); ++i) captions.push_back(str(pages->tabText(i)));
    return captions;
}

std::vector<std::string> comboItems(const QComboBox* combo) {
    std::vector<std::string> items;
    for (int i = 0; i < combo->count(); ++i) items.push_back(str(combo->itemText(i)));
    return items;
}

bool exists(const std::string& path) {
    return std::filesystem::exists(path);
}

// A cell without an item and a cell with empty text both give "", so a test that expects ""
// accepts either. A row or column outside the table gives "" as well, as Qt returns no item for
// it.
std::string cell(const QTableWidget* table, int row, int column) {
    const QTableWidgetItem* item = table->item(row, column);
    return item ? str(item->text()) : std::string();
}

// The window of a program with two transmitters beyond the first, its
// server listening on a port of its own.
class DevicesWindow : public WindowFixture {
protected:
    // The freezer has a high level of its own and the greenhouse has none, so the two cover both
    // an own level and a shared one. The text starts with its section header because settings()
    // appends it straight after the [ESP8266] keys.
    static constexpr const char* extras =
        "[Extras]\r\nDevices=freezer,greenhouse\r\nfreezer.ID=FZ1\r\nfreezer.ChartTitle=Freezer\r\n"
        "freezer.HighTemp=-12\r\ngreenhouse.ID=GH\r\ngreenhouse.ChartTitle=Greenhouse\r\n";

    // The base fixture is set up first. A fatal failure here, such as no free port, makes
    // GoogleTest skip the test body, so no test runs with port 0.
    void SetUp() override {
        WindowFixture::SetUp();
        port = freePort();
        ASSERT_NE(port, 0);
    }

    // Builds the whole settings text around the port of this test. It ends with a complete line,
    // so that `more` can open a section of its own; with "" the file has no [Extras] section at
    // all. EditsWriteTheDeviceKeysAndLeaveTheRestAsItWas compares the file byte for byte, so a
    // change to this text has to be made in its expected result too.
    [[nodiscard]] std::string settings(const std::string& more = extras) const {
        return "[ESP8266]\r\nPort=" + std::to_string(port) +
               "\r\nAuto=1\r\nID=T1\r\nUseThisIP=1\r\nIP=127.0.0.1\r\nChartTitle=Garage\r\n"
               "HighTemp=30\r\n" +
               more;
    }

    void openWith(const std::string& more = extras) {
        folder.write("corvalis.ini", settings(more));
        open();
    }

    // Sends one reading as a transmitter would. The reply says nothing about whether the window
    // has caught up, so callers wait for what they want to see. An ID that no device has also gets
    // status 200, which the test of the heard IDs relies on. The fixed interval is what later
    // shows as "Interval: 5 minutes".
    void read(const std::string& id, const std::string& values) const {
        const RawReply reply = get(port, "/?id=" + id + "&" + values + "&interval=5");
        EXPECT_EQ(reply.status, 200) << id;
    }

    [[nodiscard]] std::string label(const char* name) const {
        return str(control<QLabel>(name)->text());
    }

    [[nodiscard]] QUrl pageUrl(const char* page) const {
        return QUrl::fromLocalFile(QString::fromStdString(inFolder(page)));
    }

    // QComboBox emits activated() only when the user picks an entry, not when setCurrentIndex() is
    // called, so the signal is sent by hand to make this count as a user's choice.
    void choose(int index) const {
        auto* chooser = control<QComboBox>("cbDevice");
        chooser->setCurrentIndex(index);
        emit chooser->activated(index);
    }

    // The temperatures the chart shown in the view holds.
    [[nodiscard]] std::string temperatures() const {
        // The script answers 'no chart' while jQuery or the chart is not there yet, so it can be
        // polled during a page load. Otherwise it gives the data of the series named Temperature
        // as JSON without spaces, for example "[-18,-19.5]", which the tests compare as text.
        return str(
            runScript(control<QWebEngineView>("WebBrowser1"),
                      QStringLiteral("(function () {"
                                     "  var chart = window.$ && $('#container').highcharts();"
                                     "  if (!chart) return 'no chart';"
                                     "  var shown = $.grep(chart.series, function (s) {"
                                     "    return s.name === 'Temperature'; })[0];"
                                     "  return JSON.stringify(shown.yData);"
                                     "})()"))
                .toString());
    }

    std::uint16_t port = 0;
};

// With [Extras] Devices absent the window is the one designed: no chooser,
// no Devices page. A list of bad entries only has the page, to say why,
// and still no chooser.
TEST_F(DevicesWindow, ChooserAndPageShowOnlyWithDevices) {
    // The field `extras` is the text appended to the settings of one case; the last case fills it
    // from the fixture's constant of the same name.
    struct Case {
        const char* what;
        std::string extras;
        std::vector<std::string> tabs;
        bool chooser;
    };
    // The bad entry is a freezer listed without any key of its own, not even an ID. It brings up
    // the Devices page but leaves the chooser hidden, whereas an empty list counts as no list.
    const Case cases[] = {
        {"none", "", {"Chart", "Settings", "Notifications", "Extras"}, false},
        {"an empty list",
         "[Extras]\r\nDevices=\r\n",
         {"Chart", "Settings", "Notifications", "Extras"},
         false},
        {"only bad ones",
         "[Extras]\r\nDevices=freezer\r\n",
         {"Chart", "Settings", "Notifications", "Devices", "Extras"},
         false},
        {"two", extras, {"Chart", "Settings", "Notifications", "Devices", "Extras"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        openWith(c.extras);
        EXPECT_EQ(tabCaptions(control<QTabWidget>("PageControl1")), c.tabs);
        EXPECT_EQ(control<QComboBox>("cbDevice")->isVisible(), c.chooser);
        EXPECT_EQ(control<QLabel>("lblDevice")->isVisible(), c.chooser);
        // The page must not exist at all without devices, rather than be hidden. Five captions
        // mean that the Devices tab is among those expected, four that it is not.
        EXPECT_EQ(form->findChild<QWidget*>(QStringLiteral("TabSheet6")) != nullptr,
                  c.tabs.size() == 5);
        (void)takeMessageBoxes();
        // The window goes before the next case writes its settings, as the next one is opened on
        // the same port.
        form.reset();
    }
}

// Each transmitter chosen shows its own latest values in the top bar, its
// page in the view (brought up to date in place by its own readings, left
// alone by the others') and its address; back on the first one the window
// shows what it showed before.
TEST_F(DevicesWindow, ChooserShowsEachTransmittersValuesPageAndAddress) {
    openWith();
    auto* chooser = control<QComboBox>("cbDevice");
    EXPECT_THAT(comboItems(chooser), ElementsAre("Garage", "Freezer", "Greenhouse"));
    EXPECT_EQ(chooser->currentIndex(), 0);
    EXPECT_EQ(control<QLabel>("lblDevice")->buddy(), chooser);
    EXPECT_EQ(str(control<QLabel>("lblDevice")->text()), "&Device:");
    auto* view = control<QWebEngineView>("WebBrowser1");
    auto* gauge = control<QProgressBar>("Gauge1");

    // A chart draws from a log's second line on.
    read("T1", "leftaxis=20&rightaxis=3960&rssi=-66");
    // The second reading is needed for a chart with a point in it. The first value, 20, is not
    // among the points expected at the end, which are 21.5 and 23.
    read("T1", "leftaxis=21.5&rightaxis=3950&rssi=-67");
    ASSERT_TRUE(waitFor([&] { return label("Label3") == "Temperature: 21.5c"; }));
    read("FZ1", "leftaxis=-17&rightaxis=3710&rssi=-79");
    read("FZ1", "leftaxis=-18&rightaxis=3700&rssi=-80");
    ASSERT_TRUE(waitFor([&] { return exists(inFolder("HighChart_freezer.htm")); }));
    // Another transmitter's reading leaves the top bar and the view alone.
    QTest::qWait(300);
    EXPECT_EQ(label("Label3"), "Temperature: 21.5c");
    EXPECT_EQ(label("Label1"), "-67 dBm");
    EXPECT_EQ(gauge->value(), -67);
    ASSERT_TRUE(waitFor([&] { return view->url() == pageUrl("HighChart.htm"); }));

    auto* copyAddress = control<QAction>("mnuCopyAddress");
    // Announces the Edit menu as opening it would, then triggers the action. The clipboard is
    // emptied in between, so that an address left from an earlier call cannot pass for a new copy.
    auto copiedAddress = [&] {
        emit control<QMenu>("Edit1")->aboutToShow();
        QApplication::clipboard()->clear();
        copyAddress->trigger();
        return str(QApplication::clipboard()->text());
    };
    const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/";
    // The address may still be empty just after the window opens, and comparing before it is known
    // would fail for the wrong reason.
    ASSERT_TRUE(waitFor([&] { return !form->chartAddress().isEmpty(); }));
    EXPECT_EQ(copiedAddress(), address + "HighChart.htm");

    choose(1);
    EXPECT_EQ(label("Label3"), "Temperature: -18c");
    // The volts are checked in two pieces because the sign between them depends on the locale:
    // 3700 millivolts may read 3.70v or 3,70v.
    EXPECT_THAT(label("Label4"), HasSubstr("Battery voltage: 3"));
    EXPECT_THAT(label("Label4"), HasSubstr("70v"));
    EXPECT_EQ(label("Label1"), "-80 dBm");
    EXPECT_EQ(label("Label26"), "Interval: 5 minutes");
    EXPECT_EQ(gauge->value(), -80);
    EXPECT_EQ(copiedAddress(), address + "HighChart_freezer.htm");
    ASSERT_TRUE(waitFor([&] { return view->url() == pageUrl("HighChart_freezer.htm"); }));
    // Only -18 is in the chart, although -17 was sent before it, for the same reason as with the
    // first transmitter.
    ASSERT_TRUE(waitFor([&] { return temperatures() == "[-18]"; })) << temperatures();

    // Its own reading comes in place; the first one's changes nothing shown.
    QSignalSpy loads(view, &QWebEngineView::loadFinished);
    // The spy was made after the freezer's page had come up, so a count of 0 further down shows
    // that neither this reading nor the first transmitter's caused a load.
    read("FZ1", "leftaxis=-19.5&rightaxis=3690&rssi=-81");
    ASSERT_TRUE(waitFor([&] { return label("Label3") == "Temperature: -19.5c"; }));
    EXPECT_TRUE(waitFor([&] { return temperatures() == "[-18,-19.5]"; })) << temperatures();
    // This value must not show now but has to be kept: 23 is what the top bar and the chart are
    // expected to show once the first transmitter is chosen again.
    read("T1", "leftaxis=23&rightaxis=3940&rssi=-60");
    QTest::qWait(300);
    EXPECT_EQ(label("Label3"), "Temperature: -19.5c");
    EXPECT_EQ(temperatures(), "[-18,-19.5]");
    EXPECT_EQ(view->url(), pageUrl("HighChart_freezer.htm"));
    EXPECT_EQ(loads.size(), 0);

    // The greenhouse has sent nothing yet: an empty bar as at start, and no
    // chart.
    choose(2);
    for (const char* name : {"Label1", "Label3", "Label4", "Label26"}) EXPECT_EQ(label(name), "");
    EXPECT_EQ(gauge->value(), -100);
    // The chart of the transmitter chosen before must go from the view, not just stay there under
    // the new name.
    EXPECT_TRUE(waitFor([&] { return temperatures() == "no chart"; })) << temperatures();
    EXPECT_EQ(copiedAddress(), address + "HighChart_greenhouse.htm");

    choose(0);
    EXPECT_EQ(label("Label3"), "Temperature: 23c");
    EXPECT_EQ(label("Label1"), "-60 dBm");
    EXPECT_EQ(gauge->value(), -60);
    EXPECT_EQ(copiedAddress(), address + "HighChart.htm");
    ASSERT_TRUE(waitFor([&] { return view->url() == pageUrl("HighChart.htm"); }));
    // The 23 arrived while the freezer was shown, so the page loaded here must already include it.
    EXPECT_TRUE(waitFor([&] { return temperatures() == "[21.5,23]"; })) << temperatures();

    // The icon's hint has a line for each transmitter.
    auto* tray = form->findChild<TrayIcon*>(QStringLiteral("TrayIcon"));
    ASSERT_NE(tray, nullptr);
    const QStringList lines = tray->hint().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 3) << str(tray->hint());
    const std::string point = str(QLocale::system().decimalPoint());
    // Volts are written with the system's decimal sign and two places, so 3940 becomes 3.94 or
    // 3,94. The temperature keeps the point as it was sent, as the freezer's -19.5 shows.
    EXPECT_EQ(str(lines[0]), "Garage \u2014 23 \u00b0C, 3" + point + "94 V, 0 min ago");
    EXPECT_EQ(str(lines[1]), "Freezer \u2014 -19.5 \u00b0C, 3" + point + "69 V, 0 min ago");
    EXPECT_EQ(str(lines[2]), "Greenhouse \u2014 no reading yet");
    EXPECT_THAT(takeMessageBoxes(), IsEmpty());
}

// The Devices page has a row for each transmitter, the first one's first:
// its latest reading and lockouts, its levels or "shared"; a bad entry says
// what start-up said of it.
TEST_F(DevicesWindow, DevicesPageListsEveryTransmitterAndMarksBadOnes) {
    // Two entries are good and two are bad: "Bad!" is no valid key, and twin has the ID T1, which
    // already belongs to the first transmitter.
    openWith(
        "[Extras]\r\nDevices=freezer,greenhouse,Bad!,twin\r\nfreezer.ID=FZ1\r\n"
        "freezer.ChartTitle=Freezer\r\nfreezer.HighTemp=-12\r\ngreenhouse.ID=GH\r\n"
        "greenhouse.ChartTitle=Greenhouse\r\ntwin.ID=T1\r\n");
    const std::vector<std::string> boxes = takeMessageBoxes();
    // One box for each bad entry, in the order of the list. The texts are kept because the table
    // is compared with them below.
    ASSERT_EQ(boxes.size(), 2u);
    read("FZ1", "leftaxis=-18&rightaxis=3700&rssi=-80");
    auto* pages = control<QTabWidget>("PageControl1");
    pages->setCurrentWidget(control<QWidget>("TabSheet6"));
    auto* table = control<QTableWidget>("tblDevices");
    ASSERT_TRUE(waitFor([&] { return cell(table, 1, 4) == "-18"; }));
    // The first transmitter and the four listed entries, so a bad entry keeps its row instead of
    // being dropped.
    ASSERT_EQ(table->rowCount(), 5);

    // The position in this list is the column number that the checks below use: 3 is the last
    // reading, 7 to 10 are the lockouts and 11 to 13 the levels.
    const std::vector<std::string> headers = {"Key",
                                              "ID",
                                              "Title",
                                              "Last reading",
                                              "Temp.",
                                              "Volts",
                                              "Signal",
                                              "Battery\nlockout",
                                              "High\nlockout",
                                              "Low\nlockout",
                                              "Silence\nlockout",
                                              "Volts\nlevel",
                                              "High\nlevel",
                                              "Low\nlevel"};
    // This has to hold before the loop, which looks up a header for each column of the table and
    // would otherwise read past the end of the list.
    ASSERT_EQ(table->columnCount(), static_cast<int>(headers.size()));
    for (int c = 0; c < table->columnCount(); ++c)
        EXPECT_EQ(str(table->horizontalHeaderItem(c)->text()),
                  headers[static_cast<std::size_t>(c)]);

    auto row = [&](int r, std::vector<int> columns) {
        std::vector<std::string> cells;
        for (int c : columns) cells.push_back(cell(table, r, c));
        return cells;
    };
    // Key, ID, title and the three levels, which come from the settings and not from a reading.
    const std::vector<int> named{0, 1, 2, 11, 12, 13};
    // The first transmitter has no key, so its cell is empty. Its high level of 30 is the one in
    // the settings; 3.1 and -20 have no key in the file written here and are the program's
    // defaults. Its levels are shown as numbers, since they are the ones the others share.
    EXPECT_THAT(row(0, named), ElementsAre("", "T1", "Garage", "3.1", "30", "-20"));
    EXPECT_THAT(row(1, named), ElementsAre("freezer", "FZ1", "Freezer", "shared", "-12", "shared"));
    EXPECT_THAT(row(2, named),
                ElementsAre("greenhouse", "GH", "Greenhouse", "shared", "shared", "shared"));
    EXPECT_THAT(row(1, {4, 5, 6}), ElementsAre("-18", "3.70", "-80 dBm"));
    EXPECT_FALSE(cell(table, 1, 3).empty());
    // Silent since start-up; no lockout shows before the watch has said so.
    EXPECT_THAT(row(1, {7, 8, 9, 10}), ElementsAre("", "", "", ""));
    EXPECT_EQ(cell(table, 2, 3), "");

    // The reason stands where the reading would, as start-up's box said it.
    for (int r : {3, 4}) {
        const std::string why = cell(table, r, 3);
        // Starting at column 3, a span of 8 covers columns 3 to 10, so the reason takes the place
        // of the reading and the lockouts and stops short of the levels. Rows 3 and 4 belong to
        // boxes 0 and 1, and the box text has a full stop that the cell leaves out.
        EXPECT_EQ(table->columnSpan(r, 3), 8);
        EXPECT_EQ(why + ".", boxes[static_cast<std::size_t>(r - 3)]);
    }
    EXPECT_THAT(cell(table, 3, 3), HasSubstr("'Bad!'"));
    EXPECT_THAT(cell(table, 4, 3), HasSubstr("is that of another transmitter"));
    EXPECT_THAT(takeMessageBoxes(), IsEmpty());
}

// Add, Edit and Remove write the device keys through the settings store:
// the settings file afterwards holds the keys as written and everything
// else as before, byte for byte, and the page says they are used from the
// next start.
TEST_F(DevicesWindow, EditsWriteTheDeviceKeysAndLeaveTheRestAsItWas) {
    // Adds what an edit must not touch: comments, a device key the program is not asked to change,
    // a setting that belongs to no device, and a section after [Extras]. The default settings end
    // inside [Extras], so the lines up to [Other] belong to that section.
    const std::string before = "; my notes\r\n" + settings() +
                               "freezer.Colour=blue\r\n; kept\r\nMetrics=0\r\n[Other]\r\nx=1\r\n";
    folder.write("corvalis.ini", before);
    open();
    auto* pages = control<QTabWidget>("PageControl1");
    pages->setCurrentWidget(control<QWidget>("TabSheet6"));
    auto* table = control<QTableWidget>("tblDevices");
    EXPECT_THAT(str(control<QLabel>("lblDevicesNextStart")->text()), HasSubstr("next start"));
    // Waits for a visible device dialog. The check for visibility matters because a dialog closed
    // earlier may still be a child of the window. On a timeout the result is null, and the callers
    // assert on it, since ASSERT macros cannot be used in a lambda that returns a value.
    auto dialog = [&]() -> QDialog* {
        QDialog* open = nullptr;
        EXPECT_TRUE(waitFor([&] {
            for (auto* each : form->findChildren<QDialog*>(QStringLiteral("DeviceDialog")))
                if (each->isVisible()) open = each;
            return open != nullptr;
        }));
        return open;
    };
    // Throws when there is no such field, which GoogleTest reports as a failure with the name,
    // where using a null pointer would end the whole run.
    auto field = [&](QDialog* open, const char* name) {
        auto* edit = open->findChild<QLineEdit*>(QString::fromLatin1(name));
        if (!edit) throw std::logic_error(std::string("no field ") + name);
        return edit;
    };

    // Add: a key that is no key is refused in the dialog.
    QTest::mouseClick(control<QPushButton>("btnAddDevice"), Qt::LeftButton);
    QDialog* adding = dialog();
    ASSERT_NE(adding, nullptr);
    field(adding, "edDeviceKey")->setText(QStringLiteral("Cellar"));
    field(adding, "edDeviceId")->setText(QStringLiteral("CL7"));
    field(adding, "edDeviceLowTemp")->setText(QStringLiteral("2"));
    adding->findChild<QComboBox*>(QStringLiteral("cbDevicecbLowTemp"))->setCurrentIndex(1);
    // accept() stands for the OK button. A refused entry leaves the dialog open with the reason in
    // its label, so the same dialog is used for all three tries: a capital letter, a key already
    // taken and then a good one.
    adding->accept();
    EXPECT_TRUE(adding->isVisible());
    EXPECT_THAT(str(adding->findChild<QLabel*>(QStringLiteral("lblDeviceProblem"))->text()),
                HasSubstr("a key is 1 to 24 of a-z"));
    field(adding, "edDeviceKey")->setText(QStringLiteral("freezer"));
    adding->accept();
    EXPECT_THAT(str(adding->findChild<QLabel*>(QStringLiteral("lblDeviceProblem"))->text()),
                HasSubstr("Another device has the key 'freezer'"));
    field(adding, "edDeviceKey")->setText(QStringLiteral("cellar"));
    adding->accept();
    ASSERT_TRUE(waitFor([&] { return table->rowCount() == 4; }));
    EXPECT_EQ(cell(table, 3, 0), "cellar");
    // The new device is in the file but not running, so this note stands where its last reading
    // would.
    EXPECT_EQ(cell(table, 3, 3), "used from the next start");
    EXPECT_EQ(cell(table, 3, 13), "2");

    // Edit the freezer: its high level shared again, a low level of its own.
    table->setCurrentCell(1, 0);
    QTest::mouseClick(control<QPushButton>("btnEditDevice"), Qt::LeftButton);
    QDialog* editing = dialog();
    ASSERT_NE(editing, nullptr);
    // The key is the prefix of the device's lines in the file, and an existing entry cannot change
    // it.
    EXPECT_TRUE(field(editing, "edDeviceKey")->isReadOnly());
    EXPECT_EQ(str(field(editing, "edDeviceHighTemp")->text()), "-12");
    // An emptied level means shared again: the freezer.HighTemp line is gone from the file
    // expected below, not left with an empty value.
    field(editing, "edDeviceHighTemp")->clear();
    field(editing, "edDeviceLowTemp")->setText(QStringLiteral("-30"));
    editing->accept();
    ASSERT_TRUE(waitFor([&] { return cell(table, 1, 13) == "-30"; }));
    EXPECT_EQ(cell(table, 1, 12), "shared");

    // Remove the greenhouse, once asked.
    table->setCurrentCell(2, 0);
    QTest::mouseClick(control<QPushButton>("btnRemoveDevice"), Qt::LeftButton);
    QMessageBox* question = nullptr;
    ASSERT_TRUE(waitFor([&] {
        question = form->findChild<QMessageBox*>(QStringLiteral("RemoveDeviceQuestion"));
        return question && question->isVisible();
    }));
    QTest::mouseClick(question->button(QMessageBox::Yes), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return table->rowCount() == 3; }));
    // Waits until the box is destroyed and not just hidden, as findChild() would still find a
    // hidden one.
    EXPECT_TRUE(waitFor([&] {
        return form->findChild<QMessageBox*>(QStringLiteral("RemoveDeviceQuestion")) == nullptr;
    }));
    // The rows below the removed one move up, so the cellar goes from row 3 to row 2.
    EXPECT_EQ(cell(table, 2, 0), "cellar");

    // The greenhouse has lost its place in Devices and both its lines. New keys go to the end of
    // [Extras], before [Other], in the order they were saved: the cellar's three and then the
    // freezer's low level. Lines that were there before keep their order, comments included.
    const std::string after =
        "; my notes\r\n[ESP8266]\r\nPort=" + std::to_string(port) +
        "\r\nAuto=1\r\nID=T1\r\nUseThisIP=1\r\nIP=127.0.0.1\r\nChartTitle=Garage\r\nHighTemp=30\r\n"
        "[Extras]\r\nDevices=freezer,cellar\r\nfreezer.ID=FZ1\r\nfreezer.ChartTitle=Freezer\r\n"
        "freezer.Colour=blue\r\n; kept\r\nMetrics=0\r\ncellar.ID=CL7\r\ncellar.cbLowTemp=1\r\n"
        "cellar.LowTemp=2\r\nfreezer.LowTemp=-30\r\n[Other]\r\nx=1\r\n";
    EXPECT_EQ(readFile(inFolder("corvalis.ini")), after);
    // The running transmitters stay what start-up made.
    EXPECT_THAT(comboItems(control<QComboBox>("cbDevice")),
                ElementsAre("Garage", "Freezer", "Greenhouse"));
    EXPECT_THAT(takeMessageBoxes(), IsEmpty());
}

// The IDs answered with the default reply: the latest 8, each once, the
// newest first, control characters escaped, with the sender; "Add as
// device" starts an entry with that ID.
TEST_F(DevicesWindow, HeardIdsAreTheLatestEightEscapedWithTheirSender) {
    openWith();
    auto* pages = control<QTabWidget>("PageControl1");
    pages->setCurrentWidget(control<QWidget>("TabSheet6"));
    auto* heard = control<QTableWidget>("tblHeardIds");
    EXPECT_EQ(heard->rowCount(), 0);
    // Without a heard ID there is nothing to start an entry from.
    EXPECT_FALSE(control<QPushButton>("btnAddHeard")->isEnabled());
    for (int i = 0; i < 9; ++i) read("X" + std::to_string(i), "leftaxis=1");
    read("X3", "leftaxis=1");
    // The request carries the bytes 1 and 127 in percent form; the table must show them as \x01
    // and \x7f.
    read("Bad%01Id%7F", "leftaxis=1");
    ASSERT_TRUE(waitFor([&] { return heard->rowCount() == 8; }, 10000)) << heard->rowCount();
    std::vector<std::string> ids;
    for (int r = 0; r < heard->rowCount(); ++r) {
        ids.push_back(cell(heard, r, 1));
        EXPECT_EQ(cell(heard, r, 2), "127.0.0.1");
        EXPECT_FALSE(cell(heard, r, 0).empty());
    }
    // After X0 to X8 the list holds X8 down to X1, as X0 was the ninth. X3 heard again moves to
    // the front instead of being listed twice, and the last ID then pushes out X1, the oldest.
    EXPECT_THAT(ids, ElementsAre("Bad\\x01Id\\x7f", "X3", "X8", "X7", "X6", "X5", "X4", "X2"));

    heard->setCurrentCell(1, 0);
    QTest::mouseClick(control<QPushButton>("btnAddHeard"), Qt::LeftButton);
    QDialog* adding = nullptr;
    ASSERT_TRUE(waitFor([&] {
        adding = form->findChild<QDialog*>(QStringLiteral("DeviceDialog"));
        return adding && adding->isVisible();
    }));
    EXPECT_EQ(str(adding->findChild<QLineEdit*>(QStringLiteral("edDeviceId"))->text()), "X3");
    // The key is suggested from the ID in lower case, because the dialog refuses capitals in a
    // key.
    EXPECT_EQ(str(adding->findChild<QLineEdit*>(QStringLiteral("edDeviceKey"))->text()), "x3");
    adding->reject();
    EXPECT_THAT(takeMessageBoxes(), IsEmpty());
}

}  // namespace
}  // namespace corvalis::test
