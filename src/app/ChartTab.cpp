#include "app/ChartTab.h"

#include <QAction>
#include <QFrame>
#include <QMenu>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineView>

#include "app/ChartLoads.h"
#include "app/WindowParts.h"

namespace corvalis {

ChartTab::ChartTab(QWidget* menuParent)
    : Panel5(named(new QFrame, "Panel5")),
      WebBrowser1(named(new QWebEngineView, "WebBrowser1")),
      PopupMenu2(named(new QMenu(menuParent), "PopupMenu2")),
      chartLoads_(std::make_unique<ChartLoads>(
          [this](const QString& path) { WebBrowser1->load(QUrl::fromLocalFile(path)); })) {
    setObjectName(QStringLiteral("TabSheet4"));
    auto* chartLayout = new QVBoxLayout(this);
    Panel5->setFrameShape(QFrame::Panel);
    Panel5->setFrameShadow(QFrame::Sunken);
    auto* viewLayout = new QVBoxLayout(Panel5);
    viewLayout->setContentsMargins(2, 2, 2, 2);
    connect(WebBrowser1, &QWebEngineView::loadFinished, this,
            [this] { chartLoads_->loadFinished(); });
    viewLayout->addWidget(WebBrowser1);
    chartLayout->addWidget(Panel5);

    // A right-click on the chart opens our own menu (the window's hook sees
    // to that), never the view's, not even when the browser engine asks for it.
    auto* Copy1 = PopupMenu2->addAction(QStringLiteral("Copy"));
    Copy1->setObjectName(QStringLiteral("Copy1"));
    connect(Copy1, &QAction::triggered, this, &ChartTab::copyRequested);
    WebBrowser1->setContextMenuPolicy(Qt::PreventContextMenu);
}

// The view goes after the loads it reports to: nothing it does on the way
// out may reach them.
ChartTab::~ChartTab() {
    WebBrowser1->disconnect(this);
}

void ChartTab::pageBuilt(const QString& path) {
    chartLoads_->pageBuilt(path);
}

void ChartTab::setChartVisible(bool visible) {
    chartLoads_->setVisible(visible);
}

void ChartTab::stopLoading() {
    chartLoads_->setVisible(false);
    WebBrowser1->stop();
}

bool ChartTab::inView(const QWidget* widget) const {
    return widget == WebBrowser1 || WebBrowser1->isAncestorOf(widget);
}

void ChartTab::openMenu(const QPoint& globalPosition) {
    PopupMenu2->popup(globalPosition);
}

QPixmap ChartTab::picture() const {
    return Panel5->grab();
}

}  // namespace corvalis
