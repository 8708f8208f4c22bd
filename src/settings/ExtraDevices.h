#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Setting.h"
#include "core/SettingsSource.h"
#include "settings/ProfileFile.h"

namespace corvalis {

// The transmitters beyond the first, as [Extras] Devices lists them by key
// and "<key>.<name>" lines give their ID and their own values. They are read
// at start-up; the settings' save leaves these lines as they are, and only
// the window's Devices page writes them (writeDeviceEntries).
inline constexpr std::size_t maxExtraDevices = 16;

// The keys a transmitter may give for itself, with the names and value
// forms of [ESP8266]; every other setting is shared.
inline constexpr std::array<Setting, 16> perDeviceSettings{Setting::ChartTitle,
                                                           Setting::Notify,
                                                           Setting::Volts,
                                                           Setting::ResetVolts,
                                                           Setting::cbHighTemp,
                                                           Setting::HighTemp,
                                                           Setting::ResetHighTemp,
                                                           Setting::cbLowTemp,
                                                           Setting::LowTemp,
                                                           Setting::ResetLowTemp,
                                                           Setting::MaxTemp,
                                                           Setting::MinTemp,
                                                           Setting::Days,
                                                           Setting::NoReading,
                                                           Setting::NoReadingMinutes,
                                                           Setting::NoReadingResumed};

struct ExtraDevice {
    std::string key;  // its folder Data/<key>, its page HighChart_<key>.htm
    std::string id;   // what the board sends as id=
    std::string title;
    // The values it gives itself, as the window would hold them; a setting
    // it does not give takes the shared value at each use.
    std::array<std::optional<std::string>, settingCount> own;
};

// A listed transmitter that is not used, and why.
struct ExtraDeviceProblem {
    std::size_t listed = 0;  // its place in Devices, from 0
    std::string key;
    std::string message;  // as start-up shows it, naming the transmitter
};

struct ExtraDeviceList {
    std::vector<ExtraDevice> devices;
    // One for each listed transmitter that is not used.
    std::vector<ExtraDeviceProblem> problems;
};

// A key goes into a folder name, a page name and a URL parameter:
// [a-z0-9][a-z0-9-]{0,23}.
[[nodiscard]] bool isDeviceKey(std::string_view key);
inline constexpr std::string_view deviceKeyRule =
    "a key is 1 to 24 of a-z, 0-9 and '-', not starting with '-'";
// An ID goes into MQTT topics: printable ASCII without blank, '/', '+', '#'.
[[nodiscard]] bool isSafeDeviceId(std::string_view id);

// Reads the declared transmitters from the settings file; firstId is the
// first transmitter's, which no other may have. A flag or number that cannot
// be read disables its transmitter rather than taking a default.
[[nodiscard]] ExtraDeviceList readExtraDevices(const ProfileFile& file, std::string_view firstId);

// A listed transmitter as the file writes it, for the window to show and
// edit: its key, its ID and the values it gives itself, each as written (a
// value not given takes the shared one), and why start-up does not use it.
struct DeviceEntry {
    std::string key;
    std::string id;
    // Only the settings of perDeviceSettings.
    std::array<std::optional<std::string>, settingCount> own;
    std::string problem;  // empty when it is used
};

// Every transmitter Devices lists, in its order, bad ones included.
[[nodiscard]] std::vector<DeviceEntry> readDeviceEntries(const ProfileFile& file,
                                                         std::string_view firstId);
// Makes the file list entries in place of what it lists now: Devices, and
// each one's ID and own values. The lines of a transmitter no longer listed
// go, those of one that is unchanged stay as they are, and so does every
// other line.
void writeDeviceEntries(ProfileFile& file, const std::vector<DeviceEntry>& entries);

}  // namespace corvalis

namespace corvalis {

// A transmitter's settings as its chart and alerts read them: its own values
// laid over the shared ones, in one hold of those.
class DeviceSettings : public SettingsSource {
public:
    DeviceSettings(const SettingsSource& shared, const ExtraDevice& device)
        : shared_(shared), own_(device.own) {}

    void readAll(const std::function<void(const SettingValues&)>& see) const override;

private:
    const SettingsSource& shared_;
    std::array<std::optional<std::string>, settingCount> own_;
};

}  // namespace corvalis
