#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/Secret.h"

namespace corvalis {

// Every setting of the program, in the order the settings file is read. The
// names are the keys of the settings file. Code names a setting by this
// enumeration only, so a misspelt key does not compile.
// clang-format off
#define CORVALIS_SETTINGS(X) \
    X(Port) X(Auto) X(IP) X(UseThisIP) X(ID) X(ChartTitle) \
    X(MaxTemp) X(MinTemp) X(Days) X(Interval) X(Notify) X(Volts) \
    X(cbHighTemp) X(HighTemp) X(cbLowTemp) X(LowTemp) X(ResetVolts) X(ResetHighTemp) \
    X(ResetLowTemp) X(Server) X(Username) X(Password) X(To) X(From) \
    X(TrimDays) X(TrimTime) X(TrimData) X(Minimize) X(StartMinimized) \
    X(NoReading) X(NoReadingMinutes) X(NoReadingResumed) X(Metrics) \
    X(AllowPlainLogin) X(LivePage) X(AlertWebhook) X(MqttServer) X(MqttUser) \
    X(MqttPassword) X(MqttTopic) X(MqttDiscovery)
// clang-format on

enum class Setting : std::size_t {
#define CORVALIS_SETTING_ENUM(name) name,
    CORVALIS_SETTINGS(CORVALIS_SETTING_ENUM)
#undef CORVALIS_SETTING_ENUM
};

inline constexpr auto settingNames = std::to_array<std::string_view>({
#define CORVALIS_SETTING_NAME(name) #name,
    CORVALIS_SETTINGS(CORVALIS_SETTING_NAME)
#undef CORVALIS_SETTING_NAME
});

inline constexpr std::size_t settingCount = settingNames.size();

[[nodiscard]] constexpr std::size_t settingIndex(Setting setting) {
    return static_cast<std::size_t>(setting);
}

// The key of a setting in the settings file.
[[nodiscard]] constexpr std::string_view settingName(Setting setting) {
    return settingNames[settingIndex(setting)];
}

static_assert(settingIndex(Setting::MqttDiscovery) + 1 == settingCount,
              "every setting has its name");

// A flag's text is "1" while it is ticked; anything else reads as unticked.
[[nodiscard]] constexpr bool isOn(std::string_view flagText) {
    return flagText == "1";
}

// The settings that are passwords: stored protected, held as a Secret in
// the settings copy, wiped when the values go.
inline constexpr std::array<Setting, 2> secretSettings{Setting::Password, Setting::MqttPassword};

// The place of a password among secretSettings, or secretSettings.size()
// for a setting that is none.
[[nodiscard]] constexpr std::size_t secretSlot(Setting setting) {
    std::size_t slot = 0;
    while (slot < secretSettings.size() && secretSettings[slot] != setting) ++slot;
    return slot;
}

// One text per setting: the value of each as its control holds it.
// The passwords among them are wiped when the values go.
class SettingValues {
public:
    SettingValues() = default;
    SettingValues(const SettingValues&) = default;
    SettingValues& operator=(const SettingValues&) = default;
    SettingValues(SettingValues&&) noexcept = default;
    SettingValues& operator=(SettingValues&&) noexcept = default;
    ~SettingValues() {
        for (Setting secret : secretSettings) wipe(values_[settingIndex(secret)]);
    }

    [[nodiscard]] std::string& operator[](Setting setting) {
        return values_[settingIndex(setting)];
    }
    [[nodiscard]] const std::string& operator[](Setting setting) const {
        return values_[settingIndex(setting)];
    }
    [[nodiscard]] static constexpr std::size_t size() { return settingCount; }

private:
    std::array<std::string, settingCount> values_;
};

}  // namespace corvalis
