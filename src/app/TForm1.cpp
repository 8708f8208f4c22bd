#include "app/TForm1.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QDateTime>
#include <QEvent>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QTimeEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineView>
#include <climits>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <vector>

#include "app/ChartLoads.h"
#include "app/QtDisplay.h"
#include "app/QtLocale.h"
#include "app/ScriptFiles.h"
#include "core/FileNames.h"
#include "core/Host.h"
#include "settings/PasswordProtection.h"

namespace corvalis {

namespace {

// The password field is masked with '+'.
class PlusMaskStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return '+';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

template <typename W>
W* named(W* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

QLabel* helpPanel(const char* name) {
    auto* panel = named(new QLabel(QStringLiteral("?")), name);
    panel->setFixedSize(21, 21);
    panel->setAlignment(Qt::AlignCenter);
    panel->setFrameShape(QFrame::Panel);
    panel->setStyleSheet(QStringLiteral("color: navy; font: bold 9pt Arial;"));
    panel->setToolTipDuration(15000);
    return panel;
}

QFrame* divider(const char* name) {
    auto* line = named(new QFrame, name);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setFixedHeight(3);
    return line;
}

QLabel* heading(const QString& text) {
    auto* label = new QLabel(text);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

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

// Runs onExit each time the focus moves from the field to another control of
// the same window. QLineEdit's editingFinished is no such exit: it fires on
// Return with the focus still in the field, when the window loses the focus,
// and even while the window is being destroyed, yet not for a field left
// unchanged since it last fired. The window losing the focus (to another
// window, a menu or a message box) and the field going away with the window
// are no exit.
class FocusExit : public QObject {
public:
    FocusExit(QWidget* field, std::function<void()> onExit)
        : QObject(field), field_(field), onExit_(std::move(onExit)) {
        field->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == field_ && event->type() == QEvent::FocusOut) {
            QWidget* now = QApplication::focusWidget();
            if (now && now != field_ && now->window() == field_->window()) onExit_();
        }
        return false;
    }

private:
    QWidget* field_;
    std::function<void()> onExit_;
};

}  // namespace

TForm1::TForm1(const std::string& programPath, LocalClock clock, QWidget* parent)
    : QMainWindow(parent) {
    const QLocale locale = QLocale::system();
    run_ = std::make_unique<ProgramRun>(RunSetup{
        .programPath = programPath,
        .display = std::make_shared<QtDisplay>(this),
        .locale = localeFormat(locale),
        .timeFormat = longTimeFormat(locale),
        .clock = std::move(clock),
        .timeOfDay = {},
        .keyFile = PasswordProtection::defaultKeyFile(),
    });
    buildWindow();
    stateWatch_ = new WindowStateWatch(this, [this] { updateChartVisibility(); });
    connect(PageControl1, &QTabWidget::currentChanged, this, [this] { updateChartVisibility(); });
    watchSettingControls();
    FormCreate();
    // Connected only now: showing the Chart page at start-up is no page change.
    connect(PageControl1, &QTabWidget::currentChanged, this, [this] { PageControl1Change(); });
    tmrDailyTimer = new QTimer(this);
    tmrDailyTimer->setInterval(60000);
    connect(tmrDailyTimer, &QTimer::timeout, this, [this] { tmrDailyTimerTimer(); });
    tmrDailyTimer->start();
}

// The run ends after the window's own loop: its objects are released only once
// every worker of the server has ended, and otherwise left to the end of the
// process.
TForm1::~TForm1() {
    // The controls go after the members they report to: nothing they do on
    // the way out may reach those.
    delete stateWatch_;
    WebBrowser1->disconnect(this);
    PageControl1->disconnect(this);
}

void TForm1::buildWindow() {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("ESP8266/ESP32 Corvalis"));
    setFont(QFont(QStringLiteral("Arial"), 8));
    setMinimumSize(900, 550);
    resize(900, 550);

    auto* central = new QWidget;
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildTopBar());

    auto* body = named(new QFrame, "Panel2");
    body->setFrameShape(QFrame::StyledPanel);
    body->setFrameShadow(QFrame::Raised);
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(2, 2, 2, 2);
    PageControl1 = named(new QTabWidget, "PageControl1");
    PageControl1->setStyleSheet(QStringLiteral("QTabBar::tab { width: 90px; }"));

