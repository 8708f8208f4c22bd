#pragma once

#include <string>

#include "core/ChartPageChange.h"

namespace corvalis {

// The alerts, each with its own lockout.
enum class Alert { Battery, HighTemp, LowTemp, NoReading };

// Every change the core makes to what the user sees goes through here, named
// by what is shown. Calls may come from any thread; an implementation must
// hand them to the UI thread and return at once, never waiting for it.
// Texts from a reading are the bytes as received; the others are UTF-8.
class DisplayPort {
public:
    virtual ~DisplayPort() = default;

    // The reading's temperature line, "Temperature: 21.5c".
    virtual void showTemperature(std::string text) = 0;
    // The battery line, "Battery voltage: 3.70v".
    virtual void showBattery(std::string text) = 0;
    // The signal strength: its line ("-67 dBm"), the gauge's value, already
    // within -100 to -30, and whether the gauge shows a weak signal (red) or
    // not (green).
    virtual void showSignal(std::string text, int gauge, bool weak) = 0;
    // The transmitter's reporting interval, "Interval: 5 minutes".
    virtual void showInterval(std::string text) = 0;
    // Shows the chart page in the chart view: loads it, or brings the page
    // shown there up to it when the change allows.
    virtual void showChartPage(std::string path, ChartPageChange change) = 0;
    // What the server does, "Server Stopped" or where it listens.
    virtual void showServerStatus(std::string text) = 0;
    // The Start/Stop button's caption and the enabled state of the port and
    // address fields follow the server's state.
    virtual void showServerListening(bool listening) = 0;
    // How the test mail went: "Test e-mail sent", or empty when it failed.
    virtual void showMailStatus(std::string text) = 0;
    // Something the user should know that asks for no answer (a line on
    // standard error, no box).
    virtual void showNotice(std::string text) = 0;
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
