#pragma once

#include <QString>
#include <QWidget>
#include <string>
#include <vector>

#include "core/Clock.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QTimeEdit;

namespace corvalis {

// The Settings page (TabSheet2): the groups "Chart" and "System". Its
// controls hold settings under their own names; the window reads and fills
// them by those names. The page says when the user leaves the title field,
// asks for a new template or clicks Minimize to notification area.
class SettingsPage : public QWidget {
    Q_OBJECT

public:
    SettingsPage();

    // The hints of the "?" panels; the template goes into folder.
    void showHints(const QString& folder);

    [[nodiscard]] QString title() const;
    // What the server starts with: edServerPort, cbUseThisIP, cbLocalHost.
    [[nodiscard]] QString portText() const;
    [[nodiscard]] bool useThisIP() const;
    [[nodiscard]] QString addressText() const;
    // While the server listens, its port and address cannot be changed.
    void showServerListening(bool listening);
    // Offers the host's own addresses and the two of every host in the
    // address box. The address loaded stays; with none loaded, the first of
    // the host's (or 127.0.0.1) is taken. Gives the address now in the box.
    QString offerAddresses(const std::vector<std::string>& own);

    [[nodiscard]] bool startServer() const;
    [[nodiscard]] bool startMinimized() const;
    [[nodiscard]] bool minimizeToTray() const;

signals:
    void titleLeft();
    void templateClicked();
    void minimizeClicked();

private:
    QGroupBox* buildChartGroup();
    QGroupBox* buildSystemGroup();
    QLayout* buildTrimRow();

    QLineEdit* edTitle = nullptr;
    QLabel* Panel8 = nullptr;
    QLabel* Panel9 = nullptr;
    QCheckBox* cbUseThisIP = nullptr;
    QComboBox* cbLocalHost = nullptr;
    QCheckBox* cbServer = nullptr;
    QCheckBox* cbMinimize = nullptr;
    QCheckBox* cbStartMinimized = nullptr;
    QLineEdit* edServerPort = nullptr;
    QTimeEdit* DateTimePicker1 = nullptr;
};

}  // namespace corvalis
