#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "core/Setting.h"

namespace corvalis {

// The current value of every setting, as the text or state its control holds.
// The UI thread writes it whenever a control changes; worker threads read it
// instead of touching a control. A reader gets all the values it asks for
// under one hold of the lock, so it never sees half of a change.
class SettingsCopy {
public:
    void set(Setting setting, std::string value);
    [[nodiscard]] std::string get(Setting setting) const;
    [[nodiscard]] std::vector<std::string> get(std::initializer_list<Setting> settings) const;

private:
    mutable std::mutex mutex_;
    SettingValues values_;
};

}  // namespace corvalis
