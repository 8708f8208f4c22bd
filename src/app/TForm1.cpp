#include "app/TForm1.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QEvent>
#include <QFileInfo>
#include <QFrame>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlatformSurfaceEvent>
#include <QScreen>
#include <QSpinBox>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QTimeEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "app/ChartTab.h"
#include "app/DevicesPage.h"
#include "app/ExtrasPage.h"
#include "app/LevelFieldCheck.h"
#include "app/MainMenu.h"
#include "app/NotificationsPage.h"
#include "app/QtDisplay.h"
#include "app/QtLocale.h"
#include "app/RunTimers.h"
#include "app/ScriptFiles.h"
#include "app/SettingsPage.h"
#include "app/StandardErrorLine.h"
#include "app/TopBar.h"
#include "app/TrayIcon.h"
#include "app/WindowParts.h"
#include "core/FileNames.h"
#include "core/Host.h"
#include "settings/PasswordProtection.h"

namespace corvalis {

namespace {

// Tells the window each time it is shown, hidden, minimised or restored.
class WindowStateWatch : public QObject {
public:
    WindowStateWatch(QWidget* window, std::function<void()> changed)
        : QObject(window), changed_(std::move(changed)) {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
            case QEvent::Show:
            case QEvent::Hide:
            case QEvent::WindowStateChange:
                changed_();
                break;
            default:
                break;
        }
        return false;
    }

private:
    std::function<void()> changed_;
};

// Keeps the window's open boxes in front of it. The desktop keeps a box in
// front of the window it belongs to; but the window's native window is made
// anew once the chart view first draws (it then needs one that draws with
// OpenGL), and a box opened before that, such as a start-up error, would
// belong to the window that is gone and could sit behind this one. Shown
// again, it belongs to the window there is now.
class BoxesInFront : public QObject {
public:
    explicit BoxesInFront(QWidget* window) : QObject(window), window_(window) {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::WinIdChange || event->type() == QEvent::Show)
            QTimer::singleShot(0, this, [this] { rehome(); });
        return false;
    }

private:
    void rehome() {
        QWindow* now = window_->windowHandle();
        if (!now || !window_->isVisible()) return;
        for (auto* box : window_->findChildren<QMessageBox*>()) {
            QWindow* own = box->windowHandle();
            if (!box->isVisible() || !own || own->transientParent() == now) continue;
            // Hiding a box that waits in a loop of its own would answer it.
            if (box->windowModality() == Qt::ApplicationModal) continue;
            box->hide();
            own->setTransientParent(now);
            box->show();
            box->raise();
        }
    }

    QWidget* window_;
};

// Keeps a minimised window minimised when its native window is made anew.
// That happens when the chart view first puts in its drawing surface, and on
// a busy machine that can come after the window was shown minimised at start.
class StaysMinimisedWhenRemade : public QObject {
public:
    explicit StaysMinimisedWhenRemade(QWidget* window) : QObject(window), window_(window) {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::PlatformSurface) return false;
        switch (static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType()) {
            case QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed:
                wasMinimised_ = window_->isMinimized();
                break;
            case QPlatformSurfaceEvent::SurfaceCreated:
                // The widget still says minimised, but the new native window
                // starts out ordinary; told before it is mapped, it maps
                // minimised.
                if (QWindow* handle = window_->windowHandle(); wasMinimised_ && handle)
                    handle->setWindowStates(handle->windowStates() | Qt::WindowMinimized);
                wasMinimised_ = false;
                break;
        }
        return false;
    }

private:
    QWidget* window_;
    bool wasMinimised_ = false;
};

// The window's smallest and starting size is its outer size, frame and
// title bar included; Qt's sizes are those of the window's inside. Once the
// window manager has framed the window (it says how thick the frame is only
// then), the inside is made that much smaller, and the window is centred
// again as the frame sits. Without a frame the inside is the outer size.
class OuterSizeFit : public QObject {
public:
    OuterSizeFit(QWidget* window, QSize outer) : QObject(window), window_(window), outer_(outer) {
        window->setMinimumSize(outer);
        window->resize(outer);
        centre();
        window->installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
            case QEvent::Show:
            case QEvent::WindowStateChange:
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Paint:
                fit();
                break;
            default:
                break;
        }
        return false;
    }

