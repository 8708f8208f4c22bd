#pragma once

#include <QObject>
#include <QPointer>
#include <string>

#include "app/ReadingLabel.h"
#include "core/DisplayPort.h"

namespace corvalis {

class TForm1;

// The display port of the window: every call is queued to the UI thread and
// returns at once. It outlives the window when a worker outlasts the end of
// the run, so a late call finds no window and does nothing. Each transmitter
// of [Extras] Devices has one of its own, by its key, for its readings and
// its page; the first transmitter's key is empty.
class QtDisplay : public QObject, public DisplayPort {
    Q_OBJECT

public:
    explicit QtDisplay(TForm1* form, std::string device = {})
        : form_(form), device_(std::move(device)) {}

    void showTemperature(std::string text, std::string value) override;
    void showBattery(std::string text, std::string volts) override;
    void showSignal(std::string text, int gauge, bool weak) override;
    void showInterval(std::string text) override;
    void showChartPage(std::string path, ChartPageChange change) override;
    void showServerStatus(std::string text) override;
    void showServerListening(std::optional<ListeningAddress> where) override;
    void showMailStatus(std::string text) override;
    void showNotice(std::string text) override;
    void showLowBattery(bool shown) override;
    void showLockout(Alert alert, bool shown) override;
    void showMessage(std::string text, std::string informative) override;
    void showError(std::string text) override;

private:
    template <typename Change>
    void post(Change change);
    // A line of the top bar, from a reading's bytes.
    void showReadingLabel(ReadingLabel label, const std::string& text);
    void showStatusPanel(int panel, const std::string& text);

    QPointer<TForm1> form_;  // read on the UI thread only
    std::string device_;
};

}  // namespace corvalis
