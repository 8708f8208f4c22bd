#pragma once

#include <QMainWindow>
#include <QString>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ReadingLabel.h"
#include "app/TopBar.h"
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
class DevicesPage;
class ExtrasPage;
class NotificationsPage;
class SettingsPage;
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

    // What the display port hands over, applied on the UI thread. What
    // comes of a transmitter (by its key; the first one's is empty) shows
    // while it is the one chosen, and is kept for when it is chosen again.
    void showLabelText(const std::string& device, ReadingLabel label, const QString& text);
    // A reading was shown, with its temperature as received; its battery
    // voltage, when it gave one, comes first.
    void readingShown(const std::string& device, const QString& temperature);
    void batteryShown(const std::string& device, const QString& volts);
    void showGauge(const std::string& device, int value, bool weak);
    void showChartPage(const std::string& device, const QString& path,
                       const ChartPageChange& change);
    // The same of the first transmitter.
    void readingShown(const QString& temperature) { readingShown({}, temperature); }
    void batteryShown(const QString& volts) { batteryShown({}, volts); }
    void showStatusText(int panel, const QString& text);
    void showNotice(const QString& text);
    // Where the server listens (the bound address and port), or nothing.
    void showServerListening(std::optional<std::pair<QString, int>> where);
    void showLowBattery(bool shown);
    void showLockout(Alert alert, bool shown);
    void showMessageBox(const QString& text, const QString& informative = {});
    void showErrorBox(const QString& text);

    // Where a browser on the network opens the chart of the transmitter
    // chosen while the server listens; empty while it does not.
    [[nodiscard]] QString chartAddress() const { return chartAddress_; }

    // The trim time taken at start-up.
    [[nodiscard]] TimeOfDay trimTime() const { return run_->trimTime(); }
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
    // The device chooser: the top bar, the chart view and the chart's
    // address show the transmitter chosen.
    void transmitterChosen(int index);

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
    // The transmitters of [Extras] Devices, once the run has made them: the
    // chooser and the Devices page show only when there are any.
    void showTransmitters();
    void updateChartAddress();
    void refreshDevicesPage();
    void saveDeviceEntries(const std::vector<DeviceEntry>& entries);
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
    LocalClock clock_;

    // What the window keeps of each transmitter, the first one first.
    struct Transmitter {
        std::string key;
        // Of start-up, which the chooser and the icon's hint keep.
        QString title;
        QString page;  // the path of its chart page
        // What the top bar shows of it, kept while another is chosen.
        TopBar::Readings readings;
        std::optional<std::int64_t> readingAt;
        QString temperature;
        QString volts;
        // The build of its page that came last.
        std::uint64_t build = 0;
    };
    [[nodiscard]] Transmitter* transmitter(const std::string& key);
    [[nodiscard]] bool isChosen(const Transmitter& transmitter) const {
        return &transmitter == &transmitters_[chosen_];
    }
    std::vector<Transmitter> transmitters_;
    std::size_t chosen_ = 0;

    // Where the server listens, and this host's addresses for one that
    // listens on all of them.
    std::optional<std::pair<QString, int>> listening_;
    std::vector<std::string> ownAddresses_;
    QString chartAddress_;

    // Every control that holds a setting, by the setting's key.
    std::array<QWidget*, settingCount> settingControls_{};

    TopBar* topBar_ = nullptr;
    QTabWidget* PageControl1 = nullptr;
    ChartTab* chartTab_ = nullptr;
    SettingsPage* settingsPage_ = nullptr;
    NotificationsPage* notificationsPage_ = nullptr;
    ExtrasPage* extrasPage_ = nullptr;
    DevicesPage* devicesPage_ = nullptr;
    QMenu* Edit1 = nullptr;
    QAction* mnuCopy = nullptr;
    QAction* mnuCopyAddress = nullptr;
    QLabel* Panel3 = nullptr;
    std::array<QLabel*, 3> statusPanels_{};
};

}  // namespace corvalis