private:
    void fit() {
        QWindow* handle = window_->windowHandle();
        // A minimised window is left alone: moved or resized, the window
        // manager may bring it back. It is fitted once it shows.
        if (!handle || !window_->isVisible() || window_->isMinimized()) return;
        const QMargins frame = handle->frameMargins();
        if (frame.isNull()) return;
        window_->removeEventFilter(this);
        const QSize inside =
            outer_ - QSize(frame.left() + frame.right(), frame.top() + frame.bottom());
        // Still as it started: not yet resized by the user or a restore.
        const bool asStarted = window_->size() == outer_;
        window_->setMinimumSize(inside.expandedTo(QSize(0, 0)));
        if (!asStarted) return;
        window_->resize(inside);
        centre();
    }

    // A window's position is that of its frame.
    void centre() {
        if (auto* screen = QGuiApplication::primaryScreen())
            window_->move(screen->availableGeometry().center() - QRect(QPoint(), outer_).center());
    }

    QWidget* window_;
    QSize outer_;
};

// Tabs at least 90 pixels wide, and wider where a caption needs it: the
// font that stands in for Arial differs between desktops. (A style sheet
// would do it too, but gives the tabs and the pages the desktop's font in
// place of the window's.)
class WideTabs : public QTabBar {
protected:
    [[nodiscard]] QSize tabSizeHint(int index) const override {
        QSize size = QTabBar::tabSizeHint(index);
        size.setWidth(std::max(size.width(), 90));
        return size;
    }
};

class PageControl : public QTabWidget {
public:
    PageControl() { setTabBar(new WideTabs); }
};

// Hands every event of the application to the window's hook first.
class ApplicationHook : public QObject {
public:
    explicit ApplicationHook(std::function<bool(QObject*, QEvent*)> hook) : hook_(std::move(hook)) {
        QCoreApplication::instance()->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override { return hook_(watched, event); }

private:
    std::function<bool(QObject*, QEvent*)> hook_;
};

}  // namespace

TForm1::TForm1(const std::string& programPath, LocalClock clock, QWidget* parent)
    : QMainWindow(parent), clock_(clock) {
    const QLocale locale = QLocale::system();
    run_ = std::make_unique<ProgramRun>(RunSetup{
        .programPath = programPath,
        .display = std::make_shared<QtDisplay>(this),
        .locale = localeFormat(locale),
        .timeFormat = longTimeFormat(locale),
        .clock = std::move(clock),
        .unixClock = {},
        .timeOfDay = {},
        .keyFile = PasswordProtection::defaultKeyFile(),
        .onStartUpThread =
            [this](std::function<void()> task) {
                QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
            },
        .EnsureScriptFiles = EnsureScriptFiles,
        .deviceDisplay =
            [this](const std::string& key) { return std::make_shared<QtDisplay>(this, key); },
    });
    transmitters_.emplace_back().page = qs(run_->ChartFileName());
    buildWindow();
    connectParts();
    stateWatch_ = new WindowStateWatch(this, [this] { updateChartVisibility(); });
    // Turning to the chart page shows the chart only once its rebuild (see
    // PageControl1Change) has arrived, so that the page built while it was
    // unseen is not loaded first for nothing.
    connect(PageControl1, &QTabWidget::currentChanged, this, [this] {
        if (!chartShowing()) updateChartVisibility();
    });
    watchSettingControls();
    LevelFieldCheck::attachToLevels(this, localeFormat(locale));
    FormCreate();
    // Connected only now: showing the Chart page at start-up is no page change.
    connect(PageControl1, &QTabWidget::currentChanged, this, &TForm1::PageControl1Change);
    startRunTimers(this, *run_);
    // The reading's age in the icon's hint is in whole minutes; looked at
    // four times a minute, it is never more than a quarter late.
    auto* hintAge = named(new QTimer(this), "tmrTrayHint");
    hintAge->setInterval(15000);
    connect(hintAge, &QTimer::timeout, this, &TForm1::updateTrayHint);
    hintAge->start();
}

// The run ends after the window's own loop: its objects are released only once
// every worker of the server has ended, and otherwise left to the end of the
// process.
TForm1::~TForm1() {
    // The controls go after the members they report to: nothing they do on
    // the way out may reach those.
    delete stateWatch_;
    for (QObject* part :
         std::initializer_list<QObject*>{PageControl1, topBar_, chartTab_, settingsPage_,
                                         notificationsPage_, extrasPage_, devicesPage_})
        if (part) part->disconnect(this);
}

