#include "settings/ExtraDevices.h"

#include <algorithm>
#include <set>

#include "core/NumberText.h"
#include "core/Text.h"
#include "core/TextCodec.h"
#include "settings/SettingsStore.h"

namespace corvalis {

namespace {

constexpr std::string_view section = "Extras";

bool isKeyCharacter(char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (!first && c == '-');
}

std::vector<std::string> listedKeys(std::string_view list) {
    std::vector<std::string> keys;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view item = trimBlanks(list.substr(0, comma));
        // A trailing comma or ",," lists nothing.
        if (!item.empty()) keys.emplace_back(item);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return keys;
}

// A value given for the device in the form its [ESP8266] key takes; nothing
// when it cannot be read.
std::optional<std::string> ownValue(const SettingKey& key, const std::string& stored) {
    switch (key.type) {
        case SettingType::Flag: {
            auto number = parseInteger(stored);
            if (!number) return std::nullopt;
            return std::string(*number != 0 ? "1" : "0");
        }
        case SettingType::Integer: {
            auto number = parseInteger(stored);
            if (!number) return std::nullopt;
            return std::to_string(spinValue(key, stored));
        }
        default:
            return asUtf8(stored);
    }
}

}  // namespace

bool isDeviceKey(std::string_view key) {
    if (key.empty() || key.size() > 24 || !isKeyCharacter(key.front(), true)) return false;
    return std::all_of(key.begin(), key.end(), [](char c) { return isKeyCharacter(c, false); });
}

bool isSafeDeviceId(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return c > ' ' && c < 0x7f && c != '/' && c != '+' && c != '#';
    });
}

ExtraDeviceList readExtraDevices(const ProfileFile& file, std::string_view firstId) {
    ExtraDeviceList list;
    const std::vector<std::string> keys = listedKeys(file.read(section, "Devices").value_or(""));
    std::set<std::string> seenKeys;
    std::set<std::string> seenIds;
    for (const std::string& key : keys) {
        auto notUsed = [&list, &key](const std::string& why) {
            std::string problem = "The transmitter '" + key;
            problem += "' of [Extras] Devices is not used: ";
            problem += why;
            list.problems.push_back(std::move(problem));
        };
        if (!isDeviceKey(key)) {
            notUsed("a key is 1 to 24 of a-z, 0-9 and '-', not starting with '-'");
            continue;
        }
        if (!seenKeys.insert(key).second) {
            notUsed("it is listed twice");
            continue;
        }
        if (list.devices.size() == maxExtraDevices) {
            notUsed("at most " + std::to_string(maxExtraDevices) + " transmitters can be added");
            continue;
        }
        const std::string idKey = key + ".ID";
        const std::optional<std::string> id = file.read(section, idKey);
        if (!id || id->empty()) {
            notUsed(idKey + " is missing");
            continue;
        }
        if (!isSafeDeviceId(*id)) {
            notUsed(idKey + " may hold only printable ASCII without blanks, '/', '+' and '#'");
            continue;
        }
        if (*id == firstId || seenIds.contains(*id)) {
            notUsed("its ID '" + *id + "' is that of another transmitter");
            continue;
        }

        ExtraDevice device{.key = key, .id = *id, .title = key, .own = {}};
        std::optional<std::string> unreadable;
        for (Setting setting : perDeviceSettings) {
            const SettingKey& settingRow = settingKey(setting);
            const std::string name = key + "." + std::string(settingRow.key);
            const std::optional<std::string> stored = file.read(section, name);
            if (!stored) continue;
            auto value = ownValue(settingRow, *stored);
            if (!value) {
                unreadable = name + " '" + *stored + "' is no whole number";
                break;
            }
            device.own.at(settingIndex(setting)) = std::move(value);
        }
        if (unreadable) {
            notUsed(*unreadable);
            continue;
        }
        auto& title = device.own.at(settingIndex(Setting::ChartTitle));
        if (!title) title = key;
        device.title = *title;
        device.own.at(settingIndex(Setting::ID)) = device.id;
        seenIds.insert(device.id);
        list.devices.push_back(std::move(device));
    }
    return list;
}

}  // namespace corvalis

namespace corvalis {

void DeviceSettings::readAll(const std::function<void(const SettingValues&)>& see) const {
    shared_.readAll([&](const SettingValues& shared) {
        SettingValues values = shared;
        for (std::size_t i = 0; i < own_.size(); ++i)
            if (own_[i]) values[static_cast<Setting>(i)] = *own_[i];
        see(values);
    });
}

}  // namespace corvalis
