#pragma once

#include <string>

namespace corvalis {

// The reading labels of the top bar.
enum class ReadingLabel { Label1, Label3, Label4, Label26 };

// The alerts, each with its own lockout.
enum class Alert { Battery, HighTemp, LowTemp, NoReading };

// Every change the core makes to the window goes through here. Calls may come
// from any thread; an implementation must hand them to the UI thread and
// return at once, never waiting for it. Texts are the bytes as received.
class DisplayPort {
public:
    virtual ~DisplayPort() = default;

    virtual void setLabelText(ReadingLabel label, std::string text) = 0;
    // The signal gauge: its value, already within -100 to -30, and whether
    // the bar shows a weak signal (red) or not (green).
    virtual void setGauge(int value, bool weak) = 0;
    // Loads the chart page into the chart view.
    virtual void showChartPage(std::string path) = 0;
    // panel 0 is the first panel of the status bar
    virtual void setStatusText(int panel, std::string text) = 0;
    // A line on standard error and no box: something the user should know
    // that asks for no answer. The text is UTF-8.
    virtual void showNotice(std::string text) = 0;
    // The Start/Stop button's caption and the enabled state of the port and
    // address fields follow the server's state.
    virtual void setServerListening(bool listening) = 0;
    // The "LOW BATTERY" panel beside the page tabs.
    virtual void showLowBattery(bool shown) = 0;
    // The "LOCKOUT" label of an alert's row: shown exactly while that alert
    // is locked out.
    virtual void showLockout(Alert alert, bool shown) = 0;
    // A plain message box with an OK button, the text unchanged; the
    // informative text, when there is one, says more below it (why a mail
    // failed).
    virtual void showMessage(std::string text, std::string informative = {}) = 0;
    // The standard error box: the message followed by a full stop.
    virtual void showError(std::string text) = 0;
};

}  // namespace corvalis