void TForm1::buildWindow() {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("ESP8266/ESP32 Corvalis"));
    setFont(QFont(QStringLiteral("Arial"), 8));
    setWindowIcon(programIcon());

    const MainMenu menu = buildMainMenu(menuBar());
    Edit1 = menu.Edit1;
    mnuCopy = menu.mnuCopy;
    mnuCopyAddress = menu.mnuCopyAddress;
    connect(mnuCopy, &QAction::triggered, this, &TForm1::CopyHighChart);
    connect(mnuCopyAddress, &QAction::triggered, this, &TForm1::mnuCopyAddressClick);
    connect(menu.Close1, &QAction::triggered, this, &TForm1::Close1Click);
    connect(Edit1, &QMenu::aboutToShow, this, &TForm1::Edit1Click);
    connect(menu.About1, &QAction::triggered, this, &TForm1::About1Click);

    trayIcon_ = new TrayIcon(this);
    connect(trayIcon_, &TrayIcon::restoreRequested, this, &TForm1::Restore1Click);
    connect(trayIcon_, &TrayIcon::closeRequested, this, &TForm1::Close2Click);

    auto* central = new QWidget;
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    topBar_ = new TopBar;
    column->addWidget(topBar_);
    column->addWidget(buildBody(), 1);
    setCentralWidget(central);
    buildStatusBar();

    new OuterSizeFit(this, QSize(900, 550));
    new BoxesInFront(this);
    new StaysMinimisedWhenRemade(this);
}

// Panel2 with the page control and its pages; LOW BATTERY on the row of
// tabs.
QWidget* TForm1::buildBody() {
    auto* body = named(new QFrame, "Panel2");
    body->setFrameShape(QFrame::StyledPanel);
    body->setFrameShadow(QFrame::Raised);
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(2, 2, 2, 2);
    PageControl1 = named(new PageControl, "PageControl1");

    chartTab_ = new ChartTab(this);
    settingsPage_ = new SettingsPage;
    notificationsPage_ = new NotificationsPage;
    extrasPage_ = new ExtrasPage;
    // The designed pages first, as designed; what the program adds comes
    // after them, the Extras page last.
    const std::pair<QWidget*, const char*> pages[] = {{chartTab_, "Chart"},
                                                      {settingsPage_, "Settings"},
                                                      {notificationsPage_, "Notifications"},
                                                      {extrasPage_, "Extras"}};
    for (const auto& [page, caption] : pages)
        PageControl1->addTab(page, QString::fromLatin1(caption));

    Panel3 = named(new QLabel(QStringLiteral("LOW BATTERY")), "Panel3");
    Panel3->setFixedSize(105, 21);
    Panel3->setAlignment(Qt::AlignCenter);
    colourBold(Panel3, Qt::red);
    Panel3->hide();
    PageControl1->setCornerWidget(Panel3, Qt::TopRightCorner);

    bodyLayout->addWidget(PageControl1);
    return body;
}

void TForm1::buildStatusBar() {
    auto* bar = named(new QStatusBar, "StatusBar1");
    const int widths[3] = {250, 150, 50};
    for (std::size_t i = 0; i < statusPanels_.size(); ++i) {
        statusPanels_[i] = new QLabel;
        statusPanels_[i]->setFixedWidth(widths[i]);
        bar->addWidget(statusPanels_[i]);
    }
    setStatusBar(bar);
}

