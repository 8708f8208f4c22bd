#pragma once

#include "core/DisplayPort.h"

namespace corvalis {

// The display port of the program run as a service, with no window: what
// the window would show in a box goes to standard error as the window's
// boxes do, and the labels, the gauge, the status bar and the chart view it
// would keep up to date are left out.
class ServiceDisplay : public DisplayPort {
public:
    void showTemperature(std::string) override {}
    void showBattery(std::string) override {}
    void showSignal(std::string, int, bool) override {}
    void showInterval(std::string) override {}
    void showChartPage(std::string, ChartPageChange) override {}
    void showServerStatus(std::string) override {}
    void showServerListening(bool) override {}
    void showMailStatus(std::string) override {}
    void showNotice(std::string text) override;
    void showLowBattery(bool) override {}
    void showLockout(Alert, bool) override {}
    void showMessage(std::string text, std::string informative) override;
    void showError(std::string text) override;
};

}  // namespace corvalis
