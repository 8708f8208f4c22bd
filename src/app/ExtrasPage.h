#pragma once

#include <QString>
#include <QWidget>

class QCheckBox;
class QGridLayout;
class QGroupBox;
class QLabel;

namespace corvalis {

// The page after Notifications that holds what the program offers beyond
// the designed window, all of it kept in [Extras]: the alert when the
// transmitter falls silent, the mail password without TLS, the alert
// webhook, /metrics and the live page, and the MQTT broker. The designed
// pages stay as they were laid out. Its controls hold settings under their
// own names; the window reads and fills them by those names.
class ExtrasPage : public QWidget {
    Q_OBJECT

public:
    ExtrasPage();

    // The hints of the "?" panels.
    void showHints();
    // The silence alert's LOCKOUT (Label20).
    void showSilenceLockout(bool shown);

signals:
    // The live page was asked for: its file should be there at once.
    void livePageTicked();

private:
    QGroupBox* buildAlerts();
    QGroupBox* buildWebPages();
    QGroupBox* buildHomeAutomation();

    QLabel* Label20 = nullptr;
    QLabel* Panel11 = nullptr;  // the hint beside cbAllowPlainLogin
    QLabel* Panel12 = nullptr;  // the hint beside cbLivePage
    QLabel* Panel13 = nullptr;  // the hint beside edAlertWebhook
    QLabel* Panel14 = nullptr;  // the hint of the MQTT group
};

}  // namespace corvalis