// What the user asks for in the top bar and the pages goes to the handlers.
void TForm1::connectParts() {
    connect(topBar_, &TopBar::serverClicked, this, &TForm1::btnServerClick);
    connect(topBar_, &TopBar::copyClicked, this, &TForm1::CopyHighChart);
    connect(topBar_, &TopBar::transmitterChosen, this, &TForm1::transmitterChosen);
    connect(chartTab_, &ChartTab::copyRequested, this, &TForm1::CopyHighChart);
    connect(settingsPage_, &SettingsPage::titleLeft, this, &TForm1::edTitleExit);
    connect(settingsPage_, &SettingsPage::templateClicked, this, &TForm1::btnTemplateClick);
    connect(settingsPage_, &SettingsPage::minimizeClicked, this, &TForm1::cbMinimizeClick);
    // live.htm is written the moment the box is ticked, so that the address
    // the hint gives works at once.
    connect(extrasPage_, &ExtrasPage::livePageTicked, this, [this] {
        try {
            EnsureScriptFiles(run_->programFolder(), true);
        } catch (const std::exception& e) {
            showErrorBox(QString::fromStdString(e.what()));
        }
    });
    connect(notificationsPage_, &NotificationsPage::testClicked, this, &TForm1::btnTestClick);
    connect(notificationsPage_, &NotificationsPage::showPasswordClicked, this,
            &TForm1::cbShowPasswordClick);
}

std::string TForm1::controlValue(const SettingKey& key) const {
    QWidget* control = settingControls_[settingIndex(key.id)];
    switch (key.type) {
        case SettingType::Text:
            if (auto* combo = qobject_cast<QComboBox*>(control))
                return combo->currentText().toStdString();
            return static_cast<QLineEdit*>(control)->text().toStdString();
        case SettingType::Password: {
            // The field's own text is Qt's; the UTF-8 copy made here is
            // overwritten before it goes.
            QByteArray utf8 = static_cast<QLineEdit*>(control)->text().toUtf8();
            std::string password(utf8.constData(), static_cast<std::size_t>(utf8.size()));
            utf8.fill('\0');
            return password;
        }
        case SettingType::Flag:
            return static_cast<QCheckBox*>(control)->isChecked() ? "1" : "0";
        case SettingType::Integer:
            return std::to_string(static_cast<QSpinBox*>(control)->value());
        case SettingType::Time: {
            QTime t = static_cast<QTimeEdit*>(control)->time();
            return timeText({t.hour(), t.minute(), t.second()});
        }
    }
    return {};
}

void TForm1::setControlValue(const SettingKey& key, const std::string& value) {
    QWidget* control = settingControls_[settingIndex(key.id)];
    switch (key.type) {
        case SettingType::Text:
            if (auto* combo = qobject_cast<QComboBox*>(control))
                combo->setEditText(qs(value));
            else
                static_cast<QLineEdit*>(control)->setText(qs(value));
            break;
        case SettingType::Password:
            static_cast<QLineEdit*>(control)->setText(qs(value));
            break;
        case SettingType::Flag:
            static_cast<QCheckBox*>(control)->setChecked(isOn(value));
            break;
        case SettingType::Integer:
            static_cast<QSpinBox*>(control)->setValue(spinValue(key, value));
            break;
        case SettingType::Time:
            if (auto t = parseTimeText(value))
                static_cast<QTimeEdit*>(control)->setTime(QTime(t->hour, t->minute, t->second));
            break;
    }
}

SettingValues TForm1::controlValues() const {
    SettingValues values;
    for (const auto& key : settingKeys()) values[key.id] = controlValue(key);
    return values;
}

// Workers read settings from the copy, never from a control, so every
// change of a control goes into the copy as it happens.
void TForm1::watchSettingControls() {
    for (const auto& key : settingKeys()) {
        auto* control = findChild<QWidget*>(qs(key.control));
        if (!control) throw std::logic_error("no control " + std::string(key.control));
        settingControls_[settingIndex(key.id)] = control;
        auto update = [this, &key] { run_->settings().set(key.id, controlValue(key)); };
        if (auto* edit = qobject_cast<QLineEdit*>(control))
            connect(edit, &QLineEdit::textChanged, this, update);
        else if (auto* combo = qobject_cast<QComboBox*>(control))
            connect(combo, &QComboBox::currentTextChanged, this, update);
        else if (auto* box = qobject_cast<QCheckBox*>(control))
            connect(box, &QCheckBox::toggled, this, update);
        else if (auto* spinBox = qobject_cast<QSpinBox*>(control))
            connect(spinBox, &QSpinBox::valueChanged, this, update);
        else if (auto* timeEdit = qobject_cast<QTimeEdit*>(control))
            connect(timeEdit, &QTimeEdit::timeChanged, this, update);
        update();
    }
}

