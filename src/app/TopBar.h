#pragma once

#include <QFrame>
#include <QString>

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;

namespace corvalis {

// The bar over the pages (Panel1): the Start/Stop Server and Copy Chart
// buttons, the latest reading's texts and the signal gauge. It says when a
// button is clicked; the window decides what follows.
class TopBar : public QFrame {
    Q_OBJECT

public:
    TopBar();

    void showTemperature(const QString& text);  // Label3
    void showBattery(const QString& text);      // Label4
    void showInterval(const QString& text);     // Label26
    void showSignal(const QString& text);       // Label1
    // The gauge's value in dBm; a weak signal draws the bar red.
    void showGauge(int value, bool weak);
    void clearReadings();

    void showServerListening(bool listening);
    void setCopyEnabled(bool enabled);

signals:
    void serverClicked();
    void copyClicked();

private:
    void buildReadings(QHBoxLayout* row);
    void buildGauge(QHBoxLayout* row);

    QPushButton* btnServer;
    QPushButton* btnCopy;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label26 = nullptr;
    QLabel* Label1 = nullptr;
    QProgressBar* Gauge1 = nullptr;
};

}  // namespace corvalis
