#pragma once

#include <QPixmap>
#include <QPoint>
#include <QString>
#include <QWidget>
#include <memory>
#include <vector>

#include "core/ChartPageChange.h"

class QFrame;
class QMenu;
class QWebEngineView;

namespace corvalis {

class ChartLoads;

// The Chart page (TabSheet4): the web view WebBrowser1 in the panel Panel5,
// and the view's menu PopupMenu2 with Copy. It shows each chart page built
// while the chart can be seen, loaded or brought up to date in place (see
// ChartLoads), and says when the user asks for a copy.
class ChartTab : public QWidget {
    Q_OBJECT

public:
    // menuParent: the window, whose menus the view's menu is one of.
    explicit ChartTab(QWidget* menuParent);
    ~ChartTab() override;

    // A build wrote the chart page at path, which differs from the one
    // before it as change says.
    void pageBuilt(const QString& path, const ChartPageChange& change);
    // Whether the user can see the chart now.
    void setChartVisible(bool visible);
    // Ends loading for good: the window is closing.
    void stopLoading();

    // Whether widget is the web view or lies inside it.
    [[nodiscard]] bool inView(const QWidget* widget) const;
    void openMenu(const QPoint& globalPosition);
    // The chart as the user sees it, for the clipboard.
    [[nodiscard]] QPixmap picture() const;

signals:
    void copyRequested();

private:
    // Hands the changes to the page shown.
    void update(const std::vector<ChartPageChange>& changes);

    QFrame* Panel5;
    QWebEngineView* WebBrowser1;
    QMenu* PopupMenu2;
    std::shared_ptr<ChartLoads> chartLoads_;
};

}  // namespace corvalis