void TForm1::FormCreate() {
    const QString folder = qs(run_->programFolder());

    // The run's steps of start-up with the window's own between them, in
    // order. One that fails is reported and the rest are skipped; the window
    // opens all the same. The run may try the failed one and the rest again
    // later (a full disk), so the steps hold nothing of this function's own.
    std::vector<ProgramRun::StartUpStep> steps = run_->startUpSteps();
    auto before = [&steps](std::string_view name, std::string step, std::function<void()> action) {
        ProgramRun::addStepBefore(steps, name, {std::move(step), std::move(action)});
    };
    auto after = [&steps](std::string_view name, std::string step, std::function<void()> action) {
        ProgramRun::addStepAfter(steps, name, {std::move(step), std::move(action)});
    };
    before("makeFolders", "AppMessage", [this] {
        appMessageHook_ = std::make_unique<ApplicationHook>(
            [this](QObject* target, QEvent* event) { return AppMessage(target, event); });
    });
    after("createReadingPath", "showHints", [this, folder] {
        settingsPage_->showHints(folder);
        notificationsPage_->showHints();
        extrasPage_->showHints();
    });
    after("loadSettings", "showSettings", [this] {
        SettingValues values = run_->takeLoadedSettings();
        for (const auto& key : settingKeys()) setControlValue(key, values[key.id]);
        wipeSecrets(values);
    });
    after("takeTrimTime", "trayIcon", [this] { trayIcon_->icon()->setIcon(programIcon()); });
    after("createDevices", "showTransmitters", [this] { showTransmitters(); });
    after("chooseAddress", "offerAddresses", [this] {
        const QString address = settingsPage_->offerAddresses(run_->ownAddresses());
        run_->settings().set(Setting::IP, address.toStdString());
    });
    before("EnsureScriptFiles", "showChartTab",
           [this] { PageControl1->setCurrentWidget(chartTab_); });
    // Taken once: a title changed later shows in the hint from the next start.
    before("EnsureScriptFiles", "trayHint", [this] {
        transmitters_.front().title = settingsPage_->title();
        updateTrayHint();
    });
    // The caption of start-up names both boards; the one a title edit sets
    // (edTitleExit) names the ESP8266 alone. Both are the designed texts.
    after("EnsureScriptFiles", "caption", [this] {
        setWindowTitle(QStringLiteral("ESP8266/ESP32 ") + settingsPage_->title() +
                       QStringLiteral(" Corvalis"));
    });
    after("caption", "clearReadings", [this] { topBar_->clearReadings(); });
    after("buildChart", "startMinimized", [this] {
        // Only how the window is first shown; a retry later leaves it as it is.
        if (!shownAtStart_ && settingsPage_->startMinimized())
            setWindowState(windowState() | Qt::WindowMinimized);
    });
    if (auto failure = run_->runStartUp(std::move(steps))) showErrorBox(qs(*failure));
}

void TForm1::btnServerClick() {
    run_->toggleServer({settingsPage_->portText().toStdString(), settingsPage_->useThisIP(),
                        settingsPage_->addressText().toStdString()});
}

void TForm1::btnTestClick() {
    run_->sendTestMail();
}

void TForm1::cbShowPasswordClick() {
    NotificationsPage& page = *notificationsPage_;
    if (!page.showPasswordTicked()) {
        page.setPasswordShown(false);
        return;
    }
    if (page.password().isEmpty()) {
        page.setPasswordShown(true);
        return;
    }
    // The box shows what is typed; the field itself stays masked until the
    // answer is right.
    QString answer =
        QInputDialog::getText(this, QStringLiteral("Password..."), QStringLiteral("Type Password"),
                              QLineEdit::Normal, QString());
    const bool right = answer == page.password();
    const bool typed = !answer.isEmpty();
    // The dialog is gone; its answer is the one copy left of what was typed.
    answer.fill(QChar(u'\0'));
    if (right) {
        page.setPasswordShown(true);
        return;
    }
    if (typed) showMessageBox(QStringLiteral("Incorrect Password."));
    page.untickShowPassword();
}

void TForm1::cbMinimizeClick() {
    trayIcon_->setMinimizeToTray(settingsPage_->minimizeToTray());
}

