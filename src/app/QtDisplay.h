#pragma once

#include <QObject>
#include <QPointer>

#include "core/DisplayPort.h"

namespace corvalis {

class TForm1;

// The display port of the window: every call is queued to the UI thread and
// returns at once. It outlives the window when a worker outlasts the end of
// the run, so a late call finds no window and does nothing.
class QtDisplay : public QObject, public DisplayPort {
    Q_OBJECT

public:
    explicit QtDisplay(TForm1* form) : form_(form) {}

    void setLabelText(ReadingLabel label, std::string text) override;
    void setGauge(int value, bool weak) override;
    void showChartPage(std::string path) override;
    void setStatusText(int panel, std::string text) override;
    void showNotice(std::string text) override;
    void setServerListening(bool listening) override;
    void showLowBattery(bool shown) override;
    void showLockout(Alert alert, bool shown) override;
    void showMessage(std::string text, std::string informative) override;
    void showError(std::string text) override;

private:
    template <typename Change>
    void post(Change change);

    QPointer<TForm1> form_;  // read on the UI thread only
};

}  // namespace corvalis
