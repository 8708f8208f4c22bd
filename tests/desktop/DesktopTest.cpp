#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QToolTip>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "DesktopSession.h"
#include "XSession.h"
#include "app/TForm1.h"
#include "app/TrayIcon.h"
#include "core/Clock.h"
#include "core/DisplayPort.h"
#include "support/ProgramLauncher.h"
#include "support/RawClient.h"
#include "support/TempFolder.h"

namespace corvalis::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int waitMs = 15000;

std::string str(const QString& text) {
    return text.toStdString();
}

// The window on a real X server with a window manager and a notification
// area, seen both from inside Qt and as the X server has it.
class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!desktopSession.missing.empty()) {
            std::string names;
            for (const auto& name : desktopSession.missing) names += " " + name;
            GTEST_SKIP() << "not installed (scripts/setup installs them):" << names;
        }
        ASSERT_TRUE(desktopSession.up) << desktopSession.why;
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.path()));
    }

    void TearDown() override { form.reset(); }

    void start(const std::string& settings) {
        folder.write("corvalis.ini", "[ESP8266]\r\n" + settings);
        form = std::make_unique<TForm1>(folder.path() + "/corvalis");
        form->showAtStart();
    }

    template <typename T>
    T* control(const char* name) const {
        auto* found = form->findChild<T*>(QString::fromLatin1(name));
        if (!found) throw std::logic_error(std::string("no ") + name);
        return found;
    }

    [[nodiscard]] TrayIcon& tray() const { return *control<TrayIcon>("TrayIcon"); }

    [[nodiscard]] std::string windowId() const {
        return std::to_string(static_cast<std::uint64_t>(form->winId()));
    }

    // The window as the X server and the window manager see it.
    [[nodiscard]] bool mapped() const {
        return runTool("xwininfo -id " + windowId()).find("Map State: IsViewable") !=
               std::string::npos;
    }
    [[nodiscard]] std::string wmState() const {
        const std::string state = runTool("xprop -id " + windowId() + " WM_STATE");
        for (const char* name : {"Normal", "Iconic", "Withdrawn"})
            if (state.find(std::string("window state: ") + name) != std::string::npos) return name;
        return "none";
    }

    // A real click of the X server's pointer.
    static void click(QPoint at, int button) {
        // Without --sync, which waits for ever when the pointer is there already.
        runTool("xdotool mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) +
                " sleep 0.1 click " + std::to_string(button));
    }

    static bool waitFor(const std::function<bool()>& condition) {
        return QTest::qWaitFor(condition, waitMs);
    }

    // The window is on the screen. Qt's own wait gives up after five
    // seconds, which a busy machine can take to map the window.
    [[nodiscard]] bool exposed() const { return QTest::qWaitForWindowExposed(form.get(), waitMs); }

    // Where the notification area holds an icon, on the screen: trayer
    // makes a socket window in its panel for each icon it takes in. Empty
    // while it holds none.
    [[nodiscard]] static QRect dockedIcon() {
        const std::string tree = runTool("xwininfo -root -tree");
        std::istringstream lines(tree);
        std::string line;
        bool inPanel = false;
        std::size_t panelIndent = 0;
        // "0x600026 (has no name): ()  22x30+1+1  +1257+1"
        const std::regex socket(
            R"(^\s*0x[0-9a-f]+ .*\s(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$)");
        while (std::getline(lines, line)) {
            const std::size_t indent = line.find_first_not_of(' ');
            if (line.find("(\"panel\" \"trayer\")") != std::string::npos) {
                inPanel = true;
                panelIndent = indent;
                continue;
            }
            if (!inPanel || indent == std::string::npos || line.find("child") != std::string::npos)
                continue;
            if (indent <= panelIndent) break;
            std::smatch m;
            if (std::regex_match(line, m, socket) && std::stoi(m[1]) > 1 && std::stoi(m[2]) > 1)
                return {std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[1]), std::stoi(m[2])};
        }
        return {};
    }

    // Right-clicks the icon until its menu opens: a click may come before
    // the icon, just taken in, is ready for the pointer.
    [[nodiscard]] bool openIconMenu(QMenu* menu) const {
        for (int attempt = 0; attempt < 10; ++attempt) {
            click(dockedIcon().center(), 3);
            if (QTest::qWaitFor([&] { return menu->isVisible(); }, 1000)) return true;
        }
        return false;
    }

    // The icon is in the notification area once trayer has taken it in.
    [[nodiscard]] bool iconDocked() const { return tray().iconShown() && !dockedIcon().isEmpty(); }

    TempFolder folder;
    TempFolder config;
    std::unique_ptr<TForm1> form;
};