void TForm1::showTransmitters() {
    // Made once; a retry of start-up finds them shown.
    if (devicesPage_ || transmitters_.size() > 1) return;
    const std::vector<DeviceEntry> entries = run_->deviceEntries();
    if (entries.empty()) return;
    const std::vector<TransmitterShown> all = run_->transmitters();
    QStringList titles{settingsPage_->title()};
    for (std::size_t i = 1; i < all.size(); ++i) {
        Transmitter& extra = transmitters_.emplace_back();
        extra.key = all[i].key;
        extra.title = qs(all[i].title);
        extra.page = qs(all[i].page);
        titles << qs(all[i].title);
    }
    topBar_->setTransmitters(titles);

    // The window gets the page only with [Extras] Devices, so that without
    // it the window is the one designed; it sits before the Extras page.
    devicesPage_ = new DevicesPage;
    PageControl1->insertTab(PageControl1->indexOf(extrasPage_), devicesPage_,
                            QStringLiteral("Devices"));
    connect(devicesPage_, &DevicesPage::entriesEdited, this, &TForm1::saveDeviceEntries);
    // Its readings and lockouts are looked at while it shows.
    auto* refresh = named(new QTimer(this), "tmrDevices");
    refresh->setInterval(2000);
    connect(refresh, &QTimer::timeout, this, [this] {
        if (PageControl1->currentWidget() == devicesPage_ && isVisible()) refreshDevicesPage();
    });
    refresh->start();
    connect(PageControl1, &QTabWidget::currentChanged, this, [this] {
        if (PageControl1->currentWidget() == devicesPage_) refreshDevicesPage();
    });
    refreshDevicesPage();
}

void TForm1::refreshDevicesPage() {
    if (!devicesPage_) return;
    DevicesPage::Shown shown{.running = run_->transmitters(),
                             .entries = run_->deviceEntries(),
                             .firstLevels = {},
                             .heard = run_->heardIds()};
    for (std::size_t i = 0; i < DevicesPage::levelSettings.size(); ++i)
        shown.firstLevels.at(i) = run_->settings().get(DevicesPage::levelSettings.at(i));
    devicesPage_->showDevices(std::move(shown));
}

void TForm1::saveDeviceEntries(const std::vector<DeviceEntry>& entries) {
    if (auto failure = run_->saveDeviceEntries(entries)) showErrorBox(qs(*failure));
    refreshDevicesPage();
}

TForm1::Transmitter* TForm1::transmitter(const std::string& key) {
    for (Transmitter& each : transmitters_)
        if (each.key == key) return &each;
    return nullptr;
}

void TForm1::transmitterChosen(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= transmitters_.size() ||
        static_cast<std::size_t>(index) == chosen_)
        return;
    transmitters_[chosen_].readings = topBar_->readings();
    chosen_ = static_cast<std::size_t>(index);
    const Transmitter& now = transmitters_[chosen_];
    topBar_->showReadings(now.readings);
    // The view shows another transmitter's page, so this one is loaded
    // whole; its next build can then be handed to it in place.
    ChartPageChange whole;
    whole.build = now.build;
    chartTab_->pageBuilt(QFileInfo::exists(now.page) ? now.page : QString(), whole);
    updateChartAddress();
}

void TForm1::Edit1Click() {
    mnuCopy->setEnabled(chartShowing());
    mnuCopyAddress->setEnabled(!chartAddress_.isEmpty());
}

void TForm1::mnuCopyAddressClick() {
    if (QClipboard* clipboard = QApplication::clipboard(); clipboard && !chartAddress_.isEmpty())
        clipboard->setText(chartAddress_);
}

// One line for each transmitter.
void TForm1::updateTrayHint() {
    QStringList lines;
    for (const Transmitter& each : transmitters_) {
        std::optional<std::int64_t> age;
        if (each.readingAt) age = clock_() - *each.readingAt;
        lines << readingHint(each.title, each.temperature, each.volts, age);
    }
    trayIcon_->setHint(lines.join(QLatin1Char('\n')));
}

void TForm1::About1Click() {
    showMessageBox(aboutText(hardwareGuideAddress(qs(run_->programFolder()))));
}

void TForm1::Close1Click() {
    close();
}

void TForm1::Close2Click() {
    close();
}

void TForm1::Restore1Click() {
    showNormal();
    raise();
    activateWindow();
    trayIcon_->hideIcon();
}

