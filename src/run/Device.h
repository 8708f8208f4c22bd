#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "alerts/NoReadingWatch.h"
#include "chart/ChartBuilder.h"
#include "chart/LiveReadings.h"
#include "core/Clock.h"
#include "core/DisplayPort.h"
#include "core/LastReading.h"
#include "core/LocaleFormat.h"
#include "core/ReadingSink.h"
#include "core/SettingsSource.h"
#include "home/MqttMessages.h"
#include "intake/Metrics.h"
#include "reading/ReadingProcessor.h"
#include "store/DataLog.h"

namespace corvalis {

// What a transmitter's record is given by the run: the parts that every
// transmitter of the run shares.
struct DeviceServices {
    // The transmitter's settings: its ID and title, its chart's and its
    // alerts' values.
    const SettingsSource& settings;
    DisplayPort& display;
    // The run's mail, which the alerts and the no-reading watch's resume use.
    AlertMail& mail;
    LocaleFormat locale;
    LocalClock clock;       // the log's time stamps
    LocalClock shownClock;  // the chart's "Next reading"
    std::function<std::chrono::steady_clock::time_point()> steadyClock;
    std::function<std::int64_t()> unixClock;  // what /metrics and MQTT tell
    // Hands a reading on to MQTT and returns at once; empty: not published.
    std::function<void(const MqttDevice&, MqttReading)> publish;
};

// What a transmitter beyond the first shows. Its errors, notices and
// message boxes go to the window, each led by its title so the user knows
// whose they are. Its readings and its page go to the window's place for
// that transmitter, when it has one (own): the window shows them while the
// user has chosen the transmitter. The window's panels, LOCKOUT labels and
// status bar stay the first transmitter's.
class QuietDisplay : public DisplayPort {
public:
    QuietDisplay(DisplayPort& display, std::string title,
                 std::shared_ptr<DisplayPort> own = nullptr)
        : display_(display), title_(std::move(title)), own_(std::move(own)) {}

    void showTemperature(std::string text, std::string value) override {
        if (own_) own_->showTemperature(std::move(text), std::move(value));
    }
    void showBattery(std::string text, std::string volts) override {
        if (own_) own_->showBattery(std::move(text), std::move(volts));
    }
    void showSignal(std::string text, int gauge, bool weak) override {
        if (own_) own_->showSignal(std::move(text), gauge, weak);
    }
    void showInterval(std::string text) override {
        if (own_) own_->showInterval(std::move(text));
    }
    void showChartPage(std::string path, ChartPageChange change) override {
        if (own_) own_->showChartPage(std::move(path), std::move(change));
    }
    void showServerStatus(std::string /*text*/) override {}
    void showServerListening(std::optional<ListeningAddress> /*where*/) override {}
    void showMailStatus(std::string /*text*/) override {}
    void showLowBattery(bool /*shown*/) override {}
    void showLockout(Alert /*alert*/, bool /*shown*/) override {}
    void showNotice(std::string text) override { display_.showNotice(named(text)); }
    void showMessage(std::string text, std::string informative) override {
        display_.showMessage(named(text), std::move(informative));
    }
    void showError(std::string text) override { display_.showError(named(text)); }

private:
    [[nodiscard]] std::string named(const std::string& text) const { return title_ + ": " + text; }

    DisplayPort& display_;
    std::string title_;
    std::shared_ptr<DisplayPort> own_;
};

// One transmitter: everything the run has once per transmitter, made
// together and handed as one to the intake, the trim, the no-reading tick,
// /metrics, /readings.json and MQTT. It is also where the intake hands the
// transmitter's accepted readings: they are counted, the no-reading watch
// hears of them, the processor records, draws and weighs them, and MQTT
// gets them.
class Device : public ReadingSink {
public:
    Device(ChartFiles files, DeviceServices services);
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // The lock of everything below but the reset and the shown metrics;
    // the first transmitter's is ReadingLock.
    ReadingLock readingLock;
    LastReading lastReading;
    IntervalReset intervalReset;
    DataLog dataLog;
    // The live page's rows of the log, kept between its requests; read
    // without ReadingLock.
    LiveReadings live;
    ChartBuilder chart;
    ReadingProcessor processor;
    NoReadingWatch noReading;
    MetricsSnapshot metrics;

    // Its settings: the shared ones, with an extra transmitter's own over them.
    [[nodiscard]] const SettingsSource& settings() const { return services_.settings; }
    // How MQTT and /metrics name it: its ID and title as set now.
    [[nodiscard]] MqttDevice identity() const;
    // Every alert's lockout, with ReadingLock held.
    [[nodiscard]] AlertFlags lockouts() const;
    [[nodiscard]] NoReadingWatch::Settings noReadingSettings() const;

    // What /metrics tells, as the last reading or no-reading tick left it:
    // read without ReadingLock, which a reading holds through its mail.
    void showMetrics(ReadingLockHeld held);
    [[nodiscard]] MetricsSnapshot shownMetrics() const;

    void readingAccepted(const Reading& reading, ReadingLockHeld held) override;

private:
    DeviceServices services_;
    mutable std::mutex shownMetricsMutex_;
    MetricsSnapshot shownMetrics_;
};

}  // namespace corvalis
