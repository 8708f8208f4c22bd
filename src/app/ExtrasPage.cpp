#include "app/ExtrasPage.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>
#include <utility>

#include "app/WindowParts.h"

namespace corvalis {

namespace {

// A check box with its "?" panel right beside it.
QHBoxLayout* hintedRow(QWidget* box, QLabel* panel) {
    auto* row = new QHBoxLayout;
    row->addWidget(box);
    row->addWidget(panel);
    row->addStretch(1);
    return row;
}

}  // namespace

ExtrasPage::ExtrasPage() {
    setObjectName(QStringLiteral("TabSheet5"));
    auto* columns = new QHBoxLayout(this);
    auto* left = new QVBoxLayout;
    left->addWidget(buildAlerts());
    left->addWidget(buildWebPages());
    left->addStretch(1);
    auto* right = new QVBoxLayout;
    right->addWidget(buildHomeAutomation());
    right->addStretch(1);
    columns->addLayout(left, 1);
    columns->addLayout(right, 1);
}

// What alerts beyond the designed three, and how they go out.
QGroupBox* ExtrasPage::buildAlerts() {
    auto* group = named(new QGroupBox(QStringLiteral("Alerts")), "GroupBoxAlerts");
    auto* rows = new QGridLayout(group);
    int r = 0;

    // The transmitter falling silent, with a lockout of its own.
    auto* cbNoReading =
        named(new QCheckBox(QStringLiteral("Send notification when no reading arrives for")),
              "cbNoReading");
    auto* spNoReadingMinutes = settingSpinBox("spNoReadingMinutes");
    spNoReadingMinutes->setAccessibleName(cbNoReading->text());
    Label20 = lockoutLabel("Label20");
    rows->addWidget(cbNoReading, r, 0, 1, 2);
    rows->addWidget(spNoReadingMinutes, r, 2);
    rows->addWidget(new QLabel(QStringLiteral("minutes")), r, 3);
    rows->addWidget(Label20, r++, 4);
    rows->addWidget(named(new QCheckBox(QStringLiteral("Send notification when readings resume")),
                          "cbNoReadingResumed"),
                    r++, 0, 1, 5);

    // Off unless the user takes the risk for a relay on the LAN without TLS.
    auto* cbAllowPlainLogin =
        named(new QCheckBox(QStringLiteral("Allow the password without encryption")),
              "cbAllowPlainLogin");
    Panel11 = helpPanel("Panel11");
    rows->addLayout(hintedRow(cbAllowPlainLogin, Panel11), r++, 0, 1, 5);

    // The same alerts pushed to a phone or a hub; empty sends none.
    auto* edAlertWebhook = named(new QLineEdit, "edAlertWebhook");
    edAlertWebhook->setPlaceholderText(QStringLiteral("https://ntfy.sh/your-topic"));
    Panel13 = helpPanel("Panel13");
    rows->addWidget(labelFor(QStringLiteral("Alert webhook"), edAlertWebhook), r, 0);
    rows->addWidget(edAlertWebhook, r, 1, 1, 3);
    rows->addWidget(Panel13, r++, 4, Qt::AlignLeft);
    rows->setColumnStretch(1, 1);
    return group;
}

// What the server answers besides the chart: /metrics and the live page.
QGroupBox* ExtrasPage::buildWebPages() {
    auto* group = named(new QGroupBox(QStringLiteral("Web server")), "GroupBoxWeb");
    auto* rows = new QVBoxLayout(group);
    rows->addWidget(named(
        new QCheckBox(QStringLiteral("Serve readings for Prometheus at /metrics")), "cbMetrics"));
    // The live page for phones: live.htm is written the moment it is ticked,
    // so that the address the hint gives works at once.
    auto* cbLivePage = named(
        new QCheckBox(QStringLiteral("Serve a live page for phones at /live.htm")), "cbLivePage");
    connect(cbLivePage, &QCheckBox::toggled, this, [this](bool on) {
        if (on) emit livePageTicked();
    });
    Panel12 = helpPanel("Panel12");
    Panel12->setToolTip(
        QStringLiteral(" Writes live.htm into the program folder (never over one \n"
                       " you changed) and answers /readings.json for it; \n"
                       " http://HOST:PORT/ then opens the live page. "));
    rows->addLayout(hintedRow(cbLivePage, Panel12));
    return group;
}

// The MQTT broker of a home-automation hub: its fields and the discovery box.
QGroupBox* ExtrasPage::buildHomeAutomation() {
    auto* group = named(new QGroupBox(QStringLiteral("Home automation (MQTT)")), "GroupBoxMqtt");
    auto* rows = new QGridLayout(group);
    const std::pair<const char*, const char*> fields[] = {
        {"MQTT server", "edMqttServer"},
        {"MQTT username", "edMqttUser"},
        {"MQTT password", "edMqttPassword"},
        {"Topic", "edMqttTopic"},
    };
    int r = 0;
    for (const auto& [caption, name] : fields) {
        auto* field = named(new QLineEdit, name);
        rows->addWidget(labelFor(QString::fromLatin1(caption), field), r, 0);
        rows->addWidget(field, r, 1);
        if (std::string_view(name) == "edMqttPassword") maskWithPlus(field, this);
        ++r;
    }
    Panel14 = helpPanel("Panel14");
    rows->addWidget(Panel14, 0, 2, Qt::AlignRight);
    // The Tab key reads the first row to its end, the "?" included.
    auto* server = group->findChild<QLineEdit*>(QStringLiteral("edMqttServer"));
    QWidget::setTabOrder(server, Panel14);
    QWidget::setTabOrder(Panel14, group->findChild<QLineEdit*>(QStringLiteral("edMqttUser")));
    rows->addWidget(
        named(new QCheckBox(QStringLiteral("Home Assistant discovery")), "cbMqttDiscovery"), r, 1);
    return group;
}

void ExtrasPage::showHints() {
    Panel11->setToolTip(
        QStringLiteral(" Warning: anyone on the network between this \n"
                       " computer and the mail server can read the \n"
                       " password when it is sent without encryption. \n\n"
                       " The password is sent only inside TLS (STARTTLS, \n"
                       " or port 465) or to a server on this computer. \n"
                       " Tick this only for a relay on your own network \n"
                       " that offers no TLS. "));
    Panel13->setToolTip(
        QStringLiteral(" Each alert mail, and the Test mail, is also \n"
                       " posted to this http or https address, as \n"
                       " push services like ntfy take it: the alert \n"
                       " text as the message, the mail's subject as \n"
                       " its title. Leave it empty to post nothing. "));
    Panel14->setToolTip(
        QStringLiteral(" Each reading is published to this MQTT broker \n"
                       " (host, or host:port; 8883 uses TLS), under \n"
                       " Topic/ID/state, with the lockouts beside it. \n\n"
                       " Leave the server empty to publish nothing. \n"
                       " With discovery ticked, Home Assistant finds \n"
                       " the sensors by itself. "));
}

void ExtrasPage::showSilenceLockout(bool shown) {
    Label20->setVisible(shown);
}

}  // namespace corvalis