TEST_F(Desktop, MinimisingToTheNotificationAreaAndRestoringFromItsMenu) {
    start("Minimize=1\r\n");
    ASSERT_TRUE(exposed());
    ASSERT_TRUE(waitFor([&] { return wmState() == "Normal" && mapped(); })) << wmState();
    EXPECT_FALSE(tray().iconShown());
    EXPECT_TRUE(dockedIcon().isEmpty());

    // Minimised as the user does, through the window manager.
    runTool("xdotool windowminimize " + windowId());
    ASSERT_TRUE(waitFor([&] { return !form->isVisible() && iconDocked(); }))
        << "visible " << form->isVisible() << ", icon " << tray().iconShown();
    EXPECT_FALSE(mapped());
    EXPECT_NE(wmState(), "Normal");

    // A right click on the icon opens its menu.
    auto* menu = control<QMenu>("PopupMenu1");
    ASSERT_TRUE(openIconMenu(menu));
    std::vector<std::string> items;
    for (const QAction* action : menu->actions())
        items.push_back(action->isSeparator() ? "-" : str(action->text()));
    EXPECT_THAT(items, ElementsAre("Restore", "-", "Close"));

    auto* restore = control<QAction>("Restore1");
    click(menu->mapToGlobal(menu->actionGeometry(restore).center()), 1);
    ASSERT_TRUE(waitFor([&] { return form->isVisible() && mapped() && wmState() == "Normal"; }))
        << wmState();
    EXPECT_FALSE(form->isMinimized());
    EXPECT_TRUE(waitFor([&] { return !tray().iconShown() && dockedIcon().isEmpty(); }));
}

TEST_F(Desktop, StartMinimizedAloneGivesAnIconicWindowAndNoIcon) {
    start("StartMinimized=1\r\n");
    // The chart view puts in its drawing surface once its engine is ready.
    // On a busy machine that comes after the window was mapped minimised,
    // and the window's native window is then made anew.
    auto* view = control<QWebEngineView>("WebBrowser1");
    ASSERT_TRUE(waitFor([&] {
        return !view->findChildren<QWidget*>().isEmpty() && wmState() == "Iconic";
    })) << wmState();
    QTest::qWait(500);
    EXPECT_EQ(wmState(), "Iconic");
    EXPECT_TRUE(form->isMinimized());
    EXPECT_FALSE(tray().iconShown());
    EXPECT_TRUE(dockedIcon().isEmpty());
}

TEST_F(Desktop, StartMinimizedToTheNotificationAreaShowsOnlyTheIcon) {
    start("StartMinimized=1\r\nMinimize=1\r\n");
    ASSERT_TRUE(waitFor([&] { return iconDocked(); }));
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(mapped());

    auto* menu = control<QMenu>("PopupMenu1");
    ASSERT_TRUE(openIconMenu(menu));
    click(menu->mapToGlobal(menu->actionGeometry(control<QAction>("Restore1")).center()), 1);
    ASSERT_TRUE(waitFor([&] { return form->isVisible() && mapped() && wmState() == "Normal"; }))
        << wmState();
    EXPECT_TRUE(waitFor([&] { return !tray().iconShown() && dockedIcon().isEmpty(); }));
}

// A box that start-up opens comes before the window, and still shows in
// front of it.
TEST_F(Desktop, StartUpErrorBoxIsInFrontOfTheWindow) {
    folder.write("Data/HCDataFile.txt", ";;\r\n");
    start("");
    ASSERT_TRUE(exposed());
    QMessageBox* box = nullptr;
    ASSERT_TRUE(waitFor([&] {
        const auto boxes = form->findChildren<QMessageBox*>();
        box = boxes.isEmpty() ? nullptr : boxes.first();
        return box && box->isVisible();
    }));
    const std::string boxId = std::to_string(static_cast<std::uint64_t>(box->winId()));
    // The box belongs to the window as the desktop has it now.
    auto transientFor = [&] { return runTool("xprop -id " + boxId + " WM_TRANSIENT_FOR"); };
    const auto hex = [](WId id) { return QStringLiteral("0x%1").arg(id, 0, 16).toStdString(); };
    EXPECT_TRUE(waitFor([&] {
        return transientFor().find(hex(form->winId())) != std::string::npos;
    })) << transientFor()
        << " window " << hex(form->winId());
    // The window manager's stacking order, from the bottom up.
    auto stackedAbove = [&] {
        const std::string order = runTool("xprop -root -notype _NET_CLIENT_LIST_STACKING");
        const std::size_t window = order.find(hex(form->winId()));
        const std::size_t above = order.find(hex(box->winId()));
        return window != std::string::npos && above != std::string::npos && above > window;
    };
    EXPECT_TRUE(waitFor(stackedAbove)) << runTool("xprop -root _NET_CLIENT_LIST_STACKING");
    delete box;
}

