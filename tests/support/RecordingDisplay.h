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
    void setLabelText(ReadingLabel label, std::string text) override {
        record("label" + std::to_string(labelNumber(label)), std::move(text));
    }
    void setGauge(int value, bool weak) override {
        record("gauge", std::to_string(value) + (weak ? " weak" : " strong"));
    }
    void showChartPage(std::string path) override { record("chart", std::move(path)); }
    void setStatusText(int panel, std::string text) override {
        record("status" + std::to_string(panel), std::move(text));
    }
    void showNotice(std::string text) override { record("notice", std::move(text)); }
    void setServerListening(bool listening) override {
        record("listening", listening ? "true" : "false");
    }
    void showLowBattery(bool shown) override { record("lowBattery", shown ? "shown" : "hidden"); }
    void showLockout(Alert alert, bool shown) override {
        record(std::string("lockout") + alertName(alert), shown ? "shown" : "hidden");
    }
    // The informative text, when there is one, follows the text on a line
    // of its own.
    void showMessage(std::string text, std::string informative) override {
        if (!informative.empty()) text += "\n" + informative;
        record("message", std::move(text));
    }
    void showError(std::string text) override { record("error", std::move(text)); }

    [[nodiscard]] std::vector<std::pair<std::string, std::string>> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The text of the last call of that kind, empty when none.
    [[nodiscard]] std::string last(const std::string& kind) const {
        std::lock_guard lock(mutex_);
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

    static int labelNumber(ReadingLabel label) {
        switch (label) {
            case ReadingLabel::Label1:
                return 1;
            case ReadingLabel::Label3:
                return 3;
            case ReadingLabel::Label4:
                return 4;
            case ReadingLabel::Label26:
                return 26;
        }
        return 0;
    }

private:
    void record(std::string kind, std::string text) {
        std::lock_guard lock(mutex_);
        calls_.emplace_back(std::move(kind), std::move(text));
    }

    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> calls_;
};

}  // namespace corvalis::test
