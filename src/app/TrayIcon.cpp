/*
 * Draws the program's icon, words the hint for a reading, and moves the window between the desktop
 * and the notification area. An event filter on the window notices it being minimised and, when
 * that is switched on and an area exists, hides it and shows the icon. From then on a timer checks
 * that the area is still there and brings the window back if it is not. The menu only emits
 * signals, so restoring or closing is left to whoever is connected.
 */
#include "app/TrayIcon.h"

#include <QAction>
#include <QByteArray>
#include <QEvent>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QStringList>
#include <QSvgRenderer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <algorithm>

#include "embedded/ProgramIcon.h"

namespace corvalis {

QIcon programIcon() {
    const std::string_view svg = embedded::ProgramIcon();
    // fromRawData does not copy, so the SVG's bytes must stay in place while the array is in use.
    QSvgRenderer renderer(QByteArray::fromRawData(svg.data(), static_cast<qsizetype>(svg.size())));
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QPixmap picture(size, size);
        // A new pixmap's contents are undefined until it is filled.
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(picture);
    }
    return icon;
}

QString readingHint(const QString& title, const QString& temperature, const QString& volts,
                    std::optional<std::int64_t> secondsAgo) {
    const QString dash = QStringLiteral(" \u2014 ");
    if (!secondsAgo) return title + dash + QStringLiteral("no reading yet");
    QStringList parts;
    if (!temperature.trimmed().isEmpty())
        parts << temperature.trimmed() + QStringLiteral(" \u00b0C");
    if (!volts.trimmed().isEmpty()) parts << volts.trimmed() + QStringLiteral(" V");
    // A clock set back makes no reading from the future.
    const std::int64_t minutes = std::max<std::int64_t>(0, *secondsAgo) / 60;
    // Whole minutes, rounded down: 59 seconds gives 0, 150 gives 2, and -30 is first raised to 0.
    parts << QStringLiteral("%1 min ago").arg(minutes);
    return title + dash + parts.join(QStringLiteral(", "));
}

// The window is the parent of this object and of the menu, so it deletes both; setContextMenu does
// not take the menu over.
TrayIcon::TrayIcon(QWidget* window)
    : QObject(window),
      window_(window),
      icon_(new QSystemTrayIcon(this)),
      PopupMenu1(new QMenu(window)),
      areaWatch_(new QTimer(this)),
      available_(&QSystemTrayIcon::isSystemTrayAvailable) {
    setObjectName(QStringLiteral("TrayIcon"));
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    QAction* Restore1 = PopupMenu1->addAction(QStringLiteral("Restore"));
    Restore1->setObjectName(QStringLiteral("Restore1"));
    PopupMenu1->addSeparator();
    QAction* Close2 = PopupMenu1->addAction(QStringLiteral("Close"));
    Close2->setObjectName(QStringLiteral("Close2"));
    connect(Restore1, &QAction::triggered, this, &TrayIcon::restoreRequested);
    connect(Close2, &QAction::triggered, this, &TrayIcon::closeRequested);
    // The desktop opens the menu on a right click; nothing listens to the
    // icon's activation, so a left or double click does nothing.
    icon_->setContextMenu(PopupMenu1);

    areaWatch_->setInterval(1000);
    connect(areaWatch_, &QTimer::timeout, this, &TrayIcon::checkAreaStillThere);
    window_->installEventFilter(this);
}

TrayIcon::~TrayIcon() {
    window_->removeEventFilter(this);
}

// The function is called afresh at each question, by the filter and by the timer's check, so it
// must not be empty.
void TrayIcon::setAvailability(std::function<bool()> available) {
    available_ = std::move(available);
}

void TrayIcon::setHint(const QString& text) {
    icon_->setToolTip(text.left(127));
}

QString TrayIcon::hint() const {
    return icon_->toolTip();
}

bool TrayIcon::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::WindowStateChange &&
        window_->isMinimized() && window_->isVisible() && takesMinimisedWindow()) {
        // Hidden once the state change is through, not in the middle of it.
        QTimer::singleShot(0, this, [this] {
            // Asked again because the window may have been restored or hidden, or the option
            // switched off, before the timer's turn came.
            if (window_->isMinimized() && window_->isVisible() && takesMinimisedWindow())
                takeWindow();
        });
    }
    // False passes the event on, so the window still handles its own state change.
    return false;
}

void TrayIcon::takeWindow() {
    window_->hide();
    showIcon();
}

void TrayIcon::showIcon() {
    icon_->show();
    areaWatch_->start();
}

void TrayIcon::hideIcon() {
    areaWatch_->stop();
    icon_->hide();
}

bool TrayIcon::iconShown() const {
    return icon_->isVisible();
}

void TrayIcon::checkAreaStillThere() {
    // A window already visible needs no rescue, even if the area is gone.
    if (available() || window_->isVisible()) return;
    // This also stops the timer, so the window is brought back once and not every second.
    hideIcon();
    window_->showMinimized();
}

}  // namespace corvalis
