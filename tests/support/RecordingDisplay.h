/*
 * Implements DisplayPort by turning each call into a pair of kind and text appended to one list,
 * so that a test can check what would have been displayed and in which order. The show methods go
 * through record, and calls, last and clear take the same mutex, so a test may look while other
 * threads still report.
 */
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/DisplayPort.h"

namespace corvalis::test {

// Records every display call, from any thread, in order.
class RecordingDisplay : public DisplayPort {
public:
    void showTemperature(std::string text) override { record("temperature", std::move(text)); }
    void showBattery(std::string text) override { record("battery", std::move(text)); }
    // The gauge first, then the signal's line, as the window changes them.
    void showSignal(std::string text, int gauge, bool weak) override {
        // A gauge of 3 with weak set is recorded as "3 weak". The two records lock separately, so
        // a call from another thread can land between them.
        record("gauge", std::to_string(gauge) + (weak ? " weak" : " strong"));
        record("signal", std::move(text));
    }
    void showInterval(std::string text) override { record("interval", std::move(text)); }
    // Only the path is kept; a test cannot see the kind of change here.
    void showChartPage(std::string path, ChartPageChange /*change*/) override {
        record("chart", std::move(path));
    }
    void showServerStatus(std::string text) override { record("serverStatus", std::move(text)); }
    void showServerListening(bool listening) override {
        record("listening", listening ? "true" : "false");
    }
    void showMailStatus(std::string text) override { record("mailStatus", std::move(text)); }
    void showNotice(std::string text) override { record("notice", std::move(text)); }
    void showLowBattery(bool shown) override { record("lowBattery", shown ? "shown" : "hidden"); }
    void showLockout(Alert alert, bool shown) override {
        // Each alert gets a kind of its own, such as "lockoutBattery", so last can be asked about
        // one alert alone.
        record(std::string("lockout") + alertName(alert), shown ? "shown" : "hidden");
    }
    // The informative text, when there is one, follows the text on a line
    // of its own.
    void showMessage(std::string text, std::string informative) override {
        if (!informative.empty()) text += "\n" + informative;
        record("message", std::move(text));
    }
    void showError(std::string text) override { record("error", std::move(text)); }

    // Returns a copy, which stays valid while further calls are recorded.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The text of the last call of that kind, empty when none.
    [[nodiscard]] std::string last(const std::string& kind) const {
        std::lock_guard lock(mutex_);
        // Searches from the newest call back. A call with an empty text gives the same answer as
        // no call; calls tells them apart.
        for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
            if (it->first == kind) return it->second;
        return {};
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    static const char* alertName(Alert alert) {
        switch (alert) {
            case Alert::Battery:
                return "Battery";
            case Alert::HighTemp:
                return "HighTemp";
            case Alert::LowTemp:
                return "LowTemp";
            case Alert::NoReading:
                return "NoReading";
        }
        return "";
    }

private:
    void record(std::string kind, std::string text) {
        std::lock_guard lock(mutex_);
        calls_.emplace_back(std::move(kind), std::move(text));
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> calls_;
};

}  // namespace corvalis::test
