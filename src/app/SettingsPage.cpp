/*
 * Builds the controls of the settings tab in two side-by-side groups and gives the window a few
 * typed reads of them. The constructor makes every control, so the other methods can use the
 * member pointers without null checks. Values come and go by object name: TForm1 finds each
 * control with findChild, fills it from the loaded settings and copies each change back. Only
 * controls that this class uses again after building have a member. The page decides nothing
 * itself; it passes clicks on as signals.
 */
#include "app/SettingsPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimeEdit>

#include "app/WindowParts.h"

namespace corvalis {

SettingsPage::SettingsPage() {
    setObjectName(QStringLiteral("TabSheet2"));
    auto* columns = new QHBoxLayout(this);
    auto* chart = buildChartGroup();
    auto* system = buildSystemGroup();
    columns->addWidget(chart, 1);
    columns->addWidget(system, 1);
}

QGroupBox* SettingsPage::buildChartGroup() {
    auto* chart = named(new QGroupBox(QStringLiteral("Chart")), "GroupBox2");
    auto* chartRows = new QGridLayout(chart);
    const auto spin = settingSpinBox;
    edTitle = named(new QLineEdit(QStringLiteral("Chart Title")), "edTitle");
    // This signal only refreshes the window's caption; the setting itself follows each keystroke
    // through TForm1's textChanged connection.
    new FocusExit(edTitle, [this] { emit titleLeft(); });
    // A local is enough here, because the window looks the field up by its object name; renaming
    // it would make TForm1::watchSettingControls throw.
    auto* spDays = spin("spDays");
    auto* btnTemplate = named(new QPushButton(QStringLiteral("New Template")), "btnTemplate");
    connect(btnTemplate, &QPushButton::clicked, this, &SettingsPage::templateClicked);
    Panel8 = helpPanel("Panel8");
    // The row has no parent yet. Its widgets become children of the group when addLayout puts it
    // into chartRows, and findChild reaches them only through that chain of parents.
    auto* daysRow = new QHBoxLayout;
    daysRow->addWidget(spDays);
    daysRow->addWidget(btnTemplate);
    daysRow->addWidget(Panel8);
    daysRow->addStretch(1);
    chartRows->addWidget(labelFor(QStringLiteral("Chart title"), edTitle), 0, 0);
    chartRows->addWidget(edTitle, 0, 1);
    chartRows->addWidget(labelFor(QStringLiteral("Chart days"), spDays), 1, 0);
    chartRows->addLayout(daysRow, 1, 1);
    chartRows->addWidget(divider("Panel4"), 2, 0, 1, 2);
    chartRows->addWidget(heading(QStringLiteral("LeftAxis:")), 3, 0, 1, 2);
    auto* spMaxTemp = spin("spMaxTemp");
    chartRows->addWidget(labelFor(QStringLiteral("Chart max temperature"), spMaxTemp), 4, 0);
    chartRows->addWidget(spMaxTemp, 4, 1);
    auto* spMinTemp = spin("spMinTemp");
    chartRows->addWidget(labelFor(QStringLiteral("Chart min temperature"), spMinTemp), 5, 0);
    chartRows->addWidget(spMinTemp, 5, 1);
    auto* spInterval = spin("spInterval");
    chartRows->addWidget(labelFor(QStringLiteral("Axis values interval"), spInterval), 6, 0);
    chartRows->addWidget(spInterval, 6, 1);
    // Row 7 is empty and takes the spare height, so rows 0 to 6 stay together at the top.
    chartRows->setRowStretch(7, 1);
    return chart;
}

QGroupBox* SettingsPage::buildSystemGroup() {
    auto* system = named(new QGroupBox(QStringLiteral("System")), "GroupBox1");
    auto* systemRows = new QGridLayout(system);
    cbUseThisIP = named(new QCheckBox(QStringLiteral("Use this IP address:")), "cbUseThisIP");
    cbLocalHost = named(new QComboBox, "cbLocalHost");
    // Being editable lets the box hold an address that is not in its list; setEditText has no
    // effect on a box that is not.
    cbLocalHost->setEditable(true);
    auto* ipRow = new QHBoxLayout;
    ipRow->addWidget(cbUseThisIP);
    ipRow->addWidget(cbLocalHost, 1);
    cbServer = named(new QCheckBox(QStringLiteral("Start server automatically")), "cbServer");
    cbMinimize =
        named(new QCheckBox(QStringLiteral("Minimize to notification area")), "cbMinimize");
    // Connected to toggled, not clicked, so that ticking the box from the loaded settings also
    // reaches the tray icon.
    connect(cbMinimize, &QCheckBox::toggled, this, &SettingsPage::minimizeClicked);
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
    QLayout* trimRow = buildTrimRow();

    // r is the next free row. A label and its field share one, so only the second of the pair
    // advances it; after the trim row it is 10, the empty row that stretches.
    int r = 0;
    systemRows->addLayout(ipRow, r++, 0, 1, 2);
    systemRows->addWidget(cbServer, r++, 0, 1, 2);
    systemRows->addLayout(minimizeRow, r++, 0, 1, 2);
    systemRows->addWidget(divider("Panel6"), r++, 0, 1, 2);
    systemRows->addWidget(heading(QStringLiteral("ESP8266 / ESP32 Transmitter Settings:")), r++, 0,
                          1, 2);
    systemRows->addWidget(labelFor(QStringLiteral("Server port: "), edServerPort), r, 0);
    systemRows->addLayout(portRow, r++, 1);
    systemRows->addWidget(labelFor(QStringLiteral("Device ID"), edTransmitterID), r, 0);
    systemRows->addWidget(edTransmitterID, r++, 1);
    systemRows->addWidget(divider("Panel7"), r++, 0, 1, 2);
    systemRows->addWidget(heading(QStringLiteral("Data File Maintenance:")), r++, 0, 1, 2);
    systemRows->addLayout(trimRow, r++, 0, 1, 2);
    systemRows->setRowStretch(r, 1);
    return system;
}

// "Keep data for" N "days and trim at" HH:mm, on one line.
QLayout* SettingsPage::buildTrimRow() {
    auto* cbTrimData = named(new QCheckBox(QStringLiteral("Keep data for ")), "cbTrimData");
    DateTimePicker1 = named(new QTimeEdit, "DateTimePicker1");
    DateTimePicker1->setDisplayFormat(QStringLiteral("HH:mm"));
    auto* trimRow = new QHBoxLayout;
    trimRow->addWidget(cbTrimData);
    auto* spTrimDays = settingSpinBox("spTrimDays");
    // The days field has the check box before it, and no label of its own.
    spTrimDays->setAccessibleName(cbTrimData->text().trimmed());
    trimRow->addWidget(spTrimDays);
    trimRow->addWidget(labelFor(QStringLiteral("days and trim at"), DateTimePicker1));
    trimRow->addWidget(DateTimePicker1);
    trimRow->addStretch(1);
    return trimRow;
}

// Adds the slash after folder itself, so folder comes without one.
void SettingsPage::showHints(const QString& folder) {
    Panel8->setToolTip(QStringLiteral(" Create a new Highchart template in ") + folder +
                       QStringLiteral("/ \n and use this instead of the built in template."));
    Panel9->setToolTip(
        QStringLiteral(" Server port and Device ID must correspond \n"
                       " with the values set in the Arduino sketch."));
}

QString SettingsPage::title() const {
    return edTitle->text();
}

// The text as typed; nothing here checks that it is a number.
QString SettingsPage::portText() const {
    return edServerPort->text();
}

bool SettingsPage::useThisIP() const {
    return cbUseThisIP->isChecked();
}

// Gives the address whether or not cbUseThisIP is ticked; the caller weighs the two together.
QString SettingsPage::addressText() const {
    return cbLocalHost->currentText();
}

// Disabled fields keep their text, so TForm1::btnServerClick can still read them when it stops the
// server.
void SettingsPage::showServerListening(bool listening) {
    edServerPort->setEnabled(!listening);
    cbLocalHost->setEnabled(!listening);
}

QString SettingsPage::offerAddresses(const std::vector<std::string>& own) {
    // Read before clear(), which empties the edit text too.
    const QString saved = cbLocalHost->currentText();
    // Refilling changes the text several times, and each change would otherwise be copied into the
    // settings. The final one is silenced as well, which is why the caller stores the returned
    // address itself.
    const QSignalBlocker quiet(cbLocalHost);
    cbLocalHost->clear();
    for (const auto& address : own) cbLocalHost->addItem(qs(address));
    cbLocalHost->addItem(QStringLiteral("127.0.0.1"));
    cbLocalHost->addItem(QStringLiteral("0.0.0.0"));
    // The first item added to an empty box becomes its text, so the saved address is put back
    // here, even when the list lacks it. With nothing saved and own empty, the box ends at
    // 127.0.0.1.
    cbLocalHost->setEditText(saved);
    if (saved.isEmpty())
        cbLocalHost->setEditText(own.empty() ? QStringLiteral("127.0.0.1") : qs(own.front()));
    return cbLocalHost->currentText();
}

bool SettingsPage::startServer() const {
    return cbServer->isChecked();
}

// Means something only once start-up has put the loaded settings into the controls; until then the
// box is unticked.
bool SettingsPage::startMinimized() const {
    return cbStartMinimized->isChecked();
}

bool SettingsPage::minimizeToTray() const {
    return cbMinimize->isChecked();
}

}  // namespace corvalis
