/*
 * Loads the settings from a profile file into SettingValues and saves them back, both driven by
 * one constant table that gives each setting its section, type, default, control and limits. load
 * walks the table in row order, save in the order of saveRank. load also remembers the stored form
 * of Windows-1252 texts and of passwords it could not open, and save relies on that to write them
 * back unchanged. save and the device-entry methods work on a fresh read of the file rather than
 * on what load saw, then replace the file as a whole.
 */
#include "settings/SettingsStore.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "core/AtomicFile.h"
#include "core/NumberText.h"
#include "core/RegularFile.h"
#include "core/Text.h"
#include "core/TextCodec.h"

namespace corvalis {

namespace {

using T = SettingType;

// The read order is the order of the rows, which is that of Setting; the
// last column is the place of each setting when the file is written.
constexpr SettingKey row(Setting id, std::string_view section, SettingType type,
                         std::string_view defaultValue, std::string_view control, int min, int max,
                         std::size_t saveRank) {
    // The key's name in the file is settingName(id), so a row does not spell it a second time.
    return {id, section, settingName(id), type, defaultValue, control, min, max, saveRank};
}

using S = Setting;

// The rows below must use this same text, since save compares each row's section with it.
constexpr std::string_view extrasSection = "Extras";

// clang-format off
constexpr std::array<SettingKey, settingCount> keys{{
    row(S::Port,           "ESP8266",  T::Text,     "80",          "edServerPort",    0, 0,     0),
    row(S::Auto,           "ESP8266",  T::Flag,     "0",           "cbServer",        0, 0,     1),
    row(S::IP,             "ESP8266",  T::Text,     "",            "cbLocalHost",     0, 0,     2),
    row(S::UseThisIP,      "ESP8266",  T::Flag,     "0",           "cbUseThisIP",     0, 0,     3),
    row(S::ID,             "ESP8266",  T::Text,     "",            "edTransmitterID", 0, 0,     4),
    row(S::ChartTitle,     "ESP8266",  T::Text,     "Chart Title", "edTitle",         0, 0,     5),
    row(S::MaxTemp,        "ESP8266",  T::Integer,  "40",          "spMaxTemp",       0, 100,  12),
    row(S::MinTemp,        "ESP8266",  T::Integer,  "-10",         "spMinTemp",       0, 0,    13),
    row(S::Days,           "ESP8266",  T::Integer,  "1",           "spDays",          1, 1000, 14),
    row(S::Interval,       "ESP8266",  T::Integer,  "2",           "spInterval",      1, 100,  15),
    row(S::Notify,         "ESP8266",  T::Flag,     "0",           "cbNotify",        0, 0,     6),
    row(S::Volts,          "ESP8266",  T::Text,     "3.1",         "edVolts",         0, 0,     7),
    row(S::cbHighTemp,     "ESP8266",  T::Flag,     "0",           "cbHighTemp",      0, 0,     8),
    row(S::HighTemp,       "ESP8266",  T::Text,     "100",         "edHighTemp",      0, 0,     9),
    row(S::cbLowTemp,      "ESP8266",  T::Flag,     "0",           "cbLowTemp",       0, 0,    10),
    row(S::LowTemp,        "ESP8266",  T::Text,     "-20",         "edLowTemp",       0, 0,    11),
    row(S::ResetVolts,     "ESP8266",  T::Text,     "4.0",         "edResetVolts",    0, 0,    16),
    row(S::ResetHighTemp,  "ESP8266",  T::Text,     "0",           "edResetHighTemp", 0, 0,    17),
    row(S::ResetLowTemp,   "ESP8266",  T::Text,     "100",         "edResetLowTemp",  0, 0,    18),
    row(S::Server,         "ESP8266",  T::Text,     "smtp.",       "edMailServer",    0, 0,    19),
    row(S::Username,       "ESP8266",  T::Text,     "",            "edUsername",      0, 0,    20),
    row(S::Password,       "ESP8266",  T::Password, "",            "edPassword",      0, 0,    21),
    row(S::To,             "ESP8266",  T::Text,     "",            "edMailTo",        0, 0,    22),
    row(S::From,           "ESP8266",  T::Text,     "",            "edMailFrom",      0, 0,    23),
    row(S::TrimDays,       "ESP8266",  T::Integer,  "7",           "spTrimDays",      7, 1000, 24),
    row(S::TrimTime,       "DataFile", T::Time,     "",            "DateTimePicker1", 0, 0,    25),
    row(S::TrimData,       "ESP8266",  T::Flag,     "0",           "cbTrimData",      0, 0,    26),
    row(S::Minimize,       "ESP8266",  T::Flag,     "0",           "cbMinimize",      0, 0,    27),
    row(S::StartMinimized, "ESP8266",  T::Flag,     "0",           "cbStartMinimized",0, 0,    28),
    // Beyond the original settings, in a section of their own.
    row(S::NoReading,        "Extras", T::Flag,    "0",  "cbNoReading",        0, 0,    29),
    row(S::NoReadingMinutes, "Extras", T::Integer, "30", "spNoReadingMinutes", 5, 1440, 30),
    row(S::NoReadingResumed, "Extras", T::Flag,    "0",  "cbNoReadingResumed", 0, 0,    31),
    row(S::Metrics,          "Extras", T::Flag,    "0",  "cbMetrics",          0, 0,    32),
    row(S::AllowPlainLogin,  "Extras", T::Flag,    "0",  "cbAllowPlainLogin",  0, 0,    33),
    row(S::LivePage,         "Extras", T::Flag,    "0",  "cbLivePage",         0, 0,    34),
    row(S::AlertWebhook,     "Extras", T::Text,    "",   "edAlertWebhook",     0, 0,    35),
    row(S::MqttServer,       "Extras", T::Text,    "",   "edMqttServer",       0, 0,    36),
    row(S::MqttUser,         "Extras", T::Text,    "",   "edMqttUser",         0, 0,    37),
    row(S::MqttPassword,     "Extras", T::Password, "",  "edMqttPassword",     0, 0,    38),
    row(S::MqttTopic,        "Extras", T::Text,    "corvalis", "edMqttTopic",  0, 0,    39),
    row(S::MqttDiscovery,    "Extras", T::Flag,    "1",  "cbMqttDiscovery",    0, 0,    40),
}};
// clang-format on

constexpr bool rowsFollowTheSettings() {
    // settingKey and load's per-setting arrays use a setting's index directly, so a row out of
    // place would hand back another setting's type and limits. The static_assert below turns that
    // into a build error.
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (settingIndex(keys[i].id) != i) return false;
    return true;
}
static_assert(rowsFollowTheSettings(), "the key table lists every setting in its own order");

constexpr std::array<const SettingKey*, settingCount> orderToSave() {
    std::array<const SettingKey*, settingCount> order{};
    for (const auto& key : keys) {
        // A rank that is out of range or already taken gives back an array of nulls. There are as
        // many rows as places, so ranks that pass this test fill every place.
        if (key.saveRank >= order.size() || order[key.saveRank]) return {};
        order[key.saveRank] = &key;
    }
    return order;
}
constexpr auto saveOrder = orderToSave();
// Looking at the first place is enough: orderToSave returns either a full order or nulls
// throughout.
static_assert(saveOrder[0] != nullptr, "every setting has a place of its own in the save order");

int clampSpin(const SettingKey& key, int value) {
    // Equal limits mean no limits: MinTemp has 0 and 0 and keeps -10, while Days, with 1 to 1000,
    // turns 0 into 1.
    if (key.min == key.max) return value;
    return std::clamp(value, key.min, key.max);
}

// A flag or a number as the file holds it; texts as they are.
std::string asWritten(const SettingKey& key, const std::string& text) {
    // Brings a value to the form save writes, so that save can compare it with the row's default.
    // A NoReadingMinutes of "3" becomes "5", its lower limit.
    switch (key.type) {
        case T::Flag:
            return isOn(text) ? "1" : "0";
        case T::Integer:
            return std::to_string(spinValue(key, text));
        default:
            return text;
    }
}

}  // namespace

std::span<const SettingKey> settingKeys() {
    return keys;
}

const SettingKey& settingKey(Setting setting) {
    return keys[settingIndex(setting)];
}

std::span<const SettingKey* const> settingSaveOrder() {
    return saveOrder;
}

// Gives a pointer into the constant table, valid for the whole run, or null when no row has that
// control.
const SettingKey* findSettingByControl(std::string_view control) {
    for (const auto& k : keys)
        if (k.control == control) return &k;
    return nullptr;
}

std::string timeText(TimeOfDay time) {
    // Two digits for each part take 8 characters and the NUL, well inside the buffer.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", time.hour, time.minute, time.second);
    return buffer;
}

// Reads back the fixed form that timeText writes, not the user's own time format, which
// timeFormat_ handles.
std::optional<TimeOfDay> parseTimeText(std::string_view text) {
    TimeOfDay t;
    char extra = 0;
    // sscanf needs a terminating NUL, which a string_view does not promise.
    std::string s(text);
    // The %c catches anything after the seconds: "12:30:00x" converts four items and "12:30" only
    // two, so both are refused.
    if (std::sscanf(s.c_str(), "%2d:%2d:%2d%c", &t.hour, &t.minute, &t.second, &extra) != 3)
        return std::nullopt;
    // %2d also accepts a sign, so a part such as "-1" gets this far.
    if (t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59)
        return std::nullopt;
    return t;
}

// Text that is no number gives the lower limit, not the default: for Interval that is 1, where
// load would take 2.
int spinValue(const SettingKey& key, std::string_view text) {
    auto value = parseInteger(text);
    return clampSpin(key, value ? *value : key.min);
}

SettingsStore::SettingsStore(std::string path, PasswordProtection protection, TimeFormat timeFormat)
    : path_(std::move(path)),
      protection_(std::move(protection)),
      timeFormat_(std::move(timeFormat)) {}

namespace {

// A default as the user's locale writes it: only a decimal number changes.
std::string localDefault(const SettingKey& key, std::string_view decimalSeparator) {
    std::string value(key.defaultValue);
    const auto point = value.find('.');
    // "3.1" becomes "3,1" under a decimal comma, while "smtp." has a point but is no number and
    // stays as it is.
    if (point == std::string::npos || !parseDecimal(value)) return value;
    return value.replace(point, 1, decimalSeparator);
}

}  // namespace

SettingValues SettingsStore::load(TimeOfDay now, std::string_view decimalSeparator) {
    WholeFile read = readWholeFile(path_);
    // The failure belongs to the latest load, so one from an earlier call must not linger.
    loadFailure_.reset();
    // A file that is missing is a first start; one that is there and cannot
    // be read is said, and save leaves it as it is.
    if (!read.bytes && !read.missing())
        loadFailure_ = Failure("Cannot read the settings from " + read.failure, read.error);
    // A file that is missing or unreadable is treated as empty, so the settings take their
    // defaults and the trim time takes now.
    const ProfileFile file(read.bytes ? std::string_view(*read.bytes) : std::string_view());
    // The lines hold what the file held; no other copy of it stays.
    if (read.bytes) wipe(*read.bytes);
    SettingValues values;
    for (const auto& key : keys) {
        auto stored = file.read(key.section, key.key);
        std::string& value = values[key.id];
        switch (key.type) {
            case T::Text: {
                auto& kept = windows1252_.at(settingIndex(key.id));
                // Forgets what an earlier load kept, or save could write back a text the file no
                // longer holds.
                kept.reset();
                if (!stored) {
                    value = localDefault(key, decimalSeparator);
                } else {
                    value = asUtf8(*stored);
                    // Read as Windows-1252: kept so that it goes back unchanged.
                    if (value != *stored) kept = Windows1252Text{*stored, value};
                }
                break;
            }
            case T::Flag: {
                auto number = stored ? parseInteger(*stored) : std::nullopt;
                // Any number but 0 counts as on; a missing or unreadable value takes the default,
                // which is "1" for MqttDiscovery.
                value = number ? (*number != 0 ? "1" : "0") : std::string(key.defaultValue);
                break;
            }
            case T::Integer: {
                auto number = stored ? parseInteger(*stored) : std::nullopt;
                // The default is used without a check, so each Integer row must have one that
                // parses.
                int chosen = number ? *number : *parseInteger(key.defaultValue);
                // A stored Interval of 500 becomes 100, and a TrimDays of 3 becomes 7.
                value = std::to_string(clampSpin(key, chosen));
                break;
            }
            case T::Time: {
                // The file holds the time in the user's format, but values carry timeText's form,
                // which save parses again.
                auto time = stored ? timeFormat_.parse(*stored) : std::nullopt;
                value = timeText(time ? *time : now);
                break;
            }
            case T::Password: {
                StoredPassword& kept = stored_.at(secretSlot(key.id));
                kept.text = stored ? *stored : std::string();
                if (stored) wipe(*stored);
                auto plain = protection_.unprotect(kept.text);
                // save looks at this mark before it lets an empty password replace the stored
                // text.
                kept.unreadable = !plain;
                value = plain ? std::string(plain->view()) : std::string();
                // Only a text that cannot be opened is kept, to be written
                // back; the old form is as good as the password itself.
                if (plain) wipe(kept.text);
                // The first failure is the one reported. When the key file is missing or can be
                // read, keyFailure gives nothing and the password is only marked unreadable.
                if (!plain && !loadFailure_) loadFailure_ = protection_.keyFailure();
                break;
            }
        }
    }
    // Has to follow the loop, because the first transmitter's ID is known only once its row has
    // been read.
    extraDevices_ = readExtraDevices(file, values[Setting::ID]);
    return values;
}

MaybeFailure SettingsStore::save(const SettingValues& values) {
    const Failure cannotWrite("Unable to write to " + path_);
    // Only the program's keys change.
    std::optional<ProfileFile> current = currentFile();
    // The file is there but cannot be read; going on would replace its contents with the program's
    // keys alone.
    if (!current) return cannotWrite;
    ProfileFile& file = *current;

    // The settings beyond the original ones are written only once one of them
    // is changed, or their section is there already: until then the file is
    // just what the original program writes.
    bool writeExtras = file.hasSection(extrasSection);
    // NoReadingMinutes at "30" equals its default and adds nothing, but "45" brings in every key
    // of the section, those still at their defaults included.
    for (const auto& key : keys)
        if (key.section == extrasSection && asWritten(key, values[key.id]) != key.defaultValue)
            writeExtras = true;

    MaybeFailure failure;
    // New password texts wait here until the file is replaced, so that a failed write leaves
    // stored_ matching the old file.
    std::array<std::optional<std::string>, secretSettings.size()> newStored;
    for (const SettingKey* saved : saveOrder) {
        const SettingKey& key = *saved;
        if (key.section == extrasSection && !writeExtras) continue;
        const std::string& text = values[key.id];
        std::string written;
        switch (key.type) {
            case T::Text: {
                // What the user did not touch stays as the file had it, so
                // that the program it came from still reads it.
                const auto& kept = windows1252_.at(settingIndex(key.id));
                // The text is compared with what load showed; once it differs, the new text is
                // written as UTF-8 in place of the old bytes.
                written = kept && kept->shown == text ? kept->stored : text;
                break;
            }
            case T::Flag:
                written.assign(1, isOn(text) ? '1' : '0');
                break;
            case T::Integer:
                // Clamped again, since the values passed in need not be those load produced.
                written = std::to_string(spinValue(key, text));
                break;
            case T::Time:
                // A time that does not parse ends the loop with a failure, and the file keeps its
                // old TrimTime line.
                if (auto time = parseTimeText(text))
                    written = timeFormat_.format(*time);
                else
                    failure = cannotWrite;
                break;
            case T::Password: {
                // An unreadable stored password is never replaced by an
                // empty one: it stays until a new password is typed.
                const std::size_t slot = secretSlot(key.id);
                if (stored_.at(slot).unreadable && text.empty()) {
                    // Writes the same sealed text again, so it can still be opened if its key
                    // comes back.
                    written = stored_.at(slot).text;
                } else if (auto protectedText = protection_.protect(text)) {
                    // protect turns an empty password into an empty text, so clearing a password
                    // that was readable does clear it in the file.
                    written = *protectedText;
                    newStored.at(slot) = written;
                } else {
                    // Names the key file, as protect fails when the key cannot be read or made.
                    failure = Failure("Unable to write to " + protection_.keyFile());
                }
                break;
            }
        }
        // The keys before the one that failed are written all the same.
        if (failure) break;
        file.write(key.section, key.key, written);
    }
    // Reached even after a failure in the loop, which is then returned at the end; if the
    // replacement itself fails, that is reported instead.
    if (replaceFile(path_, file.bytes(), true, 0600)) return cannotWrite;
    for (std::size_t slot = 0; slot < newStored.size(); ++slot) {
        // A slot without a new text, such as an unreadable password left alone, keeps what load
        // stored there.
        if (!newStored[slot]) continue;
        // The password can now be opened, so an empty one at the next save is taken as meant.
        stored_[slot] = {*newStored[slot], false};
    }
    return failure;
}

// Nothing means the file is there but cannot be read. A missing file gives an empty ProfileFile,
// so that a first save can create it.
std::optional<ProfileFile> SettingsStore::currentFile() const {
    WholeFile current = readWholeFile(path_);
    // Made in place and given back as it is: a moved line could leave its
    // bytes behind unwiped.
    std::optional<ProfileFile> file;
    if (!current.bytes && !current.missing()) return file;
    file.emplace(current.bytes ? std::string_view(*current.bytes) : std::string_view());
    // The ProfileFile holds its own copy of the lines and wipes it when destroyed; this one would
    // otherwise stay in freed memory.
    if (current.bytes) wipe(*current.bytes);
    return file;
}

// Reads the file as it is now, so entries saved since the last load show up. A file that cannot be
// read gives an empty list, just like one that lists no transmitters.
std::vector<DeviceEntry> SettingsStore::deviceEntries(std::string_view firstId) const {
    const std::optional<ProfileFile> file = currentFile();
    return file ? readDeviceEntries(*file, firstId) : std::vector<DeviceEntry>{};
}

// Changes the file alone: extraDevices_ keeps what the last load read until load runs again.
MaybeFailure SettingsStore::saveDeviceEntries(const std::vector<DeviceEntry>& entries) const {
    std::optional<ProfileFile> file = currentFile();
    if (file) writeDeviceEntries(*file, entries);
    // The order matters: replaceFile runs only if the file could be read, so an unreadable one is
    // left untouched. Both cases give the same message.
    if (!file || replaceFile(path_, file->bytes(), true, 0600))
        return Failure("Unable to write to " + path_);
    return std::nullopt;
}

}  // namespace corvalis
