#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Clock.h"
#include "core/Failure.h"
#include "core/Setting.h"
#include "settings/ExtraDevices.h"
#include "settings/PasswordProtection.h"
#include "settings/ProfileFile.h"
#include "settings/TimeFormat.h"

namespace corvalis {

enum class SettingType { Text, Flag, Integer, Time, Password };

// One setting: where it lives in the file, how it is read, the control that
// holds it during a run, and its place when the file is written. Integers are
// spin fields with a range; equal bounds mean any value.
struct SettingKey {
    Setting id;
    std::string_view section;
    std::string_view key;  // the setting's name
    SettingType type;
    std::string_view defaultValue;  // Time: empty, meaning the time of start-up
    std::string_view control;
    int min = 0;
    int max = 0;
    std::size_t saveRank = 0;  // 0 is written first
};

// Every setting, in the order they are read.
[[nodiscard]] std::span<const SettingKey> settingKeys();
[[nodiscard]] const SettingKey& settingKey(Setting setting);
// Every setting, in the order they are written.
[[nodiscard]] std::span<const SettingKey* const> settingSaveOrder();
[[nodiscard]] const SettingKey* findSettingByControl(std::string_view control);

// A spin field's value: its text as an integer, or its lower bound when the
// text is not one; clamped into its range unless the bounds are equal.
[[nodiscard]] int spinValue(const SettingKey& key, std::string_view text);

// SettingValues holds every setting as its control holds it: texts as they
// are, flags "1" or "0", integers in decimal, times as timeText, the password
// in plain text.

// The settings file, read once at start-up and written at each close.
class SettingsStore {
public:
    SettingsStore(std::string path, PasswordProtection protection, TimeFormat timeFormat);

    [[nodiscard]] const std::string& path() const { return path_; }

    // Reads the file and gives every setting its value; anything missing or
    // unreadable takes its default, a number with the locale's decimal
    // separator (3,1 where a comma is the separator). A text that is not
    // UTF-8 is read as Windows-1252, the code page older files were written
    // in. Never fails.
    [[nodiscard]] SettingValues load(TimeOfDay now, std::string_view decimalSeparator = ".");
    // What the last load could not read, to be shown: a settings file or a
    // key file that is there but no regular file (a FIFO, a link to
    // /dev/zero), is too large or cannot be read. Such a settings file is
    // never written over.
    [[nodiscard]] const MaybeFailure& loadFailure() const { return loadFailure_; }
    // The transmitters beyond the first that the last load found.
    [[nodiscard]] const ExtraDeviceList& extraDevices() const { return extraDevices_; }

    // Writes every setting in the save order into the file as it is now and
    // replaces it. Texts are written in UTF-8, except that a Windows-1252
    // text that is unchanged since loading goes back as the bytes it was. When a setting cannot be
    // written, the ones before it are written and the message names the file that failed (the
    // settings file, or the password's key file); the message to show, if any.
    [[nodiscard]] MaybeFailure save(const SettingValues& values);

    // The transmitters [Extras] Devices lists in the file as it is now, bad
    // ones marked with the reason start-up gives; firstId is the first
    // transmitter's ID. Nothing when the file cannot be read.
    [[nodiscard]] std::vector<DeviceEntry> deviceEntries(std::string_view firstId) const;
    // Makes the file list these transmitters, in place of what it lists now
    // (writeDeviceEntries), every other line kept as it is; the message to
    // show, if any. They are used from the next start.
    [[nodiscard]] MaybeFailure saveDeviceEntries(const std::vector<DeviceEntry>& entries) const;

    // True when the stored password could not be opened; it is then kept as
    // stored until a new password is typed.
    [[nodiscard]] bool passwordUnreadable() const {
        return stored_[secretSlot(Setting::Password)].unreadable;
    }

private:
    // The file as it is now, not as it was at start-up (empty when there is
    // none), so that lines added by hand while the program ran stay; nothing
    // for a file that is there but cannot be read, which is not to be
    // replaced, since that would lose what it holds. Its bytes are wiped.
    [[nodiscard]] std::optional<ProfileFile> currentFile() const;
    std::string path_;
    PasswordProtection protection_;
    TimeFormat timeFormat_;
    // Each password as the file holds it, protected.
    struct StoredPassword {
        std::string text;
        bool unreadable = false;
    };
    std::array<StoredPassword, secretSettings.size()> stored_;
    MaybeFailure loadFailure_;
    ExtraDeviceList extraDevices_;
    // Each text the file held in Windows-1252: its bytes, and the text they
    // were read as.
    struct Windows1252Text {
        std::string stored;
        std::string shown;
    };
    std::array<std::optional<Windows1252Text>, settingCount> windows1252_;
};

}  // namespace corvalis