// The real program, hidden in the notification area: Close in the icon's
// menu ends it, once it has saved the settings. Qt itself ends a program
// only when its last visible window closes.
TEST_F(Desktop, CloseFromTheIconsMenuEndsTheHiddenProgram) {
    folder.write("corvalis.ini", "[ESP8266]\r\nStartMinimized=1\r\nMinimize=1\r\n");
    // The program beside its settings, with session folders of its own, on
    // the tests' desktop. Under AddressSanitizer the program's own leaks are
    // checked by the tests that run it offscreen; on X, Mesa's GL driver
    // leaves allocations that the check, run after the driver is unloaded,
    // can put to no one.
    TempFolder session;
    ProgramLauncher launcher(folder.path(), session.path());
    launcher.makeFolders();
    launcher.install(CORVALIS_PROGRAM);
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> onTheDesktop{
        "QT_QPA_PLATFORM=xcb", "DISPLAY=" + desktopSession.display,
        std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0"};
    if (::geteuid() == 0) onTheDesktop.emplace_back("QTWEBENGINE_DISABLE_SANDBOX=1");
    const std::string output = session.path() + "/output.log";
    const std::string failure = launcher.start(onTheDesktop, session.path(), output);
    ASSERT_TRUE(failure.empty()) << failure;
    ChildProcess& program = launcher.process();

    ASSERT_TRUE(waitFor([&] { return !dockedIcon().isEmpty(); })) << "no icon";
    // The program's windows that are up: its icon, and its menu once open.
    auto menuWindow = [&]() -> QRect {
        std::istringstream tree(runTool("xwininfo -root -tree"));
        std::vector<std::string> programs;
        for (std::string line; std::getline(tree, line);)
            if (line.find("(\"corvalis\" \"Corvalis\")") != std::string::npos)
                programs.push_back(line.substr(line.find("0x"),
                                               line.find(' ', line.find("0x")) - line.find("0x")));
        for (const std::string& id : programs) {
            const std::string geometry = runTool("xwininfo -id " + id);
            std::smatch m;
            static const std::regex at(
                R"(Absolute upper-left X:\s+(-?\d+)[\s\S]*Absolute upper-left Y:\s+(-?\d+)[\s\S]*Width:\s+(\d+)[\s\S]*Height:\s+(\d+))");
            if (!std::regex_search(geometry, m, at)) continue;
            const QRect found(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]));
            // A menu: up, and taller than the icon.
            if (geometry.find("IsViewable") != std::string::npos && found.height() > 30 &&
                found.width() < 400)
                return found;
        }
        return {};
    };
    QRect menu;
    for (int attempt = 0; attempt < 10 && menu.isEmpty(); ++attempt) {
        click(dockedIcon().center(), 3);
        (void)QTest::qWaitFor([&] { return !(menu = menuWindow()).isEmpty(); }, 1000);
    }
    ASSERT_FALSE(menu.isEmpty()) << "the icon's menu did not open";
    // Close is the menu's last item.
    click(QPoint(menu.center().x(), menu.bottom() - 8), 1);

    const bool ended = waitFor([&] { return !program.running(); });
    ASSERT_TRUE(ended) << "the program is still running; its output:\n" << readFile(output);
    const int status = program.waitForExit(std::chrono::milliseconds(0)).value_or(-1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "; its output:\n"
                                                               << readFile(output);
    EXPECT_THAT(readFile(folder.path() + "/corvalis.ini"),
                HasSubstr("\r\nChartTitle=Chart Title\r\n"));
}

// Eats the requests for a hover's hint while it lives.
class NoHoverHints : public QObject {
public:
    NoHoverHints() { QCoreApplication::instance()->installEventFilter(this); }
    ~NoHoverHints() override { QCoreApplication::instance()->removeEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::ToolTip; }
};

// The keyboard as a user has it, through the X server: the menus' mnemonics
// and the commands' keys. (Key presses come from xdotool; the accessibility
// bus is not driven here.)
class DesktopKeys : public Desktop {
protected:
    // The window has the keyboard, as after a click on it.
    void activate() const {
        runTool("xdotool windowactivate --sync " + windowId());
        ASSERT_TRUE(waitFor([&] { return form->isActiveWindow(); }));
    }
    static void key(const std::string& keys) { runTool("xdotool key --delay 50 " + keys); }
    [[nodiscard]] QMenu* openMenu() const {
        for (auto* menu : form->findChildren<QMenu*>())
            if (menu->isVisible()) return menu;
        return nullptr;
    }
};

