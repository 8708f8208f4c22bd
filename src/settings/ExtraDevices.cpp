/*
 * Reads and writes the list of extra transmitters in the settings file and lays a transmitter's
 * own values over the shared ones. The same text is read in two ways: readExtraDevices keeps only
 * the entries that can be used and gives a reason for each of the others, while listedEntries
 * keeps every listed entry as stored, for editing. readDeviceEntries joins the two by position in
 * the list, which works because both split it with listedKeys. writeDeviceEntries compares the new
 * entries with the stored ones and touches only what differs.
 */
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

// A hyphen may not come first, so "garden-2" passes and "-2" does not.
bool isKeyCharacter(char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (!first && c == '-');
}

// Order and duplicates are kept, since callers number the entries by their place here: "a, b,,a"
// gives a, b, a.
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
            // parseInteger only decides whether the text is a number at all; the value kept is the
            // one spinValue makes of it for this key.
            auto number = parseInteger(stored);
            if (!number) return std::nullopt;
            return std::to_string(spinValue(key, stored));
        }
        default:
            return asUtf8(stored);
    }
}

}  // namespace

// Neither a comma nor a point can occur in a key, so it survives the comma-separated list and ends
// at the first point in a name such as "garden.ID".
bool isDeviceKey(std::string_view key) {
    if (key.empty() || key.size() > 24 || !isKeyCharacter(key.front(), true)) return false;
    return std::all_of(key.begin(), key.end(), [](char c) { return isKeyCharacter(c, false); });
}

bool isSafeDeviceId(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        // Bytes from 0x80 up fail whether char is signed or not: as negative values they are below
        // the blank, as positive ones above 0x7f.
        return c > ' ' && c < 0x7f && c != '/' && c != '+' && c != '#';
    });
}

ExtraDeviceList readExtraDevices(const ProfileFile& file, std::string_view firstId) {
    ExtraDeviceList list;
    const std::vector<std::string> keys = listedKeys(file.read(section, "Devices").value_or(""));
    std::set<std::string> seenKeys;
    std::set<std::string> seenIds;
    for (std::size_t listed = 0; listed < keys.size(); ++listed) {
        const std::string& key = keys[listed];
        auto notUsed = [&list, &key, listed](const std::string& why) {
            std::string problem = "The transmitter '" + key;
            problem += "' of [Extras] Devices is not used: ";
            problem += why;
            list.problems.push_back({listed, key, std::move(problem)});
        };
        if (!isDeviceKey(key)) {
            notUsed(std::string(deviceKeyRule));
            continue;
        }
        // The key is taken even when a later check refuses its entry, so a second listing of it is
        // reported as a duplicate whatever was wrong with the first.
        if (!seenKeys.insert(key).second) {
            notUsed("it is listed twice");
            continue;
        }
        // Counts the accepted transmitters, so refused entries ahead of this one use up no place.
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
        // Only accepted transmitters put their ID into seenIds, so the ID of a refused entry stays
        // free for a later one.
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
            // A setting the file lacks leaves its slot in own empty, unlike an unreadable one,
            // which refuses the whole transmitter.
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
        // Title and ID are put into own as well, so its slots agree with device.title and
        // device.id. The key stands in only when no title is stored.
        auto& title = device.own.at(settingIndex(Setting::ChartTitle));
        if (!title) title = key;
        device.title = *title;
        device.own.at(settingIndex(Setting::ID)) = device.id;
        seenIds.insert(device.id);
        list.devices.push_back(std::move(device));
    }
    return list;
}

namespace {

std::string settingName(std::string_view key, Setting setting) {
    return std::string(key) + "." + std::string(settingKey(setting).key);
}

// The problem text is left out: stored entries from listedEntries never carry one, so comparing it
// would make a refused but unedited entry look changed.
bool sameEntry(const DeviceEntry& a, const DeviceEntry& b) {
    return a.key == b.key && a.id == b.id && a.own == b.own;
}

// The listed entries as the file has them, without the start-up's word on
// them.
std::vector<DeviceEntry> listedEntries(const ProfileFile& file) {
    std::vector<DeviceEntry> entries;
    for (std::string& key : listedKeys(file.read(section, "Devices").value_or(""))) {
        DeviceEntry& entry = entries.emplace_back();
        // An entry without an ID is still listed, with an empty one, so the positions stay in step
        // with those of readExtraDevices.
        entry.id = asUtf8(file.read(section, key + ".ID").value_or(""));
        for (Setting setting : perDeviceSettings)
            if (auto stored = file.read(section, settingName(key, setting)))
                entry.own.at(settingIndex(setting)) = asUtf8(*stored);
        // Moved last, because the names read above are built from the key.
        entry.key = std::move(key);
    }
    return entries;
}

}  // namespace

std::vector<DeviceEntry> readDeviceEntries(const ProfileFile& file, std::string_view firstId) {
    std::vector<DeviceEntry> entries = listedEntries(file);
    // Matched by position and not by key: for "a,a" the duplicate's message must land on the
    // second entry.
    for (ExtraDeviceProblem& problem : readExtraDevices(file, firstId).problems)
        entries.at(problem.listed).problem = std::move(problem.message);
    return entries;
}

void writeDeviceEntries(ProfileFile& file, const std::vector<DeviceEntry>& entries) {
    // Taken before anything is written, as the removals and the comparison below both need the old
    // list.
    const std::vector<DeviceEntry> before = listedEntries(file);
    auto listedIn = [](const std::vector<DeviceEntry>& list, const std::string& key) {
        return std::find_if(list.begin(), list.end(),
                            [&key](const DeviceEntry& entry) { return entry.key == key; });
    };
    // A renamed transmitter counts as one gone and one new: the lines under its old key are
    // removed here and all its values are written under the new key below.
    for (const DeviceEntry& gone : before) {
        if (listedIn(entries, gone.key) != entries.end()) continue;
        file.remove(section, gone.key + ".ID");
        for (Setting setting : perDeviceSettings)
            file.remove(section, settingName(gone.key, setting));
    }

    std::string keys;
    for (const DeviceEntry& entry : entries) {
        if (!keys.empty()) keys += ',';
        keys += entry.key;
    }
    // First, so that a section made for it starts with the list.
    if (keys.empty())
        file.remove(section, "Devices");
    else
        file.write(section, "Devices", keys);

    for (const DeviceEntry& entry : entries) {
        // An unchanged entry keeps its lines exactly as stored, neither rewritten as UTF-8 nor
        // given an empty ID line where it had none.
        if (auto was = listedIn(before, entry.key); was != before.end() && sameEntry(*was, entry))
            continue;
        file.write(section, entry.key + ".ID", entry.id);
        for (Setting setting : perDeviceSettings) {
            const std::string name = settingName(entry.key, setting);
            // An empty slot removes the line, so the next read finds no own value for that
            // setting.
            if (const auto& value = entry.own.at(settingIndex(setting)))
                file.write(section, name, *value);
            else
                file.remove(section, name);
        }
    }
}

}  // namespace corvalis

namespace corvalis {

// The own values go into a copy, so the shared settings stay as they are. The index of own_ is the
// Setting's number, and an empty slot lets the shared value through. The copy ends with the call,
// so see must not keep a reference to it.
void DeviceSettings::readAll(const std::function<void(const SettingValues&)>& see) const {
    shared_.readAll([&](const SettingValues& shared) {
        SettingValues values = shared;
        for (std::size_t i = 0; i < own_.size(); ++i)
            if (own_[i]) values[static_cast<Setting>(i)] = *own_[i];
        see(values);
    });
}

}  // namespace corvalis
