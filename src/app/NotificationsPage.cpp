/*
 * Builds the page once, in the constructor: a heading row, the alert rows and the mail grid share
 * one grid, and addAlertRows returns the row where the mail grid goes. The widgets are created
 * without a parent and get one through the layouts they are put in. Pointers are kept just for
 * what changes or is read later: the lockout labels, the hint panel, the password field and its
 * box. Ticking that box only emits a signal; the masking changes when setPasswordShown is called.
 */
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

NotificationsPage::NotificationsPage() {
    setObjectName(QStringLiteral("TabSheet3"));
    auto* pageLayout = new QVBoxLayout(this);
    auto* email = named(new QGroupBox(QStringLiteral("Email")), "GroupBox4");
    auto* rows = new QGridLayout(email);

    auto* resetHeading = new QLabel(QStringLiteral("Reset email lockout at:"));
    resetHeading->setWordWrap(true);
    Panel10 = helpPanel("Panel10");
    // The heading spans columns 4 and 5, above the reset level and its unit in the alert rows; the
    // hint takes column 6.
    rows->addWidget(resetHeading, 0, 4, 1, 2);
    rows->addWidget(Panel10, 0, 6, Qt::AlignRight);

    // The three alert rows start at 1 and fill rows 1 to 3, so r is 4: the mail grid goes there
    // across all seven columns, and the empty row 5 takes the spare height.
    const int r = addAlertRows(rows, 1);
    rows->addLayout(buildMail(), r, 0, 1, 7);
    rows->setRowStretch(r + 1, 1);

    pageLayout->addWidget(email);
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
        // The slot is the alert's enum value, not its place in this table, so the rows can be
        // reordered freely. A slot without a row here stays null.
        lockoutLabels_[static_cast<std::size_t>(a.alert)] = lockout;
        rows->addWidget(lockout, row, 3);
        rows->addWidget(named(new QLineEdit, a.reset), row, 4);
        rows->addWidget(new QLabel(QString::fromLatin1(a.unit)), row, 5);
        ++row;
    }
    return row;
}

// The mail account's fields and the Test button.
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
        // The string_view makes this a comparison of characters; two const char pointers would be
        // compared by address.
        if (std::string_view(name) == "edPassword") addPasswordField(mail, m, field);
        ++m;
    }
    auto* test = new QVBoxLayout;
    test->addWidget(new QLabel(QStringLiteral("Send Test Email")));
    auto* btnTest = named(new QPushButton(QStringLiteral("Test")), "btnTest");
    connect(btnTest, &QPushButton::clicked, this, &NotificationsPage::testClicked);
    test->addWidget(btnTest);
    test->addStretch(1);
    // Column 3 keeps clear of Show password, which sits in column 2 of the password's row; the
    // span covers rows 0 to 2.
    mail->addLayout(test, 0, 3, 3, 1);
    return mail;
}

// The password is masked with '+', and Show password beside it.
void NotificationsPage::addPasswordField(QGridLayout* mail, int row, QLineEdit* field) {
    edPassword = field;
    maskWithPlus(edPassword, this);
    cbShowPassword = named(new QCheckBox(QStringLiteral("Show password")), "cbShowPassword");
    // toggled also fires when code changes the tick, so untickShowPassword emits
    // showPasswordClicked too if the box was ticked.
    connect(cbShowPassword, &QCheckBox::toggled, this, &NotificationsPage::showPasswordClicked);
    mail->addWidget(cbShowPassword, row, 2);
}

void NotificationsPage::showHints() {
    Panel10->setToolTip(
        QStringLiteral(" A second email won't be sent until \n"
                       " these 'Lockout' values are reached. \n\n"
                       " Note that each measured value has \n"
                       " its own separate email lockout. "));
}

void NotificationsPage::showLockout(Alert alert, bool shown) {
    // An alert that has no label on this page finds a null slot and is passed over.
    if (QLabel* lockout = lockoutLabels_[static_cast<std::size_t>(alert)])
        lockout->setVisible(shown);
}

QString NotificationsPage::password() const {
    // text() gives the real characters whatever the echo mode; displayText() would give the mask.
    return edPassword->text();
}

bool NotificationsPage::showPasswordTicked() const {
    return cbShowPassword->isChecked();
}

void NotificationsPage::untickShowPassword() {
    cbShowPassword->setChecked(false);
}

void NotificationsPage::setPasswordShown(bool shown) {
    // Only the echo mode changes, so the text stays as typed and no textChanged is emitted.
    edPassword->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
}

}  // namespace corvalis