TEST_F(DesktopKeys, AltLettersOpenTheMenusAndTheKeysRunTheirCommands) {
    start("");
    ASSERT_TRUE(exposed());
    activate();
    const std::pair<const char*, const char*> menus[] = {
        {"alt+f", "File1"}, {"alt+e", "Edit1"}, {"alt+h", "Help1"}};
    for (const auto& [keys, name] : menus) {
        SCOPED_TRACE(keys);
        key(keys);
        EXPECT_TRUE(waitFor([&] { return openMenu() == control<QMenu>(name); }));
        key("Escape Escape");
        ASSERT_TRUE(waitFor([&] { return openMenu() == nullptr; }));
        activate();
    }

    // An item's own letter, in its open menu: Help > About...
    key("alt+h");
    ASSERT_TRUE(waitFor([&] { return openMenu() == control<QMenu>("Help1"); }));
    key("a");
    QMessageBox* about = nullptr;
    ASSERT_TRUE(waitFor([&] {
        const auto boxes = form->findChildren<QMessageBox*>();
        about = boxes.isEmpty() ? nullptr : boxes.first();
        return about && about->isVisible();
    }));
    EXPECT_THAT(str(about->text()), HasSubstr("Version "));
    delete about;
    activate();

    // Ctrl+Shift+C is Copy Chart on the Chart page, wherever the focus is
    // (after a menu it is on the menu bar).
    QSignalSpy copied(control<QPushButton>("btnCopy"), &QPushButton::clicked);
    key("ctrl+shift+c");
    EXPECT_TRUE(waitFor([&] { return copied.count() == 1; }))
        << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className()
                                        : "no focus")
        << " enabled " << control<QPushButton>("btnCopy")->isEnabled();
    for (auto* box : form->findChildren<QMessageBox*>()) delete box;
    activate();

    // Ctrl+Q is File > Close.
    key("ctrl+q");
    EXPECT_TRUE(waitFor([&] { return !form->isVisible() && !mapped(); }));
}

// A "?" panel's hint opens on a click, and on Space when the panel has the
// focus, not only when the pointer rests on it.
TEST_F(DesktopKeys, HelpPanelHintOpensOnSpaceAndOnAClick) {
    start("");
    ASSERT_TRUE(exposed());
    control<QTabWidget>("PageControl1")->setCurrentWidget(control<QWidget>("TabSheet2"));
    activate();
    // The pointer away from the window: no hovering.
    runTool("xdotool mousemove 0 0");
    auto* panel = control<QLabel>("Panel9");
    auto hintOf = [&](QLabel* p) {
        return [p] { return QToolTip::isVisible() && QToolTip::text() == p->toolTip(); };
    };
    panel->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitFor([&] { return panel->hasFocus(); }));
    key("space");
    EXPECT_TRUE(waitFor(hintOf(panel)));
    // It stays while nothing else happens.
    QTest::qWait(2000);
    EXPECT_TRUE(hintOf(panel)());

    QToolTip::hideText();
    ASSERT_TRUE(waitFor([] { return !QToolTip::isVisible(); }));
    // Hovering is kept from showing any hint here, so that only the click
    // can have shown it.
    NoHoverHints noHover;
    auto* other = control<QLabel>("Panel8");
    click(other->mapToGlobal(other->rect().center()), 1);
    EXPECT_TRUE(waitFor(hintOf(other)));
    QToolTip::hideText();
}

// A lockout coming moves nothing on the Notifications page, as the window
// manager has the window.
TEST_F(Desktop, LockoutShowsWithoutMovingTheOtherFields) {
    start("");
    ASSERT_TRUE(exposed());
    control<QTabWidget>("PageControl1")->setCurrentWidget(control<QWidget>("TabSheet3"));
    QTest::qWait(300);
    auto geometries = [&] {
        std::vector<std::pair<std::string, QRect>> found;
        for (auto* widget : control<QWidget>("TabSheet3")->findChildren<QWidget*>()) {
            const std::string name = str(widget->objectName());
            if (!widget->isVisible() || name.empty() || name.rfind("Label", 0) == 0) continue;
            found.emplace_back(name, QRect(widget->mapToGlobal(QPoint()), widget->size()));
        }
        return found;
    };
    const auto before = geometries();
    // The group, its "?" panel, the three alert rows and the mail fields.
    ASSERT_GE(before.size(), 18u);
    form->showLockout(Alert::HighTemp, true);
    auto* lockout = control<QLabel>("Label16");
    ASSERT_TRUE(waitFor([&] { return lockout->isVisible(); }));
    QTest::qWait(300);
    EXPECT_EQ(geometries(), before);
    EXPECT_FALSE(lockout->visibleRegion().isEmpty());
    form->showLockout(Alert::HighTemp, false);
    QTest::qWait(300);
    EXPECT_EQ(geometries(), before);
}

// The window's outer box, frame and title bar included, as the X server
// has it: the window's own box and the frame the window manager put
// around it (_NET_FRAME_EXTENTS).
QRect framedOnTheServer(WId window) {
    const std::string id = std::to_string(static_cast<std::uint64_t>(window));
    static const std::regex at(
        R"(Absolute upper-left X:\s+(-?\d+)[\s\S]*Absolute upper-left Y:\s+(-?\d+)[\s\S]*Width:\s+(\d+)[\s\S]*Height:\s+(\d+))");
    static const std::regex extents(R"(= (\d+), (\d+), (\d+), (\d+))");
    const std::string info = runTool("xwininfo -id " + id);
    const std::string frame = runTool("xprop -id " + id + " _NET_FRAME_EXTENTS");
    std::smatch m;
    std::smatch e;
    if (!std::regex_search(info, m, at) || !std::regex_search(frame, e, extents)) return {};
    const int left = std::stoi(e[1]);
    const int right = std::stoi(e[2]);
    const int top = std::stoi(e[3]);
    const int bottom = std::stoi(e[4]);
    return {std::stoi(m[1]) - left, std::stoi(m[2]) - top, std::stoi(m[3]) + left + right,
            std::stoi(m[4]) + top + bottom};
}

