#pragma once

#include <QString>
#include <string>
#include <vector>

class QAction;
class QMenu;
class QMenuBar;

namespace corvalis {

// The program's version, as About shows it.
inline constexpr char VersionText[] = CORVALIS_VERSION;

// The window's main menu: File > Close, Edit > Copy Chart and Copy Chart
// Address, Help > About... Each menu and item has its mnemonic (Alt+F,
// Alt+E, Alt+H); Close is also Ctrl+Q and Copy Chart Ctrl+Shift+C. The
// window connects the items; the menu only holds them.
struct MainMenu {
    QMenu* Edit1 = nullptr;
    QAction* Close1 = nullptr;
    QAction* mnuCopy = nullptr;
    QAction* mnuCopyAddress = nullptr;
    QAction* About1 = nullptr;
};

// Fills bar with the three menus, each item under its own name.
MainMenu buildMainMenu(QMenuBar* bar);

// The address a browser on the network opens a chart page at, for a server
// bound to boundIp: that address, or the host's first one (else 127.0.0.1)
// when the server listens on all of them.
QString chartAddress(const QString& boundIp, int port, const std::vector<std::string>& own,
                     const QString& page = QStringLiteral("HighChart.htm"));

// Where the hardware guide lies: beside the program, where it is built and
// where it is installed.
QString hardwareGuideAddress(const QString& programFolder);

// The About box's text. Its line breaks are the ones Qt shows as such.
QString aboutText(const QString& guideAddress);

}  // namespace corvalis
