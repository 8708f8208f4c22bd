#include "app/ChartTab.h"

#include <QAction>
#include <QFrame>
#include <QMenu>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "app/ChartLoads.h"
#include "app/WindowParts.h"
#include "core/TextCodec.h"

namespace corvalis {

namespace {

// A text of the page (single bytes, read as Windows-1252 as the page is)
// as a script's string literal.
QString scriptString(const std::string& text) {
    return QString::fromStdString(jsonString(windows1252ToUtf8(text)));
}

QString pointsScript(const ChartPageChange::Points& points) {
    return QStringLiteral("{dropped: %1, cut: %2, added: [%3]}")
        .arg(points.dropped)
        .arg(points.cut)
        .arg(QString::fromLatin1(points.added.data(), static_cast<qsizetype>(points.added.size())));
}

// The page's hook with the changes, or false when the page has none.
QString updateScript(const std::vector<ChartPageChange>& changes) {
    QString list;
    for (const ChartPageChange& change : changes) {
        if (!list.isEmpty()) list += QLatin1Char(',');
        list += QStringLiteral("{left: %1, right: %2, subtitle: %3, rssi: %4}")
                    .arg(pointsScript(change.left), pointsScript(change.right),
                         scriptString(change.subtitle), scriptString(change.rssi));
    }
    return QStringLiteral("typeof corvalisUpdate === 'function' && corvalisUpdate([%1]) === true")
        .arg(list);
}

}  // namespace

ChartTab::ChartTab(QWidget* menuParent)
    : Panel5(named(new QFrame, "Panel5")),
      WebBrowser1(named(new QWebEngineView, "WebBrowser1")),
      PopupMenu2(named(new QMenu(menuParent), "PopupMenu2")),
      chartLoads_(std::make_shared<ChartLoads>(
          [this](const QString& path) {
              // No path: a transmitter with no chart yet, shown as an empty view.
              WebBrowser1->load(path.isEmpty() ? QUrl(QStringLiteral("about:blank"))
                                               : QUrl::fromLocalFile(path));
          },
          [this](const std::vector<ChartPageChange>& changes) { update(changes); })) {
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

void ChartTab::pageBuilt(const QString& path, const ChartPageChange& change) {
    chartLoads_->pageBuilt(path, change);
}

void ChartTab::update(const std::vector<ChartPageChange>& changes) {
    // The answer may come after the tab is gone, when the page goes.
    std::weak_ptr<ChartLoads> loads = chartLoads_;
    WebBrowser1->page()->runJavaScript(updateScript(changes), [loads](const QVariant& applied) {
        if (std::shared_ptr<ChartLoads> alive = loads.lock())
            alive->updateFinished(applied.toBool());
    });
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