// The window opens 900 by 550 with its frame, centred as it stands with
// its frame, and cannot be made smaller than that; a window started
// minimised comes back the same way.
TEST_F(Desktop, SmallestAndStartingSizeIncludeTheFrame) {
    const struct {
        const char* what;
        const char* settings;
    } cases[] = {{"shown", ""}, {"started minimised, restored", "StartMinimized=1\r\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        form.reset();
        start(c.settings);
        if (form->isMinimized()) {
            ASSERT_TRUE(waitFor([&] { return wmState() == "Iconic"; })) << wmState();
            form->showNormal();
        }
        ASSERT_TRUE(exposed());
        const QSize outer(900, 550);
        ASSERT_TRUE(waitFor([&] { return framedOnTheServer(form->winId()).size() == outer; }))
            << framedOnTheServer(form->winId()).width() << "x"
            << framedOnTheServer(form->winId()).height();
        // Openbox gives a frame: the inside is smaller than the outer box.
        EXPECT_LT(form->height(), outer.height());
        const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
        const QPoint framed = framedOnTheServer(form->winId()).center();
        EXPECT_LE(std::abs(framed.x() - centre.x()), 1) << framed.x() << " " << centre.x();
        EXPECT_LE(std::abs(framed.y() - centre.y()), 1) << framed.y() << " " << centre.y();

        // Made smaller through the window manager, it stays at the smallest.
        runTool("xdotool windowsize " + windowId() + " 300 200");
        QTest::qWait(500);
        EXPECT_EQ(framedOnTheServer(form->winId()).size(), outer);
        runTool("xdotool windowsize " + windowId() + " 1000 700");
        EXPECT_TRUE(waitFor([&] { return form->size() == QSize(1000, 700); }));
        runTool("xdotool windowsize " + windowId() + " 300 200");
        EXPECT_TRUE(waitFor([&] { return framedOnTheServer(form->winId()).size() == outer; }));
    }
}

// The controls that make up a page: those laid out on it or in one of its
// groups, not the parts inside a control.
std::vector<QWidget*> controlsOf(QWidget* page) {
    std::vector<QWidget*> found;
    for (auto* widget : page->findChildren<QWidget*>()) {
        QWidget* parent = widget->parentWidget();
        if (parent == page || qobject_cast<QGroupBox*>(parent)) found.push_back(widget);
    }
    return found;
}

// The settings of a program with two transmitters beyond the first.
constexpr const char* threeDevices =
    "ChartTitle=Garage\r\nID=T1\r\n[Extras]\r\nDevices=freezer,greenhouse\r\nfreezer.ID=FZ1\r\n"
    "freezer.ChartTitle=Freezer\r\nfreezer.HighTemp=-12\r\ngreenhouse.ID=GH\r\n"
    "greenhouse.ChartTitle=Greenhouse\r\n";

// A control whole: inside its parent and the page, and as large as it asks
// to be, so that no caption is cut.
void expectWhole(QWidget* widget, QWidget* page) {
    const QString name = widget->objectName().isEmpty()
                             ? QString::fromLatin1(widget->metaObject()->className()) +
                                   QLatin1Char(' ') + widget->property("text").toString()
                             : widget->objectName();
    SCOPED_TRACE(str(name));
    const QRect onPage(widget->mapTo(page, QPoint()), widget->size());
    EXPECT_TRUE(page->rect().contains(onPage))
        << onPage.x() << "," << onPage.y() << " " << onPage.width() << "x" << onPage.height()
        << " on a page of " << page->width() << "x" << page->height();
    EXPECT_TRUE(widget->parentWidget()->rect().contains(widget->geometry()));
    // The chart view takes whatever room the page has.
    if (widget->findChild<QWebEngineView*>()) {
        EXPECT_EQ(widget->geometry(), page->layout()->contentsRect());
        return;
    }
    // One of a fixed size (the gauge) has that size.
    if (widget->minimumSize() == widget->maximumSize()) {
        EXPECT_EQ(widget->size(), widget->minimumSize());
        return;
    }
    // A table scrolls: it needs only the room to do so.
    const QSize hint =
        qobject_cast<QAbstractScrollArea*>(widget) ? widget->minimumSizeHint() : widget->sizeHint();
    const int high =
        widget->hasHeightForWidth() ? widget->heightForWidth(widget->width()) : hint.height();
    EXPECT_GE(widget->height(), high);
    EXPECT_GE(widget->width(), widget->minimumSizeHint().width());
}

// At the smallest size every control of every page is whole: inside its
// page and its group, and as high as it asks to be (as wide too, so that
// no caption is cut); so is every control of the top bar. With more
// transmitters, also the device chooser and the Devices page.
TEST_F(Desktop, EveryPageHoldsItsControlsAtTheSmallestSize) {
    struct Case {
        const char* what;
        const char* settings;
        int pages;
    };
    const Case cases[] = {{"one transmitter", "", 4}, {"three transmitters", threeDevices, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.settings);
        ASSERT_TRUE(exposed());
        for (auto* box : form->findChildren<QMessageBox*>()) delete box;
        runTool("xdotool windowsize " + windowId() + " 300 200");
        ASSERT_TRUE(waitFor([&] {
            return framedOnTheServer(form->winId()).size() == QSize(900, 550);
        })) << framedOnTheServer(form->winId()).width()
            << "x" << framedOnTheServer(form->winId()).height();
        // The lockouts are laid out as when they show.
        for (Alert alert : {Alert::Battery, Alert::HighTemp, Alert::LowTemp, Alert::NoReading})
            form->showLockout(alert, true);
        auto* topBar = control<QWidget>("Panel1");
        for (auto* widget : topBar->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (!widget->isHidden()) expectWhole(widget, topBar);
        EXPECT_EQ(control<QWidget>("cbDevice")->isHidden(), c.pages == 4);
        auto* pages = control<QTabWidget>("PageControl1");
        ASSERT_EQ(pages->count(), c.pages);
        for (int i = 0; i < pages->count(); ++i) {
            QWidget* page = pages->widget(i);
            SCOPED_TRACE(str(pages->tabText(i)));
            pages->setCurrentIndex(i);
            ASSERT_TRUE(waitFor([&] { return page->isVisible(); }));
            QTest::qWait(200);
            const std::vector<QWidget*> controls = controlsOf(page);
            ASSERT_FALSE(controls.empty());
            for (QWidget* widget : controls)
                if (!widget->isHidden()) expectWhole(widget, page);
        }
        form.reset();
    }
}

// The device chooser from the keyboard: its label's letter takes the focus
// to it, and the arrow keys go through the transmitters, the top bar
// showing each one's latest reading.
TEST_F(DesktopKeys, ADeviceIsChosenFromTheKeyboard) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    start("Port=" + std::to_string(port) + "\r\nAuto=1\r\nUseThisIP=1\r\nIP=127.0.0.1\r\n" +
          threeDevices);
    ASSERT_TRUE(exposed());
    for (const char* id : {"T1", "FZ1"}) {
        const std::string temperature = std::string(id) == "T1" ? "21.5" : "-18";
        EXPECT_EQ(get(port, "/?id=" + std::string(id) + "&leftaxis=" + temperature +
                                "&rightaxis=3900&rssi=-70&interval=5")
                      .status,
                  200);
    }
    auto* temperature = control<QLabel>("Label3");
    ASSERT_TRUE(waitFor([&] { return str(temperature->text()) == "Temperature: 21.5c"; }));
    auto* chooser = control<QComboBox>("cbDevice");
    activate();
    key("alt+d");
    ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == chooser; }));
    key("Down");
    EXPECT_TRUE(waitFor([&] { return chooser->currentIndex() == 1; }));
    EXPECT_TRUE(waitFor([&] { return str(temperature->text()) == "Temperature: -18c"; }))
        << str(temperature->text());
    key("Down");
    EXPECT_TRUE(waitFor([&] { return str(chooser->currentText()) == "Greenhouse"; }));
    EXPECT_TRUE(waitFor([&] { return temperature->text().isEmpty(); }));
    key("Home");
    EXPECT_TRUE(waitFor([&] { return str(temperature->text()) == "Temperature: 21.5c"; }))
        << str(temperature->text());
}