bool TForm1::AppMessage(QObject* target, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick &&
        type != QEvent::ContextMenu)
        return false;
    auto* widget = qobject_cast<QWidget*>(target);
    if (!widget || !chartTab_->inView(widget)) return false;
    // Qt follows a right press with a context menu event of its own; the
    // press has opened our menu already.
    if (type == QEvent::ContextMenu)
        return static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Mouse;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::RightButton) return false;
    chartTab_->openMenu(mouse->globalPosition().toPoint());
    return true;
}

void TForm1::showAtStart() {
    shownAtStart_ = true;
    if (!(windowState() & Qt::WindowMinimized))
        show();
    else if (trayIcon_->takesMinimisedWindow())
        trayIcon_->showIcon();
    else
        showMinimized();
    for (auto* box : findChildren<QMessageBox*>()) {
        if (!box->isVisible()) continue;
        box->raise();
        box->activateWindow();
    }
}

void TForm1::edTitleExit() {
    setWindowTitle(QStringLiteral("ESP8266 ") + settingsPage_->title() +
                   QStringLiteral(" Corvalis"));
}

bool TForm1::FormCloseQuery() {
    SettingValues values = controlValues();
    MaybeFailure failure = run_->saveSettings(values);
    wipeSecrets(values);
    if (failure) {
        showErrorBox(qs(*failure));
        return false;
    }
    chartTab_->stopLoading();
    return true;
}

void TForm1::PageControl1Change() {
    topBar_->setCopyEnabled(chartShowing());
    try {
        run_->buildChart();
    } catch (const std::exception& e) {
        showErrorBox(qs(e.what()));
    }
    // The rebuilt page comes through the event queue; this comes after it.
    if (chartShowing())
        QMetaObject::invokeMethod(
            this, [this] { updateChartVisibility(); }, Qt::QueuedConnection);
}

void TForm1::tmrDailyTimerTimer() {
    run_->dailyTimerTick();
}

void TForm1::btnTemplateClick() {
    const std::string target = run_->userTemplateFile();
    if (::access(target.c_str(), F_OK) == 0) {
        QMessageBox question(QMessageBox::Question, QApplication::applicationName(),
                             QStringLiteral("A '") + qs(fileNames::userTemplate) +
                                 QStringLiteral("' file already exists in the \\Web folder.\r\n"
                                                "Do you want to overwrite it?"),
                             QMessageBox::Yes | QMessageBox::Cancel, this);
        const QRect window = frameGeometry();
        question.move(window.left() + window.width() / 2, window.top() + window.height() / 2);
        if (question.exec() != QMessageBox::Yes) return;
    }
    if (auto failure = run_->writeUserTemplate()) showMessageBox(qs(*failure));
}

void TForm1::CopyHighChart() {
    const QPixmap picture = chartTab_->picture();
    QClipboard* clipboard = QApplication::clipboard();
    if (picture.isNull() || !clipboard) {
        showMessageBox(
            QStringLiteral("The chart could not be copied: no picture of it could be taken."));
        return;
    }
    clipboard->setPixmap(picture);
}

void TForm1::systemCloseRequest() {
    // The system's close ends the program even when the settings cannot be
    // saved: the same attempt is made, its failure is shown and printed, and
    // the window closes all the same.
    (void)FormCloseQuery();
    closingForSystem_ = true;
    close();
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (!closingForSystem_ && !FormCloseQuery()) {
        event->ignore();
        return;
    }
    event->accept();
    // Qt ends the program when the last visible window closes; a window
    // hidden in the notification area is none, so its close ends it here.
    if (!isVisible()) QCoreApplication::quit();
}

void TForm1::showLabelText(const std::string& device, ReadingLabel label, const QString& text) {
    Transmitter* shown = transmitter(device);
    if (!shown) return;
    if (!isChosen(*shown)) {
        shown->readings.text(label) = text;
        return;
    }
    switch (label) {
        case ReadingLabel::Label1:
            topBar_->showSignal(text);
            break;
        case ReadingLabel::Label3:
            topBar_->showTemperature(text);
            break;
        case ReadingLabel::Label4:
            topBar_->showBattery(text);
            break;
        case ReadingLabel::Label26:
            topBar_->showInterval(text);
            break;
    }
}

