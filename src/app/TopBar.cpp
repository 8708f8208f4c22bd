#include "app/TopBar.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "app/WindowParts.h"

namespace corvalis {

namespace {

QString gaugeStyle(const QString& barColour) {
    return QStringLiteral(
               "QProgressBar { background: lightgrey; border: 1px solid grey; }"
               "QProgressBar::chunk { background: %1; }")
        .arg(barColour);
}

}  // namespace

TopBar::TopBar()
    : btnServer(named(new QPushButton(QStringLiteral("Start Server")), "btnServer")),
      btnCopy(named(new QPushButton(QStringLiteral("Copy Chart")), "btnCopy")) {
    setObjectName(QStringLiteral("Panel1"));
    setFrameShape(QFrame::Panel);
    setFrameShadow(QFrame::Sunken);
    setFixedHeight(45);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 2, 6, 2);

    // Return in a field presses no button: neither is a default button.
    for (QPushButton* button : {btnServer, btnCopy}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    // The button copies only while it is enabled, on the Chart page.
    btnCopy->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C));
    btnServer->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
    connect(btnServer, &QPushButton::clicked, this, &TopBar::serverClicked);
    btnCopy->setIcon(style()->standardIcon(QStyle::SP_FileIcon));
    connect(btnCopy, &QPushButton::clicked, this, &TopBar::copyClicked);
    row->addWidget(btnServer);
    row->addWidget(btnCopy);
    buildReadings(row);
    buildGauge(row);
}

void TopBar::buildReadings(QHBoxLayout* row) {
    auto* labels = new QVBoxLayout;
    labels->setSpacing(0);
    Label3 = named(new QLabel, "Label3");
    Label3->setStyleSheet(QStringLiteral("color: blue; font-weight: bold;"));
    Label4 = named(new QLabel, "Label4");
    Label4->setStyleSheet(QStringLiteral("color: red; font-weight: bold;"));
    labels->addWidget(Label3);
    labels->addWidget(Label4);
    row->addSpacing(12);
    row->addLayout(labels);
    row->addSpacing(12);
    Label26 = named(new QLabel, "Label26");
    row->addWidget(Label26);
    row->addStretch(1);
    Label1 = named(new QLabel, "Label1");
    Label1->setFont(QFont(QStringLiteral("Courier New"), 8));
    Label1->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(Label1);
}

void TopBar::buildGauge(QHBoxLayout* row) {
    Gauge1 = named(new QProgressBar, "Gauge1");
    Gauge1->setOrientation(Qt::Vertical);
    Gauge1->setRange(-100, -30);
    Gauge1->setValue(-100);
    Gauge1->setTextVisible(false);
    Gauge1->setFixedSize(17, 37);
    Gauge1->setStyleSheet(gaugeStyle(QStringLiteral("green")));
    Gauge1->setToolTip(QStringLiteral("ESP8266 signal strength from router"));
    Gauge1->setToolTipDuration(15000);
    row->addWidget(Gauge1);
}

void TopBar::showTemperature(const QString& text) {
    Label3->setText(text);
}

void TopBar::showBattery(const QString& text) {
    Label4->setText(text);
}

void TopBar::showInterval(const QString& text) {
    Label26->setText(text);
}

void TopBar::showSignal(const QString& text) {
    Label1->setText(text);
}

void TopBar::showGauge(int value, bool weak) {
    Gauge1->setValue(value);
    Gauge1->setStyleSheet(
        gaugeStyle(weak ? QStringLiteral("rgb(255, 0, 0)") : QStringLiteral("rgb(60, 179, 113)")));
}

void TopBar::clearReadings() {
    for (auto* label : {Label1, Label3, Label4, Label26}) label->clear();
}

void TopBar::showServerListening(bool listening) {
    btnServer->setText(listening ? QStringLiteral("Stop Server") : QStringLiteral("Start Server"));
    btnServer->setIcon(
        style()->standardIcon(listening ? QStyle::SP_MediaStop : QStyle::SP_MediaPlay));
}

void TopBar::setCopyEnabled(bool enabled) {
    btnCopy->setEnabled(enabled);
}

}  // namespace corvalis
