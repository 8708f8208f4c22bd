/*
 * Drives the program's real window through its named controls and checks what a user meets: menus,
 * minimising to the tray icon, layout, focus order, hints and the chart's address. Each test first
 * puts a settings file in the temporary folder if it needs one, then makes the window, which is
 * handed that folder's path and the clock, and then acts by clicks, keys or triggered actions.
 * Since many effects come through the event queue, results are mostly awaited with waitFor; a
 * fixed pause stands where the point is that nothing happens. Two tests call readingHint and
 * chartAddress directly and need no window.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWindow>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/MainMenu.h"
#include "app/TrayIcon.h"
#include "app/WindowFixture.h"
#include "core/Clock.h"
#include "core/DisplayPort.h"
#include "core/Host.h"
#include "support/RawClient.h"

namespace corvalis::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The captions as they read: a mnemonic's '&' is not shown, and a key
// shown after a tab stands apart from the caption.
std::vector<std::string> captions(const QList<QAction*>& actions) {
    // The part before the first tab is kept, or the whole text if there is none, and then each '&'
    // is taken out. "&Copy Chart\tCtrl+Shift+C" gives "Copy Chart". A separator gives "-", so that
    // its place in the menu is checked as well.
    std::vector<std::string> texts;
    for (const QAction* action : actions) {
        QString caption = action->text().section(QLatin1Char('\t'), 0, 0);
        texts.push_back(action->isSeparator() ? "-" : str(caption.remove(QLatin1Char('&'))));
    }
    return texts;
}

// Where the user sees the window: normal, minimised, or only the icon.
enum class Shown { Normal, Minimised, IconOnly };

// Gives the state in words for failure messages, where the bare enum value would tell little.
std::string name(Shown shown) {
    switch (shown) {
        case Shown::Normal:
            return "normal";
        case Shown::Minimised:
            return "minimised";
        case Shown::IconOnly:
            return "icon only";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // that checks for it can warn when a new state is not handled.
    return "?";
}

// Adds to the fixture what the desktop tests share: settings written before start-up, the tray
// icon, and one reading of the window's state made from its visibility, its minimising and the
// icon.
class DesktopWindow : public WindowFixture {
protected:
    // Each caller writes before it makes the window, as the tests expect the values to be there
    // from start-up. The lines follow the section header as they are, so each must bring its own
    // \r\n.
    void writeSettings(const std::string& lines) const {
        folder.write("corvalis.ini", "[ESP8266]\r\n" + lines);
    }

    // The window as start-up leaves it, not yet shown.
    void create() { form = std::make_unique<TForm1>(folder.path() + "/corvalis", clock); }

    // Needs a window already made by create() or open(). A missing icon throws with a clear text,
    // which fails the one test instead of crashing the whole run on a null pointer.
    [[nodiscard]] TrayIcon& tray() const {
        auto* icon = form->findChild<TrayIcon*>(QStringLiteral("TrayIcon"));
        if (!icon) throw std::logic_error("the window has no TrayIcon");
        return *icon;
    }

    // Claims a notification area, or none, whatever the platform says.
    void claimArea(const bool& there) const {
        // The lambda holds a reference to the caller's flag, not a copy: a later change of the
        // flag is seen without a second call. So the flag must still exist whenever the icon asks;
        // a literal or a temporary would not do.
        tray().setAvailability([&there] { return there; });
    }

    // The page is chosen by its widget and not by an index, so the order of the tabs does not
    // matter here.
    void showPage(const char* page) const {
        control<QTabWidget>("PageControl1")->setCurrentWidget(control<QWidget>(page));
    }

    // A window that is not visible counts as IconOnly if the icon is shown and as Minimised if
    // not. The second answer also covers a window hidden with no icon at all, which waitForShown
    // has to rule out.
    [[nodiscard]] Shown shown() const {
        if (!form->isVisible()) return tray().iconShown() ? Shown::IconOnly : Shown::Minimised;
        return form->isMinimized() ? Shown::Minimised : Shown::Normal;
    }

    // The state settles: the window goes to the icon a moment after its
    // minimising.
    bool waitForShown(Shown expected) const {
        // shown() alone is too lenient: it would take a hidden window without an icon for
        // Minimised, and a normal window whose icon is still there for Normal. So visibility and
        // icon must both fit the expected state as well: the window is visible except in IconOnly,
        // and the icon is shown in IconOnly alone.
        return waitFor([&] {
            return shown() == expected && form->isVisible() == (expected != Shown::IconOnly) &&
                   tray().iconShown() == (expected == Shown::IconOnly);
        });
    }

    // The flag the tests hand to claimArea. Setting it to false while the window lives plays a
    // notification area that goes away.
    bool present = false;
};

TEST_F(DesktopWindow, MainMenuHoldsItsItemsInOrder) {
    open();
    QMenuBar* bar = form->menuBar();
    EXPECT_THAT(captions(bar->actions()), ElementsAre("File", "Edit", "Help"));
    const QList<QAction*> menus = bar->actions();
    // An assertion and not an expectation, because the lines below index into the list and would
    // read past its end if a menu were missing.
    ASSERT_EQ(menus.size(), 3);
    EXPECT_THAT(captions(menus[0]->menu()->actions()), ElementsAre("Close"));
    EXPECT_THAT(captions(menus[1]->menu()->actions()),
                ElementsAre("Copy Chart", "Copy Chart Address"));
    EXPECT_THAT(captions(menus[2]->menu()->actions()), ElementsAre("About..."));
    // The captions fix the order; comparing pointers then ties each place to the action that other
    // tests reach by name. Two items called "Close" exist, so the caption alone would not tell
    // which is which.
    EXPECT_EQ(menus[0]->menu()->actions()[0], control<QAction>("Close1"));
    EXPECT_EQ(menus[1]->menu(), control<QMenu>("Edit1"));
    EXPECT_EQ(menus[1]->menu()->actions()[0], control<QAction>("mnuCopy"));
    EXPECT_EQ(menus[1]->menu()->actions()[1], control<QAction>("mnuCopyAddress"));
    EXPECT_EQ(menus[2]->menu()->actions()[0], control<QAction>("About1"));

    auto* trayMenu = control<QMenu>("PopupMenu1");
    EXPECT_THAT(captions(trayMenu->actions()), ElementsAre("Restore", "-", "Close"));
    EXPECT_EQ(trayMenu->actions()[0], control<QAction>("Restore1"));
    // Index 2, since the separator takes index 1.
    EXPECT_EQ(trayMenu->actions()[2], control<QAction>("Close2"));
    EXPECT_THAT(captions(control<QMenu>("PopupMenu2")->actions()), ElementsAre("Copy"));
}

// Copy Chart follows the page only when the menu opens, not when the page
// changes.
TEST_F(DesktopWindow, OpeningTheEditMenuEnablesCopyChartOnlyOnTheChartPage) {
    open();
    QMenuBar* bar = form->menuBar();
    auto* edit = control<QMenu>("Edit1");
    auto* copy = control<QAction>("mnuCopy");
    struct Case {
        const char* page;
        bool enabled;
    };
    // The Chart page comes twice, each time after a page without a chart, so the item is seen
    // going both ways: off, on, off, on.
    const Case cases[] = {
        {"TabSheet2", false}, {"TabSheet4", true}, {"TabSheet3", false}, {"TabSheet4", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        // Taken before the page changes. Going to TabSheet4, for example, the item is still
        // disabled from the round before and must stay so until the menu opens.
        const bool before = copy->isEnabled();
        showPage(c.page);
        EXPECT_EQ(copy->isEnabled(), before) << "changed with the page";
        // A real click on the menu's title lets Qt send the menu's own signals on opening, as it
        // does for a user.
        QTest::mouseClick(bar, Qt::LeftButton, {},
                          bar->actionGeometry(edit->menuAction()).center());
        ASSERT_TRUE(waitFor([&] { return edit->isVisible(); }));
        EXPECT_EQ(copy->isEnabled(), c.enabled);
        edit->close();
        // The next round clicks the same title; a menu still open could take that click as the
        // order to close.
        ASSERT_TRUE(waitFor([&] { return !edit->isVisible(); }));
    }
}

TEST_F(DesktopWindow, AboutShowsTheVersionAndTheHardwareGuide) {
    open();
    control<QAction>("About1")->trigger();
    // trigger() has come back while the box is still open, so the box must not block. One run with
    // exec() would hold the test at the trigger.
    auto boxes = form->findChildren<QMessageBox*>();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0]->icon(), QMessageBox::NoIcon);
    EXPECT_EQ(str(boxes[0]->text()), "ESP8266 Corvalis/server.\nVersion 1.0\nSee file://" +
                                         folder.path() + "/transmitter.md  for hardware details.");
    delete boxes[0];
}

// File > Close and the icon's Close ask as the close box does: the settings
// are saved first, and a close that cannot save them is refused.
TEST_F(DesktopWindow, FileCloseAndTheIconsCloseAreCloseRequests) {
    for (const char* item : {"Close1", "Close2"}) {
        SCOPED_TRACE(item);
        open();
        control<QLineEdit>("edTitle")->setText(QString::fromLatin1(item));
        const std::string settings = inFolder("corvalis.ini");
        // A directory in the place of the settings file makes saving fail without touching
        // permissions. remove() reports no error when there is nothing to remove, so it does not
        // matter whether start-up has written the file.
        std::filesystem::remove(settings);
        std::filesystem::create_directory(settings);
        control<QAction>(item)->trigger();
        // The refused close leaves the window up with one message, which names the file that could
        // not be written.
        EXPECT_TRUE(form->isVisible());
        EXPECT_THAT(takeMessageBoxes(), ElementsAre(HasSubstr(settings)));

        // The directory is empty, so remove() can take it away, and the same request now succeeds.
        // The title typed before the first attempt must be in the new file, which shows that the
        // refusal lost nothing.
        std::filesystem::remove(settings);
        control<QAction>(item)->trigger();
        EXPECT_FALSE(form->isVisible());
        EXPECT_THAT(readFile(settings), HasSubstr("\r\nChartTitle=" + std::string(item) + "\r\n"));
        // open() builds the new window before its assignment frees the old one. Resetting first
        // keeps two windows from living at once on the same folder.
        form.reset();
    }
}

TEST_F(DesktopWindow, MinimisingGoesToTheIconExactlyWhenAskedAndTheAreaIsThere) {
    struct Case {
        const char* what;
        const char* saved;  // Minimize as loaded
        bool click;         // the user clicks the box after start-up
        bool area;
        Shown minimised;
    };
    // A click flips the box, so with click set the expected state is the opposite of the saved
    // one: "0" and a click go to the icon, "1" and a click stay minimised. The last case has the
    // setting on but no area, and the area decides.
    const Case cases[] = {
        {"loaded on", "1", false, true, Shown::IconOnly},
        {"loaded off", "0", false, true, Shown::Minimised},
        {"switched on in the window", "0", true, true, Shown::IconOnly},
        {"switched off in the window", "1", true, true, Shown::Minimised},
        // Hiding the window into an icon nobody can see would lose it.
        {"no notification area", "1", false, false, Shown::Minimised},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        form.reset();
        // Written while no window exists: the old one is gone and can no longer save over the
        // file, and the next one starts from it.
        writeSettings(std::string("Minimize=") + c.saved + "\r\n");
        present = c.area;
        open();
        // After open(), because the icon is looked up inside the window.
        claimArea(present);
        if (c.click) {
            showPage("TabSheet2");
            control<QCheckBox>("cbMinimize")->click();
        }
        // The starting point is checked first, so that a wrong state after start-up is not put
        // down to the minimising.
        ASSERT_TRUE(waitForShown(Shown::Normal));

        form->showMinimized();
        EXPECT_TRUE(waitForShown(c.minimised)) << name(shown());

        if (c.minimised == Shown::IconOnly) {
            control<QAction>("Restore1")->trigger();
            EXPECT_TRUE(waitForShown(Shown::Normal)) << name(shown());
        }
        // Staying minimised for want of a notification area is no error to the user, so no box may
        // appear in any of the cases.
        EXPECT_THAT(takeMessageBoxes(), IsEmpty());
    }
}

TEST_F(DesktopWindow, StartMinimizedShowsTheStateOfTheSettings) {
    struct Case {
        const char* startMinimized;
        const char* minimize;
        bool area;
        Shown atStart;
    };
    // Minimize alone changes nothing at start-up, as the second case shows. With StartMinimized
    // on, it chooses between the minimised window and the icon, and a missing area brings the
    // choice back to the minimised window.
    const Case cases[] = {
        {"0", "0", true, Shown::Normal},     {"0", "1", true, Shown::Normal},
        {"1", "0", true, Shown::Minimised},  {"1", "1", true, Shown::IconOnly},
        {"1", "1", false, Shown::Minimised},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("StartMinimized=") + c.startMinimized + " Minimize=" + c.minimize +
                     (c.area ? "" : " without a notification area"));
        form.reset();
        writeSettings(std::string("StartMinimized=") + c.startMinimized +
                      "\r\nMinimize=" + c.minimize + "\r\n");
        present = c.area;
        // create() and not open(), since open() shows the window itself. The area must be claimed
        // between making and showing, or showAtStart() would go by what the platform says.
        create();
        claimArea(present);
        form->showAtStart();
        EXPECT_TRUE(waitForShown(c.atStart)) << name(shown());

        // Every way back ends in the normal window without the icon.
        if (c.atStart == Shown::IconOnly) {
            // The icon's menu is the way back from the icon; for a minimised window showNormal()
            // stands in for the task bar. A window that started normal needs neither and is just
            // checked again.
            control<QAction>("Restore1")->trigger();
        } else if (c.atStart == Shown::Minimised) {
            form->showNormal();
        }
        EXPECT_TRUE(waitForShown(Shown::Normal)) << name(shown());
    }
}

TEST_F(DesktopWindow, WindowComesBackMinimisedWhenTheNotificationAreaGoes) {
    writeSettings("Minimize=1\r\n");
    present = true;
    open();
    claimArea(present);
    form->showMinimized();
    ASSERT_TRUE(waitForShown(Shown::IconOnly));
    // Nothing but the flag changes and the window is not told: it has to notice by itself that the
    // icon has nowhere to be. It comes back minimised, where the user can reach it again.
    present = false;
    EXPECT_TRUE(waitForShown(Shown::Minimised)) << name(shown());
}

TEST_F(DesktopWindow, IconHintIsTheChartTitleOfStartUp) {
    // Longer than the 127 characters expected below, so the title fills the hint alone and
    // whatever would follow it is cut off.
    const std::string title(200, 'x');
    writeSettings("ChartTitle=" + title + "\r\n");
    open();
    EXPECT_EQ(str(tray().hint()), title.substr(0, 127));
    showPage("TabSheet2");
    // Editing the title later must leave the hint as it was at start-up.
    control<QLineEdit>("edTitle")->setText(QStringLiteral("Cellar"));
    EXPECT_EQ(str(tray().hint()), title.substr(0, 127));
    EXPECT_FALSE(tray().icon()->icon().isNull());
}

// Adds mouse input at one fixed spot and a look at the open menus, for the tests of what the right
// button does.
class RightClick : public DesktopWindow {
protected:
    // A click goes to the window as the platform delivers it, so that Qt
    // makes its context menu event as well.
    void click(QWidget* target, Qt::MouseButton button) const {
        // The event goes to the native window, whose coordinates are those of the form, so the
        // spot is mapped from the target to the form. Qt then finds the widget below it, as with a
        // real mouse.
        QTest::mouseClick(form->windowHandle(), button, {}, target->mapTo(form.get(), spot));
    }

    // A right double click arrives while no menu is open only when the
    // press before it went elsewhere, so it is handed to the target alone.
    void doubleClick(QWidget* target) const {
        // The event carries both the local and the global position, as the menu is expected at the
        // global one. sendEvent() delivers it at once and does not take ownership, so it can live
        // on the stack.
        QMouseEvent event(QEvent::MouseButtonDblClick, QPointF(spot),
                          QPointF(target->mapToGlobal(spot)), Qt::RightButton, Qt::RightButton,
                          Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }

    // Every menu open now.
    static std::vector<QMenu*> openMenus() {
        // Goes through the top-level widgets of the whole application, because an open menu is a
        // window of its own. A menu opened by something other than our window is thus found too.
        std::vector<QMenu*> menus;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* menu = qobject_cast<QMenu*>(widget); menu && menu->isVisible())
                menus.push_back(menu);
        return menus;
    }

    // In the target's own coordinates, so it must lie inside each widget the tests click.
    const QPoint spot{20, 20};
};

TEST_F(RightClick, OnTheChartOpensOurMenuAtTheCursorAndNothingElsewhere) {
    // One reading, a minute old, gives the chart something recent to draw. It must be in place
    // before the window opens and loads the page.
    folder.write("Data/HCDataFile.txt",
                 std::to_string(localWallClockNow() - 60) + ";21.50;3.70;-67\r\n");
    open();
    // Where the menu fits on the small screen at the cursor.
    form->move(0, 0);
    auto* view = control<QWebEngineView>("WebBrowser1");
    auto* menu = control<QMenu>("PopupMenu2");
    // An svg element in the container means that the chart has been drawn. Until then the query
    // gives false and is asked again, for up to 20 seconds and not the usual five.
    ASSERT_TRUE(waitFor(
        [&] {
            return runScript(view, QStringLiteral("!!document.querySelector('#container svg')"))
                .toBool();
        },
        20000));
    // The page notes what reaches it.
    ASSERT_TRUE(
        runScript(view, QStringLiteral("window.seen = [];"
                                       "document.addEventListener('mousedown', function (e) {"
                                       "  window.seen.push('down' + e.button); }, true);"
                                       "document.addEventListener('contextmenu', function (e) {"
                                       "  window.seen.push('menu'); }, true);"
                                       "true"))
            .toBool());
    // Joins the notes with commas. A left press reads "down0", a right one would read "down2", and
    // a context menu "menu". The listeners run in the capture phase, so a handler of the chart
    // itself cannot stop an event before it is noted.
    auto seen = [&] {
        return str(runScript(view, QStringLiteral("window.seen.join(',')")).toString());
    };
    // The web view hands its focus to an inner widget that takes the input, so that one is clicked
    // if there is one.
    QWidget* inside = view->focusProxy() ? view->focusProxy() : view;

    // A left click reaches the page, so a right one would have too.
    click(inside, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return seen() == "down0"; }, 20000)) << seen();

    for (bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "double click" : "click");
        if (twice)
            doubleClick(inside);
        else
            click(inside, Qt::RightButton);
        ASSERT_TRUE(waitFor([&] { return menu->isVisible(); }));
        // Equality holds only if Qt need not push the menu back onto the screen, which is why the
        // window was moved to the corner.
        EXPECT_EQ(menu->pos(), inside->mapToGlobal(spot));
        // Exactly one menu: the browser engine's own must not open beside ours.
        EXPECT_THAT(openMenus(), ElementsAre(menu));
        menu->close();
        // The page gets events in another process, so a stray one may come late. The pause gives
        // it time to show up before the notes are read.
        QTest::qWait(200);
        EXPECT_EQ(seen(), "down0") << "the page saw the right button";
    }

    const char* elsewhere[] = {"Panel1", "Label3", "Gauge1", "PageControl1", "StatusBar1"};
    for (const char* name : elsewhere) {
        SCOPED_TRACE(name);
        click(control<QWidget>(name), Qt::RightButton);
        // There is no condition to wait for when nothing should open, so a short fixed pause has
        // to do.
        QTest::qWait(50);
        EXPECT_THAT(openMenus(), IsEmpty());
    }
}

TEST_F(DesktopWindow, LayoutKeepsItsSizesAndCaptions) {
    open();
    // Never smaller than the smallest size, whatever is asked.
    form->resize(300, 200);
    // 300 by 200 is below the minimum, so the window must end at exactly its minimum size.
    ASSERT_TRUE(waitFor([&] { return form->size() == form->minimumSize(); }));
    // The frame is counted in: 900 by 550 is the least outer size, and the inside may be smaller.
    EXPECT_GE(form->frameGeometry().width(), 900);
    EXPECT_GE(form->frameGeometry().height(), 550);

    // The gauge keeps its distance from the right edge.
    auto* gauge = control<QProgressBar>("Gauge1");
    // Measured from the gauge's left edge to the window's right edge, in the window's coordinates.
    // Taken at the minimum size and again at 1200 pixels, it must be the same number.
    auto distance = [&] { return form->width() - gauge->mapTo(form.get(), QPoint()).x(); };
    const int narrow = distance();
    form->resize(1200, 700);
    ASSERT_TRUE(waitFor([&] { return form->size() == QSize(1200, 700); }));
    EXPECT_EQ(distance(), narrow);

    // Each tab is at least 90 pixels wide and shows its whole caption.
    QTabBar* tabs = control<QTabWidget>("PageControl1")->tabBar();
    std::vector<std::string> captions;
    for (int i = 0; i < tabs->count(); ++i) captions.push_back(str(tabs->tabText(i)));
    EXPECT_THAT(captions, ElementsAre("Chart", "Settings", "Notifications", "Extras"));
    for (int i = 0; i < tabs->count(); ++i) {
        SCOPED_TRACE(str(tabs->tabText(i)));
        const int caption = tabs->fontMetrics().horizontalAdvance(tabs->tabText(i));
        EXPECT_GE(tabs->tabRect(i).width(), 90);
        // Strictly wider than the text as the tab bar's font draws it, since a tab also needs some
        // margin round its caption.
        EXPECT_GT(tabs->tabRect(i).width(), caption);
    }

    // LOW BATTERY lies on the row of tabs, right of the last tab.
    auto* lowBattery = control<QLabel>("Panel3");
    lowBattery->show();
    // A tab's rectangle is in the tab bar's coordinates and the label sits elsewhere in the widget
    // tree, so both are brought to the window's before they are compared.
    const QRect last =
        tabs->tabRect(tabs->count() - 1).translated(tabs->mapTo(form.get(), QPoint()));
    const QRect panel(lowBattery->mapTo(form.get(), QPoint()), lowBattery->size());
    EXPECT_GT(panel.left(), last.right());
    // Together with the next check this asks for overlap in height and not for equal edges: the
    // label begins above the tab's bottom and ends below its top.
    EXPECT_LT(panel.top(), last.bottom());
    EXPECT_GT(panel.bottom(), last.top());

    // Only the gauge and the seven "?" panels have hints.
    std::vector<std::string> hinted;
    // Looks at each child widget, so a hint added elsewhere fails here. The status panel's hint is
    // absent because the server is not started in this test.
    for (QWidget* widget : form->findChildren<QWidget*>())
        if (!widget->toolTip().isEmpty()) hinted.push_back(str(widget->objectName()));
    // Sorting makes the result independent of the widget tree. The order is by text, so "Panel10"
    // comes before "Panel8".
    std::sort(hinted.begin(), hinted.end());
    EXPECT_THAT(hinted, ElementsAre("Gauge1", "Panel10", "Panel11", "Panel12", "Panel13", "Panel14",
                                    "Panel8", "Panel9"));
    for (const char* name :
         {"Gauge1", "Panel8", "Panel9", "Panel10", "Panel11", "Panel12", "Panel13", "Panel14"})
        EXPECT_EQ(control<QWidget>(name)->toolTipDuration(), 15000) << name;
    EXPECT_EQ(str(gauge->toolTip()), "ESP8266 signal strength from router");
}

// Assistive technology names each field by its own label.
TEST_F(DesktopWindow, EachFieldIsNamedByItsLabel) {
    open();
    // Two labels share the row for trimming, which reads "Keep data for", a number, "days and trim
    // at", a time. The second half of the sentence therefore names the time field.
    const std::pair<const char*, const char*> fields[] = {
        {"edTitle", "Chart title"},
        {"spDays", "Chart days"},
        {"spMaxTemp", "Chart max temperature"},
        {"spMinTemp", "Chart min temperature"},
        {"spInterval", "Axis values interval"},
        {"edServerPort", "Server port:"},
        {"edTransmitterID", "Device ID"},
        {"spTrimDays", "Keep data for"},
        {"DateTimePicker1", "days and trim at"},
        {"edMailServer", "Mail server"},
        {"edUsername", "Username"},
        {"edPassword", "Password"},
        {"edMailFrom", "Mail From"},
        {"edMailTo", "Mail To"},
        {"edAlertWebhook", "Alert webhook"},
    };
    for (const auto& [field, label] : fields) {
        SCOPED_TRACE(field);
        QAccessibleInterface* accessible =
            QAccessible::queryAccessibleInterface(control<QWidget>(field));
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(str(accessible->text(QAccessible::Name).trimmed()), label);
    }
}

// The Tab key goes through a page's controls as the user reads them: row by
// row, and left to right within a row.
TEST_F(DesktopWindow, TabGoesThroughEachPageInTheOrderOfItsRows) {
    open();
    form->activateWindow();
    // Without an active window no widget has the focus, and the walk below would have nothing to
    // send its keys to.
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    struct Case {
        const char* page;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"TabSheet4", {"btnServer", "btnCopy"}},
        {"TabSheet2",
         {"edTitle", "spDays", "btnTemplate", "Panel8", "spMaxTemp", "spMinTemp", "spInterval",
          "cbUseThisIP", "cbLocalHost", "cbServer", "cbMinimize", "cbStartMinimized",
          "edServerPort", "Panel9", "edTransmitterID", "cbTrimData", "spTrimDays",
          "DateTimePicker1"}},
        // The "?" panels take the focus, for their hints.
        {"TabSheet3",
         {"Panel10", "cbNotify", "edVolts", "edResetVolts", "cbHighTemp", "edHighTemp",
          "edResetHighTemp", "cbLowTemp", "edLowTemp", "edResetLowTemp", "edMailServer",
          "edUsername", "edPassword", "cbShowPassword", "edMailFrom", "edMailTo", "btnTest"}},
        // The left column, then the right one.
        {"TabSheet5",
         {"cbNoReading", "spNoReadingMinutes", "cbNoReadingResumed", "cbAllowPlainLogin", "Panel11",
          "edAlertWebhook", "Panel13", "cbMetrics", "cbLivePage", "Panel12", "edMqttServer",
          "Panel14", "edMqttUser", "edMqttPassword", "edMqttTopic", "cbMqttDiscovery"}},
    };
    // The control that has the focus; a spin box or an editable box has it
    // in the field inside.
    auto focused = [] {
        // Starts at the widget with the focus and climbs to the first one that has a name. The
        // field inside a spin box does have one, given by Qt, so a further step up is needed to
        // reach the box.
        QWidget* widget = QApplication::focusWidget();
        while (widget && widget->objectName().isEmpty()) widget = widget->parentWidget();
        if (widget && widget->objectName() == QLatin1String("qt_spinbox_lineedit"))
            widget = widget->parentWidget();
        return widget ? str(widget->objectName()) : std::string("nothing");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        showPage(c.page);
        // The walk starts at the first control listed, so what had the focus before does not
        // matter.
        control<QWidget>(c.order.front().c_str())->setFocus(Qt::TabFocusReason);
        std::vector<std::string> walked{focused()};
        // The first control is already in the list, so n controls take n - 1 presses of Tab. The
        // loop ends by the count, which keeps a wrong order from running on for ever.
        while (walked.size() < c.order.size()) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            walked.push_back(focused());
        }
        EXPECT_EQ(walked, c.order);
    }
}

TEST_F(DesktopWindow, MenusHaveMnemonicsAndTheCommandsTheirKeys) {
    open();
    // The '&' marks the access key. In Copy Chart the key after the tab is part of the caption;
    // the working shortcut is checked on the button below.
    const std::pair<const char*, const char*> mnemonics[] = {
        {"Close1", "&Close"},
        {"mnuCopy", "&Copy Chart\tCtrl+Shift+C"},
        {"mnuCopyAddress", "Copy Chart &Address"},
        {"About1", "&About..."}};
    for (const auto& [name, text] : mnemonics) EXPECT_EQ(str(control<QAction>(name)->text()), text);
    const std::pair<const char*, const char*> menus[] = {
        {"File1", "&File"}, {"Edit1", "&Edit"}, {"Help1", "&Help"}};
    for (const auto& [name, text] : menus)
        EXPECT_EQ(str(control<QMenu>(name)->menuAction()->text()), text);
    EXPECT_EQ(control<QAction>("Close1")->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
    EXPECT_EQ(control<QPushButton>("btnCopy")->shortcut(),
              QKeySequence(QStringLiteral("Ctrl+Shift+C")));

    // Ctrl+Shift+C presses Copy Chart, which is there only on the Chart page.
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    QSignalSpy pressed(control<QPushButton>("btnCopy"), &QPushButton::clicked);
    // A key presses a button with a short show of it going down and up.
    QTest::keyClick(form.get(), Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    // The clicked signal comes when the button goes up again, a moment after the key, so it is
    // awaited.
    EXPECT_TRUE(waitFor([&] { return pressed.count() == 1; }));
    showPage("TabSheet2");
    QTest::keyClick(form.get(), Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    // Longer than the button's short show, so a press that should not have happened would have
    // been counted by now.
    QTest::qWait(300);
    EXPECT_EQ(pressed.count(), 1);

    // Comes last, as it closes the window.
    QTest::keyClick(form.get(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_TRUE(waitFor([&] { return !form->isVisible(); }));
}

TEST_F(DesktopWindow, ReturnInAFieldPressesNoButton) {
    open();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    for (auto* button : form->findChildren<QPushButton*>()) {
        SCOPED_TRACE(str(button->objectName()));
        // A default or auto-default button is what Qt may press on Return in a field. With both
        // off on every button, the keys below have nothing to set off.
        EXPECT_FALSE(button->isDefault());
        EXPECT_FALSE(button->autoDefault());
    }
    QSignalSpy pressed(control<QPushButton>("btnServer"), &QPushButton::clicked);
    const std::pair<const char*, const char*> fields[] = {
        {"TabSheet2", "edTitle"}, {"TabSheet2", "edServerPort"}, {"TabSheet3", "edMailServer"}};
    for (const auto& [page, field] : fields) {
        showPage(page);
        auto* edit = control<QLineEdit>(field);
        edit->setFocus();
        // Return is the main key and Enter the one on the number pad; Qt tells them apart, so both
        // are tried.
        QTest::keyClick(edit, Qt::Key_Return);
        QTest::keyClick(edit, Qt::Key_Enter);
    }
    QTest::qWait(100);
    EXPECT_EQ(pressed.count(), 0);
    // A second proof beside the click count: the caption would have changed if the server had been
    // started by another way.
    EXPECT_EQ(str(control<QPushButton>("btnServer")->text()), "Start Server");
}

// A click and Space on a focused "?" panel show its hint, as hovering does.
TEST_F(DesktopWindow, HelpPanelsShowTheirHintOnAClickAndOnSpace) {
    open();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    const std::pair<const char*, const char*> panels[] = {
        {"TabSheet2", "Panel8"},  {"TabSheet2", "Panel9"},  {"TabSheet3", "Panel10"},
        {"TabSheet5", "Panel11"}, {"TabSheet5", "Panel12"}, {"TabSheet5", "Panel13"},
        {"TabSheet5", "Panel14"}};
    for (const auto& [page, name] : panels) {
        SCOPED_TRACE(name);
        showPage(page);
        auto* panel = control<QLabel>(name);
        ASSERT_FALSE(panel->toolTip().isEmpty());
        EXPECT_EQ(panel->toolTipDuration(), 15000);
        // The text is compared as well, because Qt shows one tooltip for the whole application and
        // it could belong to another widget.
        auto hintShown = [&] {
            return QToolTip::isVisible() && QToolTip::text() == panel->toolTip();
        };

        // The old hint must be gone first, or it would pass for the new one. Hiding may take a
        // moment, so it is awaited; the same holds before the Space key.
        QToolTip::hideText();
        ASSERT_TRUE(waitFor([] { return !QToolTip::isVisible(); }));
        QTest::mouseClick(panel, Qt::LeftButton);
        EXPECT_TRUE(waitFor(hintShown));

        QToolTip::hideText();
        ASSERT_TRUE(waitFor([] { return !QToolTip::isVisible(); }));
        panel->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(panel->hasFocus());
        QTest::keyClick(panel, Qt::Key_Space);
        EXPECT_TRUE(waitFor(hintShown));
    }
    // The tooltip belongs to the application and not to this window, so it is not left for the
    // next test.
    QToolTip::hideText();
}

// A LOCKOUT coming or going moves nothing else on its page: the designed
// three on the Notifications page, the silence alert's on the Extras page.
TEST_F(DesktopWindow, LockoutLabelsKeepTheirRoomWhenHidden) {
    open();
    const struct {
        const char* page;
        std::vector<std::pair<const char*, Alert>> lockouts;
    } pages[] = {
        {"TabSheet3",
         {{"Label17", Alert::Battery}, {"Label16", Alert::HighTemp}, {"Label19", Alert::LowTemp}}},
        {"TabSheet5", {{"Label20", Alert::NoReading}}}};
    for (const auto& p : pages) {
        SCOPED_TRACE(p.page);
        showPage(p.page);
        QTest::qWait(50);
        // Takes the place and size of each visible widget on the page, in the window's
        // coordinates. Widgets whose names begin with "Label" are left out, since the lockouts are
        // among them and their coming and going would itself make a difference.
        auto geometries = [&] {
            std::vector<std::pair<std::string, QRect>> found;
            for (auto* widget : control<QWidget>(p.page)->findChildren<QWidget*>()) {
                const std::string name = str(widget->objectName());
                if (!widget->isVisible() || name.rfind("Label", 0) == 0) continue;
                found.emplace_back(name,
                                   QRect(widget->mapTo(form.get(), QPoint()), widget->size()));
            }
            return found;
        };
        const auto before = geometries();
        // Guards the comparison: two empty lists would be equal and prove nothing.
        ASSERT_GT(before.size(), 10u);
        for (const auto& [lockout, alert] : p.lockouts) {
            SCOPED_TRACE(lockout);
            // Each lockout stays on while the next is shown, so on the Notifications page the
            // third comparison is made with all three visible.
            form->showLockout(alert, true);
            ASSERT_TRUE(waitFor([&] { return control<QLabel>(lockout)->isVisible(); }));
            QTest::qWait(20);
            EXPECT_EQ(geometries(), before);
        }
        for (const auto& [lockout, alert] : p.lockouts) form->showLockout(alert, false);
        QTest::qWait(20);
        EXPECT_EQ(geometries(), before);
    }
}

TEST(ReadingHint, TellsTheTitleTheTopBarsValuesAndTheAge) {
    struct Case {
        QString temperature;
        QString battery;
        std::optional<std::int64_t> secondsAgo;
        std::string hint;
    };
    // Minutes are whole and rounded down: 150 seconds give 2, 59 give 0 and 3600 give 60, with no
    // change to hours. The values are texts and pass as they are, so "3,95" keeps its comma. An
    // empty value drops out with its unit, and no age at all means no reading yet.
    const Case cases[] = {
        {{}, {}, std::nullopt, "Garage \u2014 no reading yet"},
        {QStringLiteral("21.5"), QStringLiteral("3.95"), 150,
         "Garage \u2014 21.5 \u00b0C, 3.95 V, 2 min ago"},
        {QStringLiteral("21.5"), QStringLiteral("3,95"), 0,
         "Garage \u2014 21.5 \u00b0C, 3,95 V, 0 min ago"},
        // No battery voltage with this reading.
        {QStringLiteral("-4"), {}, 3600, "Garage \u2014 -4 \u00b0C, 60 min ago"},
        {QString(), QStringLiteral("4.00"), 59, "Garage \u2014 4.00 V, 0 min ago"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            str(readingHint(QStringLiteral("Garage"), c.temperature, c.battery, c.secondsAgo)),
            c.hint);
}

// The icon's hint follows each reading and the minute, by the window's clock.
TEST_F(DesktopWindow, IconHintTellsTheLatestReadingAndItsAge) {
    // Before open(), since the window is given the clock when it is made. Later changes through
    // the reference are seen at the window's next look.
    std::int64_t& now = fixClock(1'800'000'000);
    writeSettings("ChartTitle=Garage\r\n");
    open();
    EXPECT_EQ(str(tray().hint()), "Garage \u2014 no reading yet");
    form->batteryShown(QStringLiteral("3.95"));
    form->readingShown(QStringLiteral("21.5"));
    EXPECT_EQ(str(tray().hint()), "Garage \u2014 21.5 \u00b0C, 3.95 V, 0 min ago");

    // 130 seconds are two whole minutes and 10 seconds over, so the hint should say 2.
    now += 130;
    auto* minute = control<QTimer>("tmrTrayHint");
    // Shortens the running timer, so that the hint is renewed within milliseconds and the test
    // need not wait for a real minute.
    minute->setInterval(10);
    EXPECT_TRUE(waitFor([&] {
        return str(tray().hint()) == "Garage \u2014 21.5 \u00b0C, 3.95 V, 2 min ago";
    })) << str(tray().hint());
    form->batteryShown(QStringLiteral("3.90"));
    form->readingShown(QStringLiteral("22"));
    // The age is back at 0 because it counts from the newest reading, taken at the moved clock.
    EXPECT_EQ(str(tray().hint()), "Garage \u2014 22 \u00b0C, 3.90 V, 0 min ago");
}

TEST(ChartAddress, IsTheBoundAddressOrTheHostsFirstOne) {
    const std::vector<std::string> own{"192.168.1.20", "10.0.0.5"};
    EXPECT_EQ(str(chartAddress(QStringLiteral("127.0.0.1"), 8080, own)),
              "http://127.0.0.1:8080/HighChart.htm");
    EXPECT_EQ(str(chartAddress(QStringLiteral("0.0.0.0"), 80, own)),
              "http://192.168.1.20:80/HighChart.htm");
    EXPECT_EQ(str(chartAddress(QStringLiteral("0.0.0.0"), 80, {})),
              "http://127.0.0.1:80/HighChart.htm");
}

// While the server listens, the first status panel's hint and Edit > Copy
// Chart Address give where a browser opens the chart.
TEST_F(DesktopWindow, ChartAddressWhileTheServerListens) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    const std::string portText = std::to_string(port);
    writeSettings("Port=" + portText + "\r\nUseThisIP=1\r\nIP=127.0.0.1\r\n");
    open();
    // value(0) gives a null pointer for an empty list, which the next line reports; first() would
    // not allow that.
    auto* firstPanel = control<QStatusBar>("StatusBar1")->findChildren<QLabel*>().value(0);
    ASSERT_NE(firstPanel, nullptr);
    auto* copyAddress = control<QAction>("mnuCopyAddress");
    // Sends the signal that comes before the menu opens, which is when the item's state is
    // renewed, without putting a menu on the screen.
    auto editOpens = [&] { emit control<QMenu>("Edit1")->aboutToShow(); };
    editOpens();
    EXPECT_FALSE(copyAddress->isEnabled());
    EXPECT_EQ(str(form->chartAddress()), "");

    std::vector<std::string> own;
    try {
        own = hostIPv4Addresses();
    } catch (const std::exception&) {
    }
    struct Case {
        bool useThisIP;
        std::string host;
    };
    const Case cases[] = {{true, "127.0.0.1"}, {false, own.empty() ? "127.0.0.1" : own.front()}};
    auto* server = control<QPushButton>("btnServer");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        showPage("TabSheet2");
        auto* useThisIP = control<QCheckBox>("cbUseThisIP");
        // A click flips the box, so it is made only when the state differs: the first round finds
        // the box on from the settings, the second switches it off.
        if (useThisIP->isChecked() != c.useThisIP) useThisIP->click();
        QTest::mouseClick(server, Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return server->text() == QLatin1String("Stop Server"); }));
        const std::string address = "http://" + c.host + ":" + portText + "/HighChart.htm";
        EXPECT_TRUE(waitFor([&] { return str(form->chartAddress()) == address; }))
            << str(form->chartAddress());
        EXPECT_EQ(str(firstPanel->toolTip()), address);
        editOpens();
        ASSERT_TRUE(copyAddress->isEnabled());
        // Emptied so that the address copied in the round before cannot pass for this one; the two
        // may be equal.
        QApplication::clipboard()->clear();
        copyAddress->trigger();
        EXPECT_EQ(str(QApplication::clipboard()->text()), address);

        QTest::mouseClick(server, Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return server->text() == QLatin1String("Start Server"); }));
        EXPECT_TRUE(waitFor([&] { return form->chartAddress().isEmpty(); }));
        EXPECT_EQ(str(firstPanel->toolTip()), "");
        // The item's state is renewed on opening, so the menu must be asked again after the server
        // has stopped.
        editOpens();
        EXPECT_FALSE(copyAddress->isEnabled());
    }
}

}  // namespace
}  // namespace corvalis::test