void TForm1::readingShown(const std::string& device, const QString& temperature) {
    Transmitter* shown = transmitter(device);
    if (!shown) return;
    shown->readingAt = clock_();
    shown->temperature = temperature;
    updateTrayHint();
}

void TForm1::batteryShown(const std::string& device, const QString& volts) {
    Transmitter* shown = transmitter(device);
    if (!shown) return;
    shown->volts = volts;
    updateTrayHint();
}

void TForm1::showGauge(const std::string& device, int value, bool weak) {
    Transmitter* shown = transmitter(device);
    if (!shown) return;
    if (isChosen(*shown))
        topBar_->showGauge(value, weak);
    else
        shown->readings.showGauge(value, weak);
}

// Another transmitter's page never disturbs the one the view shows.
void TForm1::showChartPage(const std::string& device, const QString& path,
                           const ChartPageChange& change) {
    Transmitter* shown = transmitter(device);
    if (!shown) return;
    shown->page = path;
    shown->build = change.build;
    if (isChosen(*shown)) chartTab_->pageBuilt(path, change);
}

bool TForm1::chartShowing() const {
    return PageControl1->currentWidget() == chartTab_;
}

void TForm1::updateChartVisibility() {
    chartTab_->setChartVisible(isVisible() && !isMinimized() && chartShowing());
}

void TForm1::showLowBattery(bool shown) {
    Panel3->setVisible(shown);
}

void TForm1::showLockout(Alert alert, bool shown) {
    if (alert == Alert::NoReading)
        extrasPage_->showSilenceLockout(shown);
    else
        notificationsPage_->showLockout(alert, shown);
}

void TForm1::showStatusText(int panel, const QString& text) {
    if (panel >= 0 && panel < static_cast<int>(statusPanels_.size()))
        statusPanels_[static_cast<std::size_t>(panel)]->setText(text);
    if (panel == 1) statusPanels_[1]->setToolTip(text);
}

void TForm1::showNotice(const QString& text) {
    reportOnStandardError(text);
    // The latest notice (a broker that cannot be reached, a webhook that
    // failed, a reading from another device) also stays in the status bar
    // until something else takes its place, for a user without a terminal;
    // the panel is narrow, so its hint holds the whole text.
    statusPanels_[1]->setText(text);
    statusPanels_[1]->setToolTip(text);
}

void TForm1::showServerListening(std::optional<std::pair<QString, int>> where) {
    listening_ = std::move(where);
    ownAddresses_.clear();
    if (listening_ && listening_->first == QLatin1String("0.0.0.0")) {
        try {
            ownAddresses_ = hostIPv4Addresses();
        } catch (const std::exception&) {
            // None known: the address falls back to this computer's own.
        }
    }
    updateChartAddress();
    topBar_->showServerListening(listening_.has_value());
    settingsPage_->showServerListening(listening_.has_value());
}

// The first status panel's hint says where a browser on the network finds
// the chart chosen while the server listens.
void TForm1::updateChartAddress() {
    chartAddress_.clear();
    if (listening_) {
        const QString page = QFileInfo(transmitters_[chosen_].page).fileName();
        chartAddress_ =
            corvalis::chartAddress(listening_->first, listening_->second, ownAddresses_, page);
    }
    statusPanels_[0]->setToolTip(chartAddress_);
}

// Message boxes open without a nested event loop, so nothing that shows one
// waits for the user.
// Every box's text goes to standard error as well, on one line, so that a
// program run without a display, or as a service, still says what happened.
// No box ever shows the password.
void TForm1::reportOnStandardError(const QString& text) {
    writeStandardErrorLine(text.toStdString());
}

void TForm1::showMessageBox(const QString& text, const QString& informative) {
    reportOnStandardError(informative.isEmpty() ? text : text + QLatin1Char(' ') + informative);
    auto* box = new QMessageBox(QMessageBox::NoIcon, QApplication::applicationName(), text,
                                QMessageBox::Ok, this);
    if (!informative.isEmpty()) box->setInformativeText(informative);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void TForm1::showErrorBox(const QString& text) {
    QString shown = text;
    if (!shown.endsWith(QLatin1Char('.'))) shown += QLatin1Char('.');
    reportOnStandardError(shown);
    auto* box = new QMessageBox(QMessageBox::Critical, QApplication::applicationName(), shown,
                                QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

}  // namespace corvalis
