#pragma once

#include <QMainWindow>
#include <QString>
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "app/ReadingLabel.h"
#include "core/DisplayPort.h"
#include "run/ProgramRun.h"
#include "settings/SettingsStore.h"

class QAction;
class QEvent;
class QLabel;
class QMenu;
class QTabWidget;
class QTimer;

namespace corvalis {

class ChartTab;
class ExtrasPage;
class NotificationsPage;
class SettingsPage;
class TopBar;
class TrayIcon;

// The program's one window. It puts together the top bar and the pages, holds every setting in
// their controls, shows the latest reading and drives the server: the pages say what the user asked
// for, and the window's handlers do it.
class TForm1 : public QMainWindow {
    Q_OBJECT

public:
    // programPath: the program file; its folder is where the program keeps
    // its files, and programPath + ".ini" is the settings file.
    // clock: the local wall clock, for the log's time stamps and the daily trim.
    explicit TForm1(const std::string& programPath, LocalClock clock = localWallClockNow,
                    QWidget* parent = nullptr);
    ~TForm1() override;

    // Shows the window as start-up left it: normal, minimised, or only as
    // the notification-area icon.
    void showAtStart();

    // Saves every setting; false when the settings file cannot be written,
    // after the error box has been shown.
    bool FormCloseQuery();
    // A close request from the system (a signal, the end of the session):
    // saves as FormCloseQuery does, then closes even when that failed.
    void systemCloseRequest();

    // What the display port hands over, applied on the UI thread.
    void showLabelText(ReadingLabel label, const QString& text);
    void showStatusText(int panel, const QString& text);
    void showNotice(const QString& text);
    void showServerListening(bool listening);
    void showGauge(int value, bool weak);
    void showChartPage(const QString& path, const ChartPageChange& change);
    void showLowBattery(bool shown);
    void showLockout(Alert alert, bool shown);
    void showMessageBox(const QString& text, const QString& informative = {});
    void showErrorBox(const QString& text);

    // Where a browser on the network opens the chart while the server
    // listens; empty while it does not.
    [[nodiscard]] QString chartAddress() const { return chartAddress_; }

    // The trim time taken at start-up.
    [[nodiscard]] TimeOfDay trimTime() const { return TrimTime_; }
    // The daily timer's tick; a test runs it without waiting for the minute.
    void tmrDailyTimerTimer();

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void btnServerClick();
    void btnTestClick();
    void btnTemplateClick();
    void PageControl1Change();
    void CopyHighChart();
    void cbShowPasswordClick();
    void edTitleExit();
    void cbMinimizeClick();
    void Edit1Click();
    void About1Click();
    void Close1Click();
    void Close2Click();
    void Restore1Click();
    void mnuCopyAddressClick();

private:
    // Sees every event of the application before it is delivered: a right
    // press inside the chart view opens PopupMenu2 and goes no further.
    bool AppMessage(QObject* target, QEvent* event);

    void buildWindow();
    QWidget* buildBody();
    void buildStatusBar();
    void connectParts();
    // The chart view loads pages only while the chart can be seen.
    void updateChartVisibility();
    [[nodiscard]] bool chartShowing() const;
    // The icon's hint follows each reading and the minute.
    void updateTrayHint();
    static void reportOnStandardError(const QString& text);
    void watchSettingControls();
    void FormCreate();

    [[nodiscard]] std::string controlValue(const SettingKey& key) const;
    void setControlValue(const SettingKey& key, const std::string& value);
    [[nodiscard]] SettingValues controlValues() const;

    std::unique_ptr<ProgramRun> run_;
    bool closingForSystem_ = false;
    bool shownAtStart_ = false;
    // Goes before the controls, which it looks at.
    std::unique_ptr<QObject> appMessageHook_;
    TrayIcon* trayIcon_ = nullptr;
    QObject* stateWatch_ = nullptr;
    TimeOfDay TrimTime_;
    LocalClock clock_;
    // The chart title of start-up, which the icon's hint keeps.
    QString trayTitle_;
    std::optional<std::int64_t> lastReadingAt_;
    QString chartAddress_;

    // Every control that holds a setting, by the setting's key.
    std::array<QWidget*, settingCount> settingControls_{};

    TopBar* topBar_ = nullptr;
    QTabWidget* PageControl1 = nullptr;
    ChartTab* chartTab_ = nullptr;
    SettingsPage* settingsPage_ = nullptr;
    NotificationsPage* notificationsPage_ = nullptr;
    ExtrasPage* extrasPage_ = nullptr;
    QMenu* Edit1 = nullptr;
    QAction* mnuCopy = nullptr;
    QAction* mnuCopyAddress = nullptr;
    QTimer* tmrDailyTimer = nullptr;
    QLabel* Panel3 = nullptr;
    std::array<QLabel*, 3> statusPanels_{};
};

}  // namespace corvalis
