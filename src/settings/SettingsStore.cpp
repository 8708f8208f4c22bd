#include "settings/SettingsStore.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "core/AtomicFile.h"
#include "core/NumberText.h"
#include "core/Text.h"

namespace corvalis {

namespace {

using T = SettingType;

constexpr std::array<SettingKey, 29> keys{{
    {"ESP8266", "Port", T::Text, "80", "edServerPort"},
    {"ESP8266", "Auto", T::Flag, "0", "cbServer"},
    {"ESP8266", "IP", T::Text, "", "cbLocalHost"},
    {"ESP8266", "UseThisIP", T::Flag, "0", "cbUseThisIP"},
    {"ESP8266", "ID", T::Text, "", "edTransmitterID"},
    {"ESP8266", "ChartTitle", T::Text, "Chart Title", "edTitle"},
    {"ESP8266", "MaxTemp", T::Integer, "40", "spMaxTemp", 0, 100},
    {"ESP8266", "MinTemp", T::Integer, "-10", "spMinTemp", 0, 0},
    {"ESP8266", "Days", T::Integer, "1", "spDays", 1, 1000},
    {"ESP8266", "Interval", T::Integer, "2", "spInterval", 1, 100},
    {"ESP8266", "Notify", T::Flag, "0", "cbNotify"},
    {"ESP8266", "Volts", T::Text, "3.1", "edVolts"},
    {"ESP8266", "cbHighTemp", T::Flag, "0", "cbHighTemp"},
    {"ESP8266", "HighTemp", T::Text, "100", "edHighTemp"},
    {"ESP8266", "cbLowTemp", T::Flag, "0", "cbLowTemp"},
    {"ESP8266", "LowTemp", T::Text, "-20", "edLowTemp"},
    {"ESP8266", "ResetVolts", T::Text, "4.0", "edResetVolts"},
    {"ESP8266", "ResetHighTemp", T::Text, "0", "edResetHighTemp"},
    {"ESP8266", "ResetLowTemp", T::Text, "100", "edResetLowTemp"},
    {"ESP8266", "Server", T::Text, "smtp.", "edMailServer"},
    {"ESP8266", "Username", T::Text, "", "edUsername"},
    {"ESP8266", "Password", T::Password, "", "edPassword"},
    {"ESP8266", "To", T::Text, "", "edMailTo"},
    {"ESP8266", "From", T::Text, "", "edMailFrom"},
    {"ESP8266", "TrimDays", T::Integer, "7", "spTrimDays", 7, 1000},
    {"DataFile", "TrimTime", T::Time, "", "DateTimePicker1"},
    {"ESP8266", "TrimData", T::Flag, "0", "cbTrimData"},
    {"ESP8266", "Minimize", T::Flag, "0", "cbMinimize"},
    {"ESP8266", "StartMinimized", T::Flag, "0", "cbStartMinimized"},
}};

constexpr std::array<std::string_view, 29> saveOrder{
    "Port",
    "Auto",
    "IP",
    "UseThisIP",
    "ID",
    "ChartTitle",
    "Notify",
    "Volts",
    "cbHighTemp",
    "HighTemp",
    "cbLowTemp",
    "LowTemp",
    "MaxTemp",
    "MinTemp",
    "Days",
    "Interval",
    "ResetVolts",
    "ResetHighTemp",
    "ResetLowTemp",
    "Server",
    "Username",
    "Password",
    "To",
    "From",
    "TrimDays",
    "TrimTime",
    "TrimData",
    "Minimize",
    "StartMinimized",
};

int clampSpin(const SettingKey& key, int value) {
    if (key.min == key.max) return value;
    return std::clamp(value, key.min, key.max);
}

}  // namespace

std::span<const SettingKey> settingKeys() {
    return keys;
}
std::span<const std::string_view> settingSaveOrder() {
    return saveOrder;
}

const SettingKey* findSettingKey(std::string_view key) {
    for (const auto& k : keys)
        if (k.key == key) return &k;
    return nullptr;
}

const SettingKey* findSettingByControl(std::string_view control) {
    for (const auto& k : keys)
        if (k.control == control) return &k;
    return nullptr;
}

std::string timeText(TimeOfDay time) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", time.hour, time.minute, time.second);
    return buffer;
}

std::optional<TimeOfDay> parseTimeText(std::string_view text) {
    TimeOfDay t;
    char extra = 0;
    std::string s(text);
    if (std::sscanf(s.c_str(), "%2d:%2d:%2d%c", &t.hour, &t.minute, &t.second, &extra) != 3)
        return std::nullopt;
    if (t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59)
        return std::nullopt;
    return t;
}

int spinValue(const SettingKey& key, std::string_view text) {
    auto value = parseInteger(text);
    return clampSpin(key, value ? *value : key.min);
}

SettingsStore::SettingsStore(std::string path, PasswordProtection protection, TimeFormat timeFormat)
    : path_(std::move(path)),
      protection_(std::move(protection)),
      timeFormat_(std::move(timeFormat)) {}

SettingValues SettingsStore::load(TimeOfDay now) {
    file_ = ProfileFile(readWholeFile(path_).value_or(std::string()));
    SettingValues values;
    for (const auto& key : keys) {
        auto stored = file_.read(key.section, key.key);
        std::string& value = values[std::string(key.key)];
        switch (key.type) {
            case T::Text:
                value = stored ? *stored : std::string(key.defaultValue);
                break;
            case T::Flag: {
                auto number = stored ? parseInteger(*stored) : std::nullopt;
                value = number ? (*number != 0 ? "1" : "0") : std::string(key.defaultValue);
                break;
            }
            case T::Integer: {
                auto number = stored ? parseInteger(*stored) : std::nullopt;
                int chosen = number ? *number : *parseInteger(key.defaultValue);
                value = std::to_string(clampSpin(key, chosen));
                break;
            }
            case T::Time: {
                auto time = stored ? timeFormat_.parse(*stored) : std::nullopt;
                value = timeText(time ? *time : now);
                break;
            }
            case T::Password: {
                storedPassword_ = stored ? *stored : std::string();
                auto plain = protection_.unprotect(storedPassword_);
                passwordUnreadable_ = !plain;
                value = plain ? *plain : std::string();
                break;
            }
        }
    }
    return values;
}

std::optional<std::string> SettingsStore::save(const SettingValues& values) {
    const std::string cannotWrite = "Unable to write to " + path_;
    auto valueOf = [&values](std::string_view key) {
        auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    };
    for (auto name : saveOrder) {
        const SettingKey& key = *findSettingKey(name);
        std::string text = valueOf(name);
        std::string written;
        switch (key.type) {
            case T::Text:
                written = text;
                break;
            case T::Flag:
                written = (text == "1") ? "1" : "0";
                break;
            case T::Integer:
                written = std::to_string(spinValue(key, text));
                break;
            case T::Time: {
                auto time = parseTimeText(text);
                if (!time) return cannotWrite;
                written = timeFormat_.format(*time);
                break;
            }
            case T::Password: {
                // An unreadable stored password is never replaced by an
                // empty one: it stays until a new password is typed.
                if (passwordUnreadable_ && text.empty()) {
                    written = storedPassword_;
                    break;
                }
                auto protectedText = protection_.protect(text);
                if (!protectedText) return cannotWrite;
                written = *protectedText;
                storedPassword_ = written;
                passwordUnreadable_ = false;
                break;
            }
        }
        file_.write(key.section, key.key, written);
    }
    if (replaceFile(path_, file_.bytes(), true, 0600)) return cannotWrite;
    return std::nullopt;
}

}  // namespace corvalis
