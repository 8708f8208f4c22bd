#include "app/NotificationsPage.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <string_view>
#include <utility>

#include "app/WindowParts.h"

namespace corvalis {

namespace {

QLabel* lockoutLabel(const char* name) {
    auto* lockout = named(new QLabel(QStringLiteral("LOCKOUT")), name);
    lockout->setStyleSheet(QStringLiteral("color: red;"));
    // Its room stays when it is hidden, so that nothing on the page moves
    // when a lockout comes or goes.
    QSizePolicy keepsRoom = lockout->sizePolicy();
    keepsRoom.setRetainSizeWhenHidden(true);
    lockout->setSizePolicy(keepsRoom);
    lockout->hide();
    return lockout;
}

}  // namespace

NotificationsPage::NotificationsPage() {
    setObjectName(QStringLiteral("TabSheet3"));
    auto* pageLayout = new QVBoxLayout(this);
    auto* email = named(new QGroupBox(QStringLiteral("Email")), "GroupBox4");
    auto* rows = new QGridLayout(email);

    auto* resetHeading = new QLabel(QStringLiteral("Reset email lockout at:"));
    resetHeading->setWordWrap(true);
    Panel10 = helpPanel("Panel10");
    rows->addWidget(resetHeading, 0, 4, 1, 2);
    rows->addWidget(Panel10, 0, 6, Qt::AlignRight);

    int r = addAlertRows(rows, 1);
    r = addSilenceRow(rows, r);
    rows->addLayout(buildMail(), r, 0, 1, 7);
    rows->setRowStretch(r + 1, 1);

    pageLayout->addWidget(email);
    pageLayout->addWidget(buildHomeAutomation());
}

// The MQTT broker of a home-automation hub: its fields and the discovery box.
QGroupBox* NotificationsPage::buildHomeAutomation() {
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
        if (std::string_view(name) == "edMqttPassword") {
            auto* mask = new PlusMaskStyle;
            mask->setParent(this);
            field->setStyle(mask);
            field->setEchoMode(QLineEdit::Password);
        }
        ++r;
    }
    Panel14 = helpPanel("Panel14");
    rows->addWidget(Panel14, 0, 2, Qt::AlignRight);
    rows->addWidget(
        named(new QCheckBox(QStringLiteral("Home Assistant discovery")), "cbMqttDiscovery"), r, 1);
    return group;
}

int NotificationsPage::addAlertRows(QGridLayout* rows, int row) {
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
    for (const auto& a : alertRows) {
        rows->addWidget(named(new QCheckBox(QString::fromLatin1(a.caption)), a.box), row, 0);
        rows->addWidget(named(new QLineEdit, a.level), row, 1);
        rows->addWidget(new QLabel(QString::fromLatin1(a.unit)), row, 2);
        auto* lockout = lockoutLabel(a.lockout);
        lockoutLabels_[static_cast<std::size_t>(a.alert)] = lockout;
        rows->addWidget(lockout, row, 3);
        rows->addWidget(named(new QLineEdit, a.reset), row, 4);
        rows->addWidget(new QLabel(QString::fromLatin1(a.unit)), row, 5);
        ++row;
    }
    return row;
}

// The transmitter falling silent: its own row, with its own lockout.
int NotificationsPage::addSilenceRow(QGridLayout* rows, int row) {
    auto* cbNoReading =
        named(new QCheckBox(QStringLiteral("Send notification when no reading arrives for")),
              "cbNoReading");
    auto* spNoReadingMinutes = settingSpinBox("spNoReadingMinutes");
    spNoReadingMinutes->setAccessibleName(cbNoReading->text());
    auto* silentLockout = lockoutLabel("Label20");
    lockoutLabels_[static_cast<std::size_t>(Alert::NoReading)] = silentLockout;
    rows->addWidget(cbNoReading, row, 0);
    rows->addWidget(spNoReadingMinutes, row, 1);
    rows->addWidget(new QLabel(QStringLiteral("minutes")), row, 2);
    rows->addWidget(silentLockout, row, 3);
    rows->addWidget(named(new QCheckBox(QStringLiteral("Send notification when readings resume")),
                          "cbNoReadingResumed"),
                    row, 4, 1, 3);
    return row + 1;
}