    TabSheet4 = named(new QWidget, "TabSheet4");
    auto* chartLayout = new QVBoxLayout(TabSheet4);
    Panel5 = named(new QFrame, "Panel5");
    Panel5->setFrameShape(QFrame::Panel);
    Panel5->setFrameShadow(QFrame::Sunken);
    auto* viewLayout = new QVBoxLayout(Panel5);
    viewLayout->setContentsMargins(2, 2, 2, 2);
    WebBrowser1 = named(new QWebEngineView, "WebBrowser1");
    chartLoads_ = std::make_unique<ChartLoads>(
        [this](const QString& path) { WebBrowser1->load(QUrl::fromLocalFile(path)); });
    connect(WebBrowser1, &QWebEngineView::loadFinished, this,
            [this] { chartLoads_->loadFinished(); });
    viewLayout->addWidget(WebBrowser1);
    chartLayout->addWidget(Panel5);

    // A right-click on the chart opens our own menu, never the view's.
    PopupMenu2 = named(new QMenu(this), "PopupMenu2");
    auto* Copy1 = PopupMenu2->addAction(QStringLiteral("Copy"));
    Copy1->setObjectName(QStringLiteral("Copy1"));
    connect(Copy1, &QAction::triggered, this, [this] { CopyHighChart(); });
    WebBrowser1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(WebBrowser1, &QWidget::customContextMenuRequested, this,
            [this] { PopupMenu2->popup(QCursor::pos()); });
    PageControl1->addTab(TabSheet4, QStringLiteral("Chart"));
    PageControl1->addTab(buildSettingsPage(), QStringLiteral("Settings"));
    PageControl1->addTab(buildNotificationsPage(), QStringLiteral("Notifications"));

    Panel3 = named(new QLabel(QStringLiteral("LOW BATTERY")), "Panel3");
    Panel3->setFixedSize(105, 21);
    Panel3->setAlignment(Qt::AlignCenter);
    Panel3->setStyleSheet(QStringLiteral("color: red; font-weight: bold;"));
    Panel3->hide();
    PageControl1->setCornerWidget(Panel3, Qt::TopRightCorner);

    bodyLayout->addWidget(PageControl1);
    column->addWidget(body, 1);
    setCentralWidget(central);

    auto* bar = named(new QStatusBar, "StatusBar1");
    const int widths[3] = {250, 150, 50};
    for (int i = 0; i < 3; ++i) {
        statusPanels_[i] = new QLabel;
        statusPanels_[i]->setFixedWidth(widths[i]);
        bar->addWidget(statusPanels_[i]);
    }
    setStatusBar(bar);

