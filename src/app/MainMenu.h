#pragma once

#include <QString>

class QAction;
class QMenu;
class QMenuBar;

namespace corvalis {

// The program's version, as About shows it.
inline constexpr char VersionText[] = CORVALIS_VERSION;

// The window's main menu: File > Close, Edit > Copy Chart and Help >
// About... The window connects the items; the menu only holds them.
struct MainMenu {
    QMenu* Edit1 = nullptr;
    QAction* Close1 = nullptr;
    QAction* mnuCopy = nullptr;
    QAction* About1 = nullptr;
};

// Fills bar with the three menus, each item under its own name.
MainMenu buildMainMenu(QMenuBar* bar);

// Where the hardware guide lies: beside the program, where it is built and
// where it is installed.
QString hardwareGuideAddress(const QString& programFolder);

// The About box's text. Its line breaks are the ones Qt shows as such.
QString aboutText(const QString& guideAddress);

}  // namespace corvalis
