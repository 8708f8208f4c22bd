/*
 * Ties one transmitter's log, chart, alerts and metrics together and leads each accepted reading
 * through them. The reading is counted, the no-reading watch is told, the processor does its work,
 * and the result goes to the metrics copy and to MQTT. The caller holds the reading lock for all
 * of this. Only shownMetrics_ has a mutex of its own, so its readers need not wait for a reading
 * in progress.
 */
#include "run/Device.h"

#include <utility>

#include "settings/SettingsStore.h"

namespace corvalis {

// Members are made in the order the header declares them, which the moves rely on: dataLog and
// live read files before chart takes it, and services_, declared last of those made here, takes
// services after the others have used it.
Device::Device(ChartFiles files, DeviceServices services)
    : dataLog(files.dataLog, services.locale, services.clock),
      live(files.dataLog),
      chart(std::move(files), services.settings, services.shownClock,
            [&display = services.display](const std::string& page, const ChartPageChange& change) {
                // display refers to the port itself, not to the services parameter, which is gone
                // once the constructor returns.
                display.showChartPage(page, change);
            }),
      processor(lastReading, dataLog, chart, services.display, services.settings, services.locale,
                services.mail),
      services_(std::move(services)) {
    // The chart reads only what the log's own appends added; any other
    // change of the file has it read whole.
    dataLog.onAppended([this](const FileMark& before, const FileMark& after) {
        // The callback keeps this, which stays valid because a Device can be neither copied nor
        // moved.
        chart.logAppended(before, after);
    });
}

MqttDevice Device::identity() const {
    return services_.settings.snapshot([](const SettingValues& v) {
        return MqttDevice{.id = v[Setting::ID], .title = v[Setting::ChartTitle]};
    });
}

AlertFlags Device::lockouts() const {
    AlertFlags flags = processor.lockouts();
    // The processor knows its own three alerts only; the watch keeps the fourth lockout.
    flags[Alert::NoReading] = noReading.lockedOut();
    return flags;
}

NoReadingWatch::Settings Device::noReadingSettings() const {
    return services_.settings.snapshot([](const SettingValues& v) {
        return NoReadingWatch::Settings{.enabled = isOn(v[Setting::NoReading]),
                                        .minutes = spinValue(settingKey(Setting::NoReadingMinutes),
                                                             v[Setting::NoReadingMinutes]),
                                        .mailOnResume = isOn(v[Setting::NoReadingResumed])};
    });
}

void Device::showMetrics(ReadingLockHeld /*held*/) {
    MetricsSnapshot snapshot = metrics;
    snapshot.lockouts = lockouts();
    // The snapshot is complete before the mutex is taken, so readers wait for no more than a move.
    std::lock_guard lock(shownMetricsMutex_);
    shownMetrics_ = std::move(snapshot);
}

MetricsSnapshot Device::shownMetrics() const {
    std::lock_guard lock(shownMetricsMutex_);
    return shownMetrics_;
}

void Device::readingAccepted(const Reading& reading, ReadingLockHeld held) {
    metrics.count(reading, services_.unixClock());

    // Read once, so the resume mail and the MQTT message of one reading carry the same title.
    const MqttDevice named = identity();
    // Taken before the watch hears of the reading, as the label is cleared by the state that came
    // before it.
    const bool wasSilent = noReading.lockedOut();
    auto resumed =
        noReading.readingAccepted(services_.steadyClock(), services_.clock(),
                                  reading.intervalMinutes, named.title, noReadingSettings());
    if (wasSilent) services_.display.showLockout(Alert::NoReading, false);
    // Mailed on the reading's own thread, as the other alerts are.
    if (resumed) services_.mail.SendEmail(*resumed);

    try {
        processor.readingAccepted(reading, held);
    } catch (...) {
        // The reading is counted already and may have changed lockouts before it failed, so the
        // metrics are refreshed here too; the rethrow then skips MQTT.
        showMetrics(held);
        throw;
    }
    showMetrics(held);

    // Handed over, never waited for: the publisher's thread does the rest.
    if (!services_.publish) return;
    // lockouts() is asked after the processor has run, so the message includes an alert that this
    // very reading raised.
    services_.publish(named, MqttReading{.temperature = reading.temperature,
                                         .battery = reading.volts,
                                         .rssi = reading.rssi,
                                         .interval = reading.intervalMinutes,
                                         .time = isoLocalTime(services_.unixClock()),
                                         .lockouts = lockouts()});
}

}  // namespace corvalis