    if (auto* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

QWidget* TForm1::buildTopBar() {
    auto* bar = named(new QFrame, "Panel1");
    bar->setFrameShape(QFrame::Panel);
    bar->setFrameShadow(QFrame::Sunken);
    bar->setFixedHeight(45);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(6, 2, 6, 2);

    btnServer = named(new QPushButton(QStringLiteral("Start Server")), "btnServer");
    btnServer->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
    connect(btnServer, &QPushButton::clicked, this, [this] { btnServerClick(); });
    btnCopy = named(new QPushButton(QStringLiteral("Copy Chart")), "btnCopy");
    btnCopy->setIcon(style()->standardIcon(QStyle::SP_FileIcon));
    connect(btnCopy, &QPushButton::clicked, this, [this] { CopyHighChart(); });
    row->addWidget(btnServer);
    row->addWidget(btnCopy);

    auto* labels = new QVBoxLayout;
    labels->setSpacing(0);
    Label3 = named(new QLabel, "Label3");
    Label3->setStyleSheet(QStringLiteral("color: blue; font-weight: bold;"));
    Label4 = named(new QLabel, "Label4");
    Label4->setStyleSheet(QStringLiteral("color: red; font-weight: bold;"));
    labels->addWidget(Label3);
    labels->addWidget(Label4);
    row->addSpacing(12);
    row->addLayout(labels);
    row->addSpacing(12);
    Label26 = named(new QLabel, "Label26");
    row->addWidget(Label26);
    row->addStretch(1);
    Label1 = named(new QLabel, "Label1");
    Label1->setFont(QFont(QStringLiteral("Courier New"), 8));
    Label1->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(Label1);

    Gauge1 = named(new QProgressBar, "Gauge1");
    Gauge1->setOrientation(Qt::Vertical);
    Gauge1->setRange(-100, -30);
    Gauge1->setValue(-100);
    Gauge1->setTextVisible(false);
    Gauge1->setFixedSize(17, 37);
    Gauge1->setStyleSheet(
        QStringLiteral("QProgressBar { background: lightgrey; border: 1px solid grey; }"
                       "QProgressBar::chunk { background: green; }"));
    Gauge1->setToolTip(QStringLiteral("ESP8266 signal strength from router"));
    Gauge1->setToolTipDuration(15000);
    row->addWidget(Gauge1);
    return bar;
}

QWidget* TForm1::buildSettingsPage() {
    auto* page = named(new QWidget, "TabSheet2");
    auto* columns = new QHBoxLayout(page);

    auto* chart = named(new QGroupBox(QStringLiteral("Chart")), "GroupBox2");
    auto* chartRows = new QGridLayout(chart);
    auto spin = [](const char* name) {
        auto* box = named(new QSpinBox, name);
        const SettingKey& key = *findSettingByControl(name);
        // Equal bounds mean a field that takes any value.
        if (key.min == key.max)
            box->setRange(INT_MIN, INT_MAX);
        else
            box->setRange(key.min, key.max);
        box->setValue(key.min);
        return box;
    };
    edTitle = named(new QLineEdit(QStringLiteral("Chart Title")), "edTitle");
    new FocusExit(edTitle, [this] { edTitleExit(); });
    auto* spDays = spin("spDays");
    auto* btnTemplate = named(new QPushButton(QStringLiteral("New Template")), "btnTemplate");
    connect(btnTemplate, &QPushButton::clicked, this, [this] { btnTemplateClick(); });
    Panel8 = helpPanel("Panel8");
    auto* daysRow = new QHBoxLayout;
    daysRow->addWidget(spDays);
    daysRow->addWidget(btnTemplate);
    daysRow->addWidget(Panel8);
    daysRow->addStretch(1);
    chartRows->addWidget(new QLabel(QStringLiteral("Chart title")), 0, 0);
    chartRows->addWidget(edTitle, 0, 1);
    chartRows->addWidget(new QLabel(QStringLiteral("Chart days")), 1, 0);
    chartRows->addLayout(daysRow, 1, 1);
    chartRows->addWidget(divider("Panel4"), 2, 0, 1, 2);
    chartRows->addWidget(heading(QStringLiteral("LeftAxis:")), 3, 0, 1, 2);
    chartRows->addWidget(new QLabel(QStringLiteral("Chart max temperature")), 4, 0);
    chartRows->addWidget(spin("spMaxTemp"), 4, 1);
    chartRows->addWidget(new QLabel(QStringLiteral("Chart min temperature")), 5, 0);
    chartRows->addWidget(spin("spMinTemp"), 5, 1);
    chartRows->addWidget(new QLabel(QStringLiteral("Axis values interval")), 6, 0);
    chartRows->addWidget(spin("spInterval"), 6, 1);
    chartRows->setRowStretch(7, 1);

    auto* system = named(new QGroupBox(QStringLiteral("System")), "GroupBox1");
    auto* systemRows = new QGridLayout(system);
    cbUseThisIP = named(new QCheckBox(QStringLiteral("Use this IP address:")), "cbUseThisIP");
    cbLocalHost = named(new QComboBox, "cbLocalHost");
    cbLocalHost->setEditable(true);
    auto* ipRow = new QHBoxLayout;
    ipRow->addWidget(cbUseThisIP);
    ipRow->addWidget(cbLocalHost, 1);
    cbServer = named(new QCheckBox(QStringLiteral("Start server automatically")), "cbServer");
    auto* cbMinimize =
        named(new QCheckBox(QStringLiteral("Minimize to notification area")), "cbMinimize");
    cbStartMinimized = named(new QCheckBox(QStringLiteral("Start minimized")), "cbStartMinimized");
    auto* minimizeRow = new QHBoxLayout;
    minimizeRow->addWidget(cbMinimize);
    minimizeRow->addWidget(cbStartMinimized);
    minimizeRow->addStretch(1);
    edServerPort = named(new QLineEdit(QStringLiteral("80")), "edServerPort");
    Panel9 = helpPanel("Panel9");
    auto* portRow = new QHBoxLayout;
    portRow->addWidget(edServerPort);
    portRow->addWidget(Panel9);
    auto* edTransmitterID = named(new QLineEdit, "edTransmitterID");
    auto* cbTrimData = named(new QCheckBox(QStringLiteral("Keep data for ")), "cbTrimData");
    DateTimePicker1 = named(new QTimeEdit, "DateTimePicker1");
    DateTimePicker1->setDisplayFormat(QStringLiteral("HH:mm"));
    auto* trimRow = new QHBoxLayout;
    trimRow->addWidget(cbTrimData);
    trimRow->addWidget(spin("spTrimDays"));
    trimRow->addWidget(new QLabel(QStringLiteral("days and trim at")));
    trimRow->addWidget(DateTimePicker1);
    trimRow->addStretch(1);

    int r = 0;
    systemRows->addLayout(ipRow, r++, 0, 1, 2);
    systemRows->addWidget(cbServer, r++, 0, 1, 2);
    systemRows->addLayout(minimizeRow, r++, 0, 1, 2);
    systemRows->addWidget(divider("Panel6"), r++, 0, 1, 2);
    systemRows->addWidget(heading(QStringLiteral("ESP8266 / ESP32 Transmitter Settings:")), r++, 0,
                          1, 2);
    systemRows->addWidget(new QLabel(QStringLiteral("Server port: ")), r, 0);
    systemRows->addLayout(portRow, r++, 1);
    systemRows->addWidget(new QLabel(QStringLiteral("Device ID")), r, 0);
    systemRows->addWidget(edTransmitterID, r++, 1);
    systemRows->addWidget(divider("Panel7"), r++, 0, 1, 2);
    systemRows->addWidget(heading(QStringLiteral("Data File Maintenance:")), r++, 0, 1, 2);
    systemRows->addLayout(trimRow, r++, 0, 1, 2);
    systemRows->setRowStretch(r, 1);

    columns->addWidget(chart, 1);
    columns->addWidget(system, 1);
    return page;
}

QWidget* TForm1::buildNotificationsPage() {
    auto* page = named(new QWidget, "TabSheet3");
    auto* pageLayout = new QVBoxLayout(page);
    auto* email = named(new QGroupBox(QStringLiteral("Email")), "GroupBox4");
    auto* rows = new QGridLayout(email);

    auto* resetHeading = new QLabel(QStringLiteral("Reset email lockout at:"));
    resetHeading->setWordWrap(true);
    Panel10 = helpPanel("Panel10");
    rows->addWidget(resetHeading, 0, 4, 1, 2);
    rows->addWidget(Panel10, 0, 6, Qt::AlignRight);

    struct AlertRow {
        const char* box;
        const char* caption;
        const char* level;
        const char* unit;
        const char* lockout;
        const char* reset;
        Alert alert;
    };
    const AlertRow alertRows[] = {
        {"cbNotify", "Send notification of low battery voltage", "edVolts", "volts", "Label17",
         "edResetVolts", Alert::Battery},
        {"cbHighTemp", "Send notification of high temperature", "edHighTemp", "degrees", "Label16",
         "edResetHighTemp", Alert::HighTemp},
        {"cbLowTemp", "Send notification of low temperature", "edLowTemp", "degrees", "Label19",
         "edResetLowTemp", Alert::LowTemp},
    };
    int r = 1;
    for (const auto& a : alertRows) {
        rows->addWidget(named(new QCheckBox(QString::fromLatin1(a.caption)), a.box), r, 0);
        rows->addWidget(named(new QLineEdit, a.level), r, 1);
        rows->addWidget(new QLabel(QString::fromLatin1(a.unit)), r, 2);
        auto* lockout = named(new QLabel(QStringLiteral("LOCKOUT")), a.lockout);
        lockout->setStyleSheet(QStringLiteral("color: red;"));
        lockout->hide();
        lockoutLabels_[static_cast<std::size_t>(a.alert)] = lockout;
        rows->addWidget(lockout, r, 3);
        rows->addWidget(named(new QLineEdit, a.reset), r, 4);
        rows->addWidget(new QLabel(QString::fromLatin1(a.unit)), r, 5);
        ++r;
    }

    auto* mail = new QGridLayout;
    const std::pair<const char*, const char*> mailRows[] = {
        {"Mail server", "edMailServer"}, {"Username", "edUsername"}, {"Password", "edPassword"},
        {"Mail From", "edMailFrom"},     {"Mail To", "edMailTo"},
    };
    int m = 0;
    for (const auto& [caption, name] : mailRows) {
        auto* field = named(new QLineEdit, name);
        mail->addWidget(new QLabel(QString::fromLatin1(caption)), m, 0);
        mail->addWidget(field, m, 1);
        if (std::string_view(name) == "edPassword") {
            edPassword = field;
            auto* mask = new PlusMaskStyle;
            mask->setParent(this);
            edPassword->setStyle(mask);
            edPassword->setEchoMode(QLineEdit::Password);
            cbShowPassword =
                named(new QCheckBox(QStringLiteral("Show password")), "cbShowPassword");
            connect(cbShowPassword, &QCheckBox::toggled, this, [this] { cbShowPasswordClick(); });
            mail->addWidget(cbShowPassword, m, 2);
        }
        ++m;
    }
    auto* test = new QVBoxLayout;
    test->addWidget(new QLabel(QStringLiteral("Send Test Email")));
    auto* btnTest = named(new QPushButton(QStringLiteral("Test")), "btnTest");
    connect(btnTest, &QPushButton::clicked, this, [this] { btnTestClick(); });
    test->addWidget(btnTest);
    test->addStretch(1);
    mail->addLayout(test, 0, 3, 3, 1);
    rows->addLayout(mail, r, 0, 1, 7);
    rows->setRowStretch(r + 1, 1);

    pageLayout->addWidget(email);
    return page;
}

std::string TForm1::controlValue(const SettingKey& key) const {
    QWidget* control = settingControls_[settingIndex(key.id)];
    switch (key.type) {
        case SettingType::Text:
            if (auto* combo = qobject_cast<QComboBox*>(control))
                return combo->currentText().toStdString();
            return static_cast<QLineEdit*>(control)->text().toStdString();
        case SettingType::Password:
            return static_cast<QLineEdit*>(control)->text().toStdString();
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
            static_cast<QCheckBox*>(control)->setChecked(value == "1");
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
    ProgramRun& run = *run_;
    const QString folder = qs(run.programFolder());

    // The steps of start-up, in order. One that fails is reported and the
    // rest are skipped; the window opens all the same.
    const std::vector<std::function<void()>> steps = {
        [&] { run.makeFolders(); },
        [&] { run.createReadingLock(); },
        [&] { run.createMimeTable(); },
        [&] { run.createReadingPath(); },
        [&] {
            Panel8->setToolTip(
                QStringLiteral(" Create a new Highchart template in ") + folder +
                QStringLiteral("/ \n and use this instead of the built in template."));
            Panel9->setToolTip(
                QStringLiteral(" Server port and Device ID must correspond \n"
                               " with the values set in the Arduino sketch."));
            Panel10->setToolTip(
                QStringLiteral(" A second email won't be sent until \n"
                               " these 'Lockout' values are reached. \n\n"
                               " Note that each measured value has \n"
                               " its own separate email lockout. "));
        },
        [&] {
            const SettingValues values = run.loadSettings();
            for (const auto& key : settingKeys()) setControlValue(key, values[key.id]);
        },
        [&] {
            QTime t = DateTimePicker1->time();
            TrimTime_ = {t.hour(), t.minute(), t.second()};
        },
        [&] {
            auto own = hostIPv4Addresses();
            const QString saved = cbLocalHost->currentText();
            const QSignalBlocker quiet(cbLocalHost);
            cbLocalHost->clear();
            for (const auto& address : own) cbLocalHost->addItem(qs(address));
            cbLocalHost->addItem(QStringLiteral("127.0.0.1"));
            cbLocalHost->addItem(QStringLiteral("0.0.0.0"));
            cbLocalHost->setEditText(saved);
            if (saved.isEmpty())
                cbLocalHost->setEditText(own.empty() ? QStringLiteral("127.0.0.1")
                                                     : qs(own.front()));
            run.settings().set(Setting::IP, cbLocalHost->currentText().toStdString());
        },
        [&] { PageControl1->setCurrentWidget(TabSheet4); },
        [&] { EnsureScriptFiles(run.programFolder()); },
        [&] {
            setWindowTitle(QStringLiteral("ESP8266/ESP32 ") + edTitle->text() +
                           QStringLiteral(" Corvalis"));
        },
        [&] {
            for (auto* label : {Label1, Label3, Label4, Label26}) label->clear();
        },
        [&] { run.buildChart(); },
        [&] {
            if (cbStartMinimized->isChecked()) setWindowState(windowState() | Qt::WindowMinimized);
        },
        [&] {
            if (cbServer->isChecked()) btnServerClick();
        },
    };
    for (const auto& step : steps) {
        try {
            step();
        } catch (const std::exception& e) {
            showErrorBox(qs(e.what()));
            break;
        }
    }
}

void TForm1::btnServerClick() {
    run_->btnServerClick({edServerPort->text().toStdString(), cbUseThisIP->isChecked(),
                          cbLocalHost->currentText().toStdString()});
}

void TForm1::btnTestClick() {
    run_->btnTestClick();
}

void TForm1::cbShowPasswordClick() {
    if (!cbShowPassword->isChecked()) {
        edPassword->setEchoMode(QLineEdit::Password);
        return;
    }
    if (edPassword->text().isEmpty()) {
        edPassword->setEchoMode(QLineEdit::Normal);
        return;
    }
    // The answer is masked too: it is the password being typed.
    const QString answer =
        QInputDialog::getText(this, QStringLiteral("Password..."), QStringLiteral("Type Password"),
                              QLineEdit::Password, QString());
    if (answer == edPassword->text()) {
        edPassword->setEchoMode(QLineEdit::Normal);
        return;
    }
    if (!answer.isEmpty()) showMessageBox(QStringLiteral("Incorrect Password."));
    cbShowPassword->setChecked(false);
}

void TForm1::edTitleExit() {
    setWindowTitle(QStringLiteral("ESP8266 ") + edTitle->text() + QStringLiteral(" Corvalis"));
}

bool TForm1::FormCloseQuery() {
    if (auto failure = run_->saveSettings(controlValues())) {
        showErrorBox(qs(*failure));
        return false;
    }
    chartLoads_->setVisible(false);
    WebBrowser1->stop();
    return true;
}

void TForm1::PageControl1Change() {
    btnCopy->setEnabled(PageControl1->currentWidget() == TabSheet4);
    try {
        run_->buildChart();
    } catch (const std::exception& e) {
        showErrorBox(qs(e.what()));
    }
}

void TForm1::tmrDailyTimerTimer() {
    if (auto failure = run_->dailyTrim(TrimTime_)) showMessageBox(qs(*failure));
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
    const QPixmap picture = Panel5->grab();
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
    if (closingForSystem_ || FormCloseQuery())
        event->accept();
    else
        event->ignore();
}

void TForm1::showLabelText(ReadingLabel label, const QString& text) {
    QLabel* target = nullptr;
    switch (label) {
        case ReadingLabel::Label1:
            target = Label1;
            break;
        case ReadingLabel::Label3:
            target = Label3;
            break;
        case ReadingLabel::Label4:
            target = Label4;
            break;
        case ReadingLabel::Label26:
            target = Label26;
            break;
    }
    target->setText(text);
}

void TForm1::showGauge(int value, bool weak) {
    Gauge1->setValue(value);
    Gauge1->setStyleSheet(
        QStringLiteral("QProgressBar { background: lightgrey; border: 1px solid grey; }"
                       "QProgressBar::chunk { background: %1; }")
            .arg(weak ? QStringLiteral("rgb(255, 0, 0)") : QStringLiteral("rgb(60, 179, 113)")));
}

void TForm1::showChartPage(const QString& path) {
    chartLoads_->pageBuilt(path);
}

void TForm1::updateChartVisibility() {
    chartLoads_->setVisible(isVisible() && !isMinimized() &&
                            PageControl1->currentWidget() == TabSheet4);
}

void TForm1::showLowBattery(bool shown) {
    Panel3->setVisible(shown);
}

void TForm1::showLockout(Alert alert, bool shown) {
    lockoutLabels_[static_cast<std::size_t>(alert)]->setVisible(shown);
}

void TForm1::showStatusText(int panel, const QString& text) {
    if (panel >= 0 && panel < 3) statusPanels_[panel]->setText(text);
}

void TForm1::showServerListening(bool listening) {
    btnServer->setText(listening ? QStringLiteral("Stop Server") : QStringLiteral("Start Server"));
    btnServer->setIcon(
        style()->standardIcon(listening ? QStyle::SP_MediaStop : QStyle::SP_MediaPlay));
    edServerPort->setEnabled(!listening);
    cbLocalHost->setEnabled(!listening);
}

// Message boxes open without a nested event loop, so nothing that shows one
// waits for the user.
// Every box's text goes to standard error as well, on one line, so that a
// program run without a display, or as a service, still says what happened.
// No box ever shows the password.
void TForm1::reportOnStandardError(const QString& text) {
    QString line = text;
    line.replace(QLatin1String("\r\n"), QLatin1String(" "));
    line.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    const QByteArray bytes =
        (QApplication::applicationName() + QLatin1String(": ") + line).toUtf8().append('\n');
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

void TForm1::showMessageBox(const QString& text) {
    reportOnStandardError(text);
    auto* box = new QMessageBox(QMessageBox::NoIcon, QApplication::applicationName(), text,
                                QMessageBox::Ok, this);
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
