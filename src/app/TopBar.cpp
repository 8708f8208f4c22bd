/*
 * Builds the window's top bar and shows on it the readings of one transmitter at a time. The
 * constructor makes the two buttons, then the build steps append labels, gauge and device chooser
 * to one row, so the order of those calls is the order on screen. Clicks and device choices leave
 * as signals; nothing here acts on them. What the bar shows can be taken out as one Readings value
 * and put back later, which lets a caller switch transmitters without losing what each last
 * showed.
 */
#include "app/TopBar.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "app/WindowParts.h"

namespace corvalis {

namespace {

// The signal gauge draws itself: a bar of its colour from the bottom up on
// light grey, in a grey border. (A style sheet would draw the same, but
// gives the gauge the desktop's font in place of the window's.)
class BarGauge : public QProgressBar {
public:
    // The repaint is asked for here because setting a gauge to the value it already has draws
    // nothing, and a change of colour alone must still show.
    void setBarColour(const QColor& colour) {
        bar_ = colour;
        update();
    }
    [[nodiscard]] QColor barColour() const { return bar_; }

protected:
    // The fill is the value's share of the height inside the border, rounded down. With the range
    // -100 to -30 and a gauge 37 high, -65 gives 35 * 35 / 70 = 17 pixels, and -100 gives none. An
    // empty range fills the whole bar rather than dividing by zero.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), QColor(211, 211, 211));
        const QRect inside = rect().adjusted(1, 1, -1, -1);
        const int span = maximum() - minimum();
        const int filled =
            span > 0 ? (value() - minimum()) * inside.height() / span : inside.height();
        // QRect's bottom() is the last row inside, hence the + 1 to make the fill end exactly on
        // it.
        painter.fillRect(QRect(inside.left(), inside.bottom() + 1 - filled, inside.width(), filled),
                         bar_);
        painter.setPen(QColor(128, 128, 128));
        // A one-pixel pen draws one pixel beyond the rectangle's width and height, so both are cut
        // by one to keep the border within the widget.
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }

private:
    QColor bar_ = QColor(0, 128, 0);
};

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
    // The buttons were made without a parent; adding them to the row, which belongs to this bar,
    // makes the bar their owner.
    row->addWidget(btnServer);
    row->addWidget(btnCopy);
    buildReadings(row);
    buildGauge(row);
    buildChooser(row);
}

void TopBar::buildReadings(QHBoxLayout* row) {
    auto* labels = new QVBoxLayout;
    labels->setSpacing(0);
    Label3 = named(new QLabel, "Label3");
    colourBold(Label3, Qt::blue);
    Label4 = named(new QLabel, "Label4");
    colourBold(Label4, Qt::red);
    labels->addWidget(Label3);
    labels->addWidget(Label4);
    row->addSpacing(12);
    row->addLayout(labels);
    row->addSpacing(12);
    Label26 = named(new QLabel, "Label26");
    row->addWidget(Label26);
    // The stretch takes all spare width, which pushes what is added after it to the right edge.
    row->addStretch(1);
    Label1 = named(new QLabel, "Label1");
    Label1->setFont(QFont(QStringLiteral("Courier New"), 8));
    Label1->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(Label1);
}

void TopBar::buildGauge(QHBoxLayout* row) {
    Gauge1 = named(new BarGauge, "Gauge1");
    Gauge1->setOrientation(Qt::Vertical);
    Gauge1->setRange(-100, -30);
    Gauge1->setValue(-100);
    Gauge1->setTextVisible(false);
    Gauge1->setFixedSize(17, 37);
    Gauge1->setToolTip(QStringLiteral("ESP8266 signal strength from router"));
    // In milliseconds, so the hint stays up for 15 seconds.
    Gauge1->setToolTipDuration(15000);
    row->addWidget(Gauge1);
}

// At the bar's right, after the gauge; hidden while there is one
// transmitter, so that the bar is then as designed.
void TopBar::buildChooser(QHBoxLayout* row) {
    cbDevice = named(new QComboBox, "cbDevice");
    cbDevice->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    cbDevice->setMaximumWidth(180);
    lblDevice = named(labelFor(QStringLiteral("&Device:"), cbDevice), "lblDevice");
    // activated comes only from the user's choice, so filling the list in setTransmitters sends no
    // transmitterChosen.
    connect(cbDevice, &QComboBox::activated, this, &TopBar::transmitterChosen);
    row->addSpacing(8);
    row->addWidget(lblDevice);
    row->addWidget(cbDevice);
    lblDevice->hide();
    cbDevice->hide();
}

// Replaces the whole list and goes back to the first title. One title or none keeps the chooser
// hidden; two or more show it.
void TopBar::setTransmitters(const QStringList& titles) {
    cbDevice->clear();
    cbDevice->addItems(titles);
    cbDevice->setCurrentIndex(0);
    lblDevice->setVisible(titles.size() > 1);
    cbDevice->setVisible(titles.size() > 1);
}

// Returns a reference, so a caller can write the text of a label into kept readings without
// touching the bar.
QString& TopBar::Readings::text(ReadingLabel label) {
    switch (label) {
        case ReadingLabel::Label1:
            return signal;
        case ReadingLabel::Label3:
            return temperature;
        case ReadingLabel::Label4:
            return battery;
        // Leaves the switch for the return below it, which gives every path a result.
        case ReadingLabel::Label26:
            break;
    }
    return interval;
}

// The one place that turns weak into a colour, red or green; the bar's own showGauge goes through
// it too, so kept and shown readings agree.
void TopBar::Readings::showGauge(int value, bool weak) {
    gauge = value;
    bar = weak ? QColor(255, 0, 0) : QColor(60, 179, 113);
}

// Reads back from the widgets themselves, so no second copy has to be kept in step. The cast holds
// because buildGauge makes Gauge1 a BarGauge.
TopBar::Readings TopBar::readings() const {
    return Readings{.temperature = Label3->text(),
                    .battery = Label4->text(),
                    .interval = Label26->text(),
                    .signal = Label1->text(),
                    .gauge = Gauge1->value(),
                    .bar = static_cast<BarGauge*>(Gauge1)->barColour()};
}

void TopBar::showReadings(const Readings& readings) {
    Label3->setText(readings.temperature);
    Label4->setText(readings.battery);
    Label26->setText(readings.interval);
    Label1->setText(readings.signal);
    Gauge1->setValue(readings.gauge);
    static_cast<BarGauge*>(Gauge1)->setBarColour(readings.bar);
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
    Readings shown;
    shown.showGauge(value, weak);
    Gauge1->setValue(shown.gauge);
    static_cast<BarGauge*>(Gauge1)->setBarColour(shown.bar);
}

// Empties the texts only; the gauge keeps its level and colour.
void TopBar::clearReadings() {
    for (auto* label : {Label1, Label3, Label4, Label26}) label->clear();
}

// Caption and icon name what the next click asks for, not the present state.
void TopBar::showServerListening(bool listening) {
    btnServer->setText(listening ? QStringLiteral("Stop Server") : QStringLiteral("Start Server"));
    btnServer->setIcon(
        style()->standardIcon(listening ? QStyle::SP_MediaStop : QStyle::SP_MediaPlay));
}

void TopBar::setCopyEnabled(bool enabled) {
    btnCopy->setEnabled(enabled);
}

}  // namespace corvalis