// The pages, their tabs and every control on them are in the window's font
// (Arial 8 points, or the desktop's stand-in for it), as the menu, the top
// bar and the status bar are; only the "?" panels have their bold navy
// Arial 9 points, and the signal strength its Courier New. A level field
// marked as wrong keeps the font too.
TEST_F(Desktop, EveryControlIsInTheWindowsFont) {
    // With more transmitters also the chooser and the Devices page.
    for (const std::string& more : {std::string(), std::string(threeDevices)}) {
        SCOPED_TRACE(more.empty() ? "one transmitter" : "three transmitters");
        start("Volts=3.1v\r\n" + more);
        ASSERT_TRUE(exposed());
        ASSERT_FALSE(control<QLineEdit>("edVolts")->toolTip().isEmpty()) << "not marked as wrong";
        const QFontInfo window(form->font());
        EXPECT_EQ(form->font().pointSize(), 8);
        EXPECT_EQ(str(form->font().family()), "Arial");
        std::vector<QWidget*> everything{form->menuBar(), control<QStatusBar>("StatusBar1")};
        for (auto* widget : control<QWidget>("Panel1")->findChildren<QWidget*>())
            everything.push_back(widget);
        auto* pages = control<QTabWidget>("PageControl1");
        everything.push_back(pages->tabBar());
        everything.push_back(control<QLabel>("Panel3"));
        for (int i = 0; i < pages->count(); ++i) {
            pages->setCurrentIndex(i);
            QTest::qWait(100);
            everything.push_back(pages->widget(i));
            for (auto* widget : pages->widget(i)->findChildren<QWidget*>()) {
                // The chart view draws the page in the page's own fonts.
                if (widget->inherits("QWebEngineView") ||
                    qobject_cast<QWebEngineView*>(widget->parentWidget()))
                    continue;
                everything.push_back(widget);
            }
        }
        int read = 0;
        for (QWidget* widget : everything) {
            const std::string name = str(widget->objectName());
            SCOPED_TRACE(name + " " + widget->metaObject()->className());
            const auto* label = qobject_cast<QLabel*>(widget);
            const bool helpPanel = label && label->text() == QLatin1String("?");
            const QFontInfo font(widget->font());
            // What the widget is drawn with, style sheets included.
            EXPECT_EQ(str(widget->fontInfo().family()), str(font.family()));
            EXPECT_EQ(widget->fontInfo().pixelSize(), font.pixelSize());
            if (name == "Label1") {
                EXPECT_EQ(str(font.family()),
                          str(QFontInfo(QFont(QStringLiteral("Courier New"))).family()));
                continue;
            }
            EXPECT_EQ(str(font.family()), str(window.family()));
            if (helpPanel) {
                EXPECT_EQ(widget->font().pointSize(), 9);
                EXPECT_TRUE(widget->font().bold());
                continue;
            }
            EXPECT_EQ(font.pixelSize(), window.pixelSize());
            ++read;
        }
        EXPECT_GT(read, 100);
        form.reset();
    }
}

