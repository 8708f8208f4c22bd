#pragma once

#include <QMainWindow>
#include <QString>
#include <array>
#include <memory>
#include <string>

#include "core/DisplayPort.h"
#include "run/ProgramRun.h"
#include "settings/SettingsStore.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTimeEdit;
class QTimer;
class QAction;
class QEvent;
class QMenu;
class QWebEngineView;

namespace corvalis {

class ChartLoads;
class TrayIcon;

// The program's one window. It holds every setting in its controls, shows
// the latest reading and drives the server.
class TForm1 : public QMainWindow {
    Q_OBJECT

public:
    // programPath: the program file; its folder is where the program keeps
    // its files, and programPath + ".ini" is the settings file.
    // clock: the local wall clock, for the log's time stamps and the daily trim.
    explicit TForm1(const std::string& programPath, LocalClock clock = localWallClockNow,
                    QWidget* parent = nullptr);
    ~TForm1() override;

    // Handlers
    void btnServerClick();
    void btnTestClick();
    void btnTemplateClick();
    void PageControl1Change();
    void tmrDailyTimerTimer();
    void CopyHighChart();
    void cbShowPasswordClick();
    void edTitleExit();
    void cbMinimizeClick();
    void Edit1Click();
    void About1Click();
    void Close1Click();
    void Close2Click();
    void Restore1Click();
    // Sees every event of the application before it is delivered: a right
    // press inside the chart view opens PopupMenu2 and goes no further.
    bool AppMessage(QObject* target, QEvent* event);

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
    void showChartPage(const QString& path);
    void showLowBattery(bool shown);
    void showLockout(Alert alert, bool shown);
    void showMessageBox(const QString& text, const QString& informative = {});
    void showErrorBox(const QString& text);

    [[nodiscard]] TimeOfDay trimTime() const { return TrimTime_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildWindow();
    // The chart view loads pages only while the chart can be seen.
    void updateChartVisibility();
    static void reportOnStandardError(const QString& text);
    QWidget* buildTopBar();
    QWidget* buildSettingsPage();
    QWidget* buildNotificationsPage();
    void watchSettingControls();
    void FormCreate();

    [[nodiscard]] std::string controlValue(const SettingKey& key) const;
    void setControlValue(const SettingKey& key, const std::string& value);
    [[nodiscard]] SettingValues controlValues() const;

    std::unique_ptr<ProgramRun> run_;
    bool closingForSystem_ = false;
    bool shownAtStart_ = false;
    std::unique_ptr<ChartLoads> chartLoads_;
    // Goes before the controls, which it looks at.
    std::unique_ptr<QObject> appMessageHook_;
    TrayIcon* trayIcon_ = nullptr;
    QObject* stateWatch_ = nullptr;
    TimeOfDay TrimTime_;

    // Every control that holds a setting, by the setting's key.
    std::array<QWidget*, settingCount> settingControls_{};

    QPushButton* btnServer = nullptr;
    QPushButton* btnCopy = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label26 = nullptr;
    QProgressBar* Gauge1 = nullptr;
    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheet4 = nullptr;
    QFrame* Panel5 = nullptr;
    QWebEngineView* WebBrowser1 = nullptr;
    QMenu* PopupMenu2 = nullptr;
    QMenu* Edit1 = nullptr;
    QAction* mnuCopy = nullptr;
    QTimer* tmrDailyTimer = nullptr;
    QLabel* Panel3 = nullptr;
    // Label17, Label16 and Label19, by the alert they belong to.
    std::array<QLabel*, 4> lockoutLabels_{};
    QLabel* Panel8 = nullptr;
    QLabel* Panel9 = nullptr;
    QLabel* Panel10 = nullptr;
    QLabel* Panel11 = nullptr;  // the hint beside cbAllowPlainLogin
    QLineEdit* edServerPort = nullptr;
    QComboBox* cbLocalHost = nullptr;
    QCheckBox* cbUseThisIP = nullptr;
    QCheckBox* cbServer = nullptr;
    QCheckBox* cbMinimize = nullptr;
    QCheckBox* cbStartMinimized = nullptr;
    QLineEdit* edTitle = nullptr;
    QLineEdit* edPassword = nullptr;
    QCheckBox* cbShowPassword = nullptr;
    QTimeEdit* DateTimePicker1 = nullptr;
    QLabel* statusPanels_[3] = {};
};

}  // namespace corvalis
