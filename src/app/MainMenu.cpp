#include "app/MainMenu.h"

#include <QAction>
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
    menu.Close1 = addItem(addMenu(bar, "File", "File1"), "Close", "Close1");
    menu.Edit1 = addMenu(bar, "Edit", "Edit1");
    // Copy Chart is only switched on and off with the page; the button and
    // the chart's own menu do the copying.
    menu.mnuCopy = addItem(menu.Edit1, "Copy Chart", "mnuCopy");
    menu.About1 = addItem(addMenu(bar, "Help", "Help1"), "About...", "About1");
    return menu;
}

QString hardwareGuideAddress(const QString& programFolder) {
    return QUrl::fromLocalFile(programFolder + QStringLiteral("/transmitter.md")).toString();
}

QString aboutText(const QString& guideAddress) {
    return QStringLiteral("ESP8266 Corvalis/server.\nVersion ") + QString::fromLatin1(VersionText) +
           QStringLiteral("\nSee ") + guideAddress + QStringLiteral("  for hardware details.");
}

}  // namespace corvalis