// A real reading from 127.0.0.1: the chart's address shows on the status
// bar while the server listens, and the icon's hint tells the reading.
TEST_F(Desktop, ChartAddressAndTheIconsHintAfterAReading) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    const std::string portText = std::to_string(port);
    start("ChartTitle=Garage\r\nID=T1\r\nPort=" + portText +
          "\r\nAuto=1\r\nUseThisIP=1\r\nIP=127.0.0.1\r\nMinimize=1\r\n");
    ASSERT_TRUE(exposed());
    const std::string address = "http://127.0.0.1:" + portText + "/HighChart.htm";
    ASSERT_TRUE(waitFor([&] { return str(form->chartAddress()) == address; }))
        << str(form->chartAddress());

    // Hovering the first status panel shows the address.
    auto* firstPanel = control<QStatusBar>("StatusBar1")->findChildren<QLabel*>().value(0);
    ASSERT_NE(firstPanel, nullptr);
    EXPECT_EQ(str(firstPanel->toolTip()), address);
    runTool("xdotool windowactivate --sync " + windowId());
    runTool("xdotool mousemove " + std::to_string(firstPanel->mapToGlobal(QPoint(20, 5)).x()) +
            " " + std::to_string(firstPanel->mapToGlobal(QPoint(20, 5)).y()));
    EXPECT_TRUE(waitFor([&] { return QToolTip::isVisible() && str(QToolTip::text()) == address; }))
        << str(QToolTip::text());
    runTool("xdotool mousemove 0 0");

    EXPECT_EQ(str(tray().hint()), "Garage \u2014 no reading yet");
    const RawReply reply = get(port, "/?id=T1&leftaxis=21.5&rightaxis=3950&rssi=-60&interval=5");
    EXPECT_EQ(reply.status, 200);
    const std::string expected =
        "Garage \u2014 21.5 \u00b0C, 3" + str(QLocale::system().decimalPoint()) + "95 V, 0 min ago";
    EXPECT_TRUE(waitFor([&] { return str(tray().hint()) == expected; })) << str(tray().hint());

    // The icon, hovered in the notification area, shows it.
    runTool("xdotool windowminimize " + windowId());
    ASSERT_TRUE(waitFor([&] { return !form->isVisible() && iconDocked(); }));
    const QPoint icon = dockedIcon().center();
    runTool("xdotool mousemove " + std::to_string(icon.x()) + " " + std::to_string(icon.y()) +
            " sleep 0.2 mousemove " + std::to_string(icon.x() + 1) + " " +
            std::to_string(icon.y()));
    EXPECT_TRUE(waitFor([&] { return QToolTip::isVisible() && str(QToolTip::text()) == expected; }))
        << str(QToolTip::text());
    runTool("xdotool mousemove 0 0");
}

