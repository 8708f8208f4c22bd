#pragma once

#include <QString>
#include <QWidget>
#include <array>

#include "core/DisplayPort.h"

class QCheckBox;
class QGridLayout;
class QLabel;
class QLineEdit;

namespace corvalis {

// The Notifications page (TabSheet3): the group "Email" with the alert rows,
// each with its level, its lockout and its reset level, and the mail
// account. Its controls hold settings under their own names; the window
// reads and fills them by those names. The page says when the user asks
// for a test mail or clicks Show password.
class NotificationsPage : public QWidget {
    Q_OBJECT

public:
    NotificationsPage();

    // The hints of the "?" panels.
    void showHints();
    // The LOCKOUT of one of the page's three alerts.
    void showLockout(Alert alert, bool shown);

    [[nodiscard]] QString password() const;
    // Whether Show password is ticked.
    [[nodiscard]] bool showPasswordTicked() const;
    void untickShowPassword();
    // The password in plain text, or masked with '+'.
    void setPasswordShown(bool shown);

signals:
    void testClicked();
    void showPasswordClicked();

private:
    // The rows from row on; gives the row after them.
    int addAlertRows(QGridLayout* rows, int row);
    QGridLayout* buildMail();
    void addPasswordField(QGridLayout* mail, int row, QLineEdit* field);

    // Label17, Label16 and Label19, by the alert they belong to; the
    // silence alert's is on the Extras page.
    std::array<QLabel*, 4> lockoutLabels_{};
    QLabel* Panel10 = nullptr;
    QLineEdit* edPassword = nullptr;
    QCheckBox* cbShowPassword = nullptr;
};

}  // namespace corvalis
