#include "app/MainMenu.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QUrl>

namespace corvalis {

namespace {

QAction* addItem(QMenu* menu, const char* caption, const char* name) {
    QAction* item = menu->addAction(QString::fromLatin1(caption));
    item->setObjectName(QString::fromLatin1(name));
    return item;
}

QMenu* addMenu(QMenuBar* bar, const char* caption, const char* name) {
    QMenu* menu = bar->addMenu(QString::fromLatin1(caption));
    menu->setObjectName(QString::fromLatin1(name));
    return menu;
}

}  // namespace

MainMenu buildMainMenu(QMenuBar* bar) {
    MainMenu menu;
    menu.Close1 = addItem(addMenu(bar, "&File", "File1"), "&Close", "Close1");
    menu.Close1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    menu.Edit1 = addMenu(bar, "&Edit", "Edit1");
    // Copy Chart is switched on and off only when the menu opens, so its key
    // belongs to the Copy Chart button, which follows the page; the item only
    // shows the key (a shortcut of its own would make the key ambiguous).
    menu.mnuCopy = addItem(menu.Edit1, "&Copy Chart\tCtrl+Shift+C", "mnuCopy");
    menu.mnuCopyAddress = addItem(menu.Edit1, "Copy Chart &Address", "mnuCopyAddress");
    menu.About1 = addItem(addMenu(bar, "&Help", "Help1"), "&About...", "About1");
    return menu;
}

QString chartAddress(const QString& boundIp, int port, const std::vector<std::string>& own,
                     const QString& page) {
    QString host = boundIp;
    if (host == QLatin1String("0.0.0.0"))
        host = own.empty() ? QStringLiteral("127.0.0.1") : QString::fromStdString(own.front());
    return QStringLiteral("http://%1:%2/%3").arg(host).arg(port).arg(page);
}

QString hardwareGuideAddress(const QString& programFolder) {
    return QUrl::fromLocalFile(programFolder + QStringLiteral("/transmitter.md")).toString();
}

QString aboutText(const QString& guideAddress) {
    return QStringLiteral("ESP8266 Corvalis/server.\nVersion ") + QString::fromLatin1(VersionText) +
           QStringLiteral("\nSee ") + guideAddress + QStringLiteral("  for hardware details.");
}

}  // namespace corvalis
