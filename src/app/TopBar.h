#pragma once

#include <QColor>
#include <QFrame>
#include <QString>
#include <QStringList>

#include "app/ReadingLabel.h"

class QComboBox;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;

namespace corvalis {

// The bar over the pages (Panel1): the Start/Stop Server and Copy Chart
// buttons, the latest reading's texts and the signal gauge, and with more
// than one transmitter the chooser of the one shown. It says when a button
// is clicked or a transmitter chosen; the window decides what follows.
class TopBar : public QFrame {
    Q_OBJECT

public:
    // What the bar shows of a transmitter's latest reading, kept for one
    // that is not shown.
    struct Readings {
        QString temperature;  // Label3
        QString battery;      // Label4
        QString interval;     // Label26
        QString signal;       // Label1
        int gauge = -100;
        QColor bar = QColor(0, 128, 0);

        QString& text(ReadingLabel label);
        void showGauge(int value, bool weak);
    };

    TopBar();

    void showTemperature(const QString& text);  // Label3
    void showBattery(const QString& text);      // Label4
    void showInterval(const QString& text);     // Label26
    void showSignal(const QString& text);       // Label1
    // The gauge's value in dBm; a weak signal draws the bar red.
    void showGauge(int value, bool weak);
    void clearReadings();

    [[nodiscard]] Readings readings() const;
    void showReadings(const Readings& readings);

    // The chooser's entries, the first transmitter first and chosen; shown
    // only for more than one.
    void setTransmitters(const QStringList& titles);

    void showServerListening(bool listening);
    void setCopyEnabled(bool enabled);

signals:
    void serverClicked();
    void copyClicked();
    void transmitterChosen(int index);

private:
    void buildReadings(QHBoxLayout* row);
    void buildGauge(QHBoxLayout* row);
    void buildChooser(QHBoxLayout* row);

    QPushButton* btnServer;
    QPushButton* btnCopy;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label26 = nullptr;
    QLabel* Label1 = nullptr;
    QProgressBar* Gauge1 = nullptr;
    QLabel* lblDevice = nullptr;
    QComboBox* cbDevice = nullptr;
};

}  // namespace corvalis
