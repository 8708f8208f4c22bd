#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

class QMenu;
class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace corvalis {

// The program's own picture, drawn from its SVG at the sizes desktops use.
QIcon programIcon();

// The icon's hint for the latest reading: "Garage — 21.5 °C, 3.95 V, 2 min
// ago", from the chart title, the temperature and volts the top bar shows
// and the reading's age; "Garage — no reading yet" before the first one. A
// value that is empty is left out.
QString readingHint(const QString& title, const QString& temperature, const QString& volts,
                    std::optional<std::int64_t> secondsAgo);

// The notification-area icon with its menu PopupMenu1 (Restore, Close). It
// takes the window into the notification area when the window is minimised
// while that is switched on, and says when the user asks for the window back
// or for the program to close; the window decides what follows. A click or
// double click on the icon does nothing.
class TrayIcon : public QObject {
    Q_OBJECT

public:
    explicit TrayIcon(QWidget* window);
    ~TrayIcon() override;

    // Whether the desktop has a notification area now. Without one the
    // window is never hidden into an icon that nobody could see.
    [[nodiscard]] bool available() const { return available_(); }
    // Stands in for the desktop's answer, for tests.
    void setAvailability(std::function<bool()> available);

    // The icon's hint; the first 127 characters of text.
    void setHint(const QString& text);
    [[nodiscard]] QString hint() const;

    // Whether minimising the window takes it to the notification area.
    void setMinimizeToTray(bool on) { minimizeToTray_ = on; }
    [[nodiscard]] bool minimizesToTray() const { return minimizeToTray_; }
    // Whether a window minimised now would go to the notification area.
    [[nodiscard]] bool takesMinimisedWindow() const { return minimizeToTray_ && available(); }

    // Hides the window and shows the icon in its place.
    void takeWindow();
    void showIcon();
    void hideIcon();
    [[nodiscard]] bool iconShown() const;

    [[nodiscard]] QMenu* menu() const { return PopupMenu1; }
    // The icon itself, for where the desktop places it.
    [[nodiscard]] QSystemTrayIcon* icon() const { return icon_; }

signals:
    void restoreRequested();
    void closeRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // While the window is hidden: if the notification area goes away, the
    // window comes back as an ordinary minimised window.
    void checkAreaStillThere();

    QWidget* window_;
    QSystemTrayIcon* icon_;
    QMenu* PopupMenu1;
    QTimer* areaWatch_;
    std::function<bool()> available_;
    bool minimizeToTray_ = false;
};

}  // namespace corvalis