// Two days of readings, one every ten minutes, with a warm afternoon.
std::string twoDaysOfReadings(double base) {
    std::string log;
    const std::int64_t now = localWallClockNow();
    for (std::int64_t t = now - 2 * 86400; t <= now; t += 600) {
        const double hour = static_cast<double>((t / 3600) % 24);
        const double temperature = base + 8.0 * std::max(0.0, 1.0 - std::abs(hour - 15.0) / 9.0);
        const double volts = 4.1 - 0.4 * static_cast<double>(t - (now - 2 * 86400)) / (2 * 86400.0);
        char line[64];
        std::snprintf(line, sizeof line, "%lld;%.2f;%.2f;-6%d\r\n", static_cast<long long>(t),
                      temperature, volts, static_cast<int>(t / 600 % 7));
        log += line;
    }
    return log;
}

class Pictures : public Desktop {
protected:
    [[nodiscard]] bool chartDrawn() const {
        auto* view = control<QWebEngineView>("WebBrowser1");
        return waitFor([&] {
            bool drawn = false;
            bool done = false;
            view->page()->runJavaScript(
                QStringLiteral("!!document.querySelector('#container svg')"),
                [&](const QVariant& v) {
                    drawn = v.toBool();
                    done = true;
                });
            (void)QTest::qWaitFor([&] { return done; }, 5000);
            return drawn;
        });
    }

    // A picture of each page into target, as the desktop shows the window.
    void shoot(const char* target,
               std::initializer_list<std::pair<const char*, const char*>> shots) const {
        auto* pages = control<QTabWidget>("PageControl1");
        for (const auto& [page, file] : shots) {
            pages->setCurrentWidget(control<QWidget>(page));
            QTest::qWait(1500);
            const QRect frame = form->frameGeometry();
            const QPixmap picture = QGuiApplication::primaryScreen()->grabWindow(
                0, frame.x(), frame.y(), frame.width(), frame.height());
            EXPECT_TRUE(picture.save(
                QDir(QString::fromLocal8Bit(target)).filePath(QString::fromLatin1(file))))
                << file;
        }
    }
};

// Not a check: CORVALIS_SCREENSHOTS=FOLDER writes a picture of each page
// there, as the desktop shows the window (the README's pictures).
TEST_F(Pictures, Screenshots) {
    const char* target = std::getenv("CORVALIS_SCREENSHOTS");
    if (!target) GTEST_SKIP() << "CORVALIS_SCREENSHOTS names no folder";
    folder.write("Data/HCDataFile.txt", twoDaysOfReadings(14.0));
    start(
        "ChartTitle=Greenhouse\r\nDays=2\r\nMaxTemp=30\r\nMinTemp=10\r\nID=T1\r\nPort=8080\r\n"
        "Notify=1\r\nVolts=3.4\r\nResetVolts=3.7\r\ncbHighTemp=1\r\nHighTemp=28\r\n"
        "ResetHighTemp=2\r\nServer=smtp.example.org:587\r\nFrom=greenhouse@example.org\r\n"
        "To=me@example.org\r\nUsername=greenhouse@example.org\r\n");
    ASSERT_TRUE(exposed());
    form->move(40, 40);
    ASSERT_TRUE(chartDrawn());
    shoot(target, {{"TabSheet4", "chart.png"},
                   {"TabSheet2", "settings.png"},
                   {"TabSheet3", "notifications.png"},
                   {"TabSheet5", "extras.png"}});
}

// Not a check either: the pictures with three transmitters, at the
// window's smallest size.
TEST_F(Pictures, ScreenshotsWithDevices) {
    const char* target = std::getenv("CORVALIS_SCREENSHOTS");
    if (!target) GTEST_SKIP() << "CORVALIS_SCREENSHOTS names no folder";
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    folder.write("Data/HCDataFile.txt", twoDaysOfReadings(14.0));
    folder.write("Data/freezer/HCDataFile.txt", twoDaysOfReadings(-22.0));
    start("Days=2\r\nMaxTemp=30\r\nMinTemp=-30\r\nPort=" + std::to_string(port) +
          "\r\nAuto=1\r\nUseThisIP=1\r\nIP=127.0.0.1\r\n" + threeDevices);
    ASSERT_TRUE(exposed());
    for (const char* id : {"T1", "FZ1"})
        (void)get(port, "/?id=" + std::string(id) +
                            "&leftaxis=" + (std::string(id) == "T1" ? "21.5" : "-18.2") +
                            "&rightaxis=3710&rssi=-63&interval=10");
    (void)get(port, "/?id=ESP-3F2A&leftaxis=20");
    form->move(40, 40);
    auto* chooser = control<QComboBox>("cbDevice");
    chooser->setCurrentIndex(1);
    emit chooser->activated(1);
    ASSERT_TRUE(chartDrawn());
    QTest::qWait(2500);
    shoot(target, {{"TabSheet4", "chart-devices.png"}, {"TabSheet6", "devices.png"}});
}

}  // namespace
}  // namespace corvalis::test
