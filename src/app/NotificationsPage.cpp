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

#include "app/TForm1.h"
#include "app/WindowParts.h"

namespace corvalis {

// The Notifications page: the group "Email" with the three alert rows and
// the mail account.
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

    // The transmitter falling silent: its own row, with its own lockout.
    auto* cbNoReading =
        named(new QCheckBox(QStringLiteral("Send notification when no reading arrives for")),
              "cbNoReading");
    auto* spNoReadingMinutes = settingSpinBox("spNoReadingMinutes");
    spNoReadingMinutes->setAccessibleName(cbNoReading->text());
    auto* silentLockout = named(new QLabel(QStringLiteral("LOCKOUT")), "Label20");
    silentLockout->setStyleSheet(QStringLiteral("color: red;"));
    silentLockout->hide();
    lockoutLabels_[static_cast<std::size_t>(Alert::NoReading)] = silentLockout;
    rows->addWidget(cbNoReading, r, 0);
    rows->addWidget(spNoReadingMinutes, r, 1);
    rows->addWidget(new QLabel(QStringLiteral("minutes")), r, 2);
    rows->addWidget(silentLockout, r, 3);
    rows->addWidget(named(new QCheckBox(QStringLiteral("Send notification when readings resume")),
                          "cbNoReadingResumed"),
                    r, 4, 1, 3);
    ++r;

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

}  // namespace corvalis
