#include "core/SettingsCopy.h"

namespace corvalis {

void SettingsCopy::set(Setting setting, std::string value) {
    std::lock_guard lock(mutex_);
    if (setting == Setting::Password) {
        password_.assign(value);
        wipe(value);
        return;
    }
    values_[setting] = std::move(value);
}

std::string SettingsCopy::get(Setting setting) const {
    std::lock_guard lock(mutex_);
    return values_[setting];
}

}  // namespace corvalis