// The mail account's fields, the plain-login box and the Test button.
QGridLayout* NotificationsPage::buildMail() {
    auto* mail = new QGridLayout;
    const std::pair<const char*, const char*> mailRows[] = {
        {"Mail server", "edMailServer"}, {"Username", "edUsername"}, {"Password", "edPassword"},
        {"Mail From", "edMailFrom"},     {"Mail To", "edMailTo"},
    };
    int m = 0;
    for (const auto& [caption, name] : mailRows) {
        auto* field = named(new QLineEdit, name);
        mail->addWidget(labelFor(QString::fromLatin1(caption), field), m, 0);
        mail->addWidget(field, m, 1);
        if (std::string_view(name) == "edPassword") addPasswordField(mail, m, field);
        ++m;
    }
    // Off unless the user takes the risk for a relay on the LAN without TLS.
    auto* cbAllowPlainLogin =
        named(new QCheckBox(QStringLiteral("Allow the password without encryption")),
              "cbAllowPlainLogin");
    Panel11 = helpPanel("Panel11");
    auto* plainRow = new QHBoxLayout;
    plainRow->addWidget(cbAllowPlainLogin);
    plainRow->addWidget(Panel11);
    plainRow->addStretch(1);
    mail->addLayout(plainRow, m++, 1, 1, 2);

    // The same alerts pushed to a phone or a hub; empty sends none.
    auto* edAlertWebhook = named(new QLineEdit, "edAlertWebhook");
    edAlertWebhook->setPlaceholderText(QStringLiteral("https://ntfy.sh/your-topic"));
    Panel13 = helpPanel("Panel13");
    mail->addWidget(labelFor(QStringLiteral("Alert webhook"), edAlertWebhook), m, 0);
    mail->addWidget(edAlertWebhook, m, 1);
    mail->addWidget(Panel13, m++, 2, Qt::AlignLeft);

    auto* test = new QVBoxLayout;
    test->addWidget(new QLabel(QStringLiteral("Send Test Email")));
    auto* btnTest = named(new QPushButton(QStringLiteral("Test")), "btnTest");
    connect(btnTest, &QPushButton::clicked, this, &NotificationsPage::testClicked);
    test->addWidget(btnTest);
    test->addStretch(1);
    mail->addLayout(test, 0, 3, 3, 1);
    return mail;
}

// The password is masked with '+', and Show password beside it.
void NotificationsPage::addPasswordField(QGridLayout* mail, int row, QLineEdit* field) {
    edPassword = field;
    auto* mask = new PlusMaskStyle;
    mask->setParent(this);
    edPassword->setStyle(mask);
    edPassword->setEchoMode(QLineEdit::Password);
    cbShowPassword = named(new QCheckBox(QStringLiteral("Show password")), "cbShowPassword");
    connect(cbShowPassword, &QCheckBox::toggled, this, &NotificationsPage::showPasswordClicked);
    mail->addWidget(cbShowPassword, row, 2);
}

void NotificationsPage::showHints() {
    Panel10->setToolTip(
        QStringLiteral(" A second email won't be sent until \n"
                       " these 'Lockout' values are reached. \n\n"
                       " Note that each measured value has \n"
                       " its own separate email lockout. "));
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
    showHomeAutomationHint();
}

void NotificationsPage::showHomeAutomationHint() {
    Panel14->setToolTip(
        QStringLiteral(" Each reading is published to this MQTT broker \n"
                       " (host, or host:port; 8883 uses TLS), under \n"
                       " Topic/ID/state, with the lockouts beside it. \n\n"
                       " Leave the server empty to publish nothing. \n"
                       " With discovery ticked, Home Assistant finds \n"
                       " the sensors by itself. "));
}

void NotificationsPage::showLockout(Alert alert, bool shown) {
    lockoutLabels_[static_cast<std::size_t>(alert)]->setVisible(shown);
}

QString NotificationsPage::password() const {
    return edPassword->text();
}

bool NotificationsPage::showPasswordTicked() const {
    return cbShowPassword->isChecked();
}

void NotificationsPage::untickShowPassword() {
    cbShowPassword->setChecked(false);
}

void NotificationsPage::setPasswordShown(bool shown) {
    edPassword->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
}

}  // namespace corvalis
