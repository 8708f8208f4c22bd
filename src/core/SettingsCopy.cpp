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

std::vector<std::string> SettingsCopy::get(std::initializer_list<Setting> settings) const {
    std::vector<std::string> out;
    out.reserve(settings.size());
    std::lock_guard lock(mutex_);
    for (auto setting : settings) out.push_back(values_[setting]);
    return out;
}

std::vector<std::string> SettingsCopy::get(std::initializer_list<Setting> settings,
                                           Secret& password) const {
    std::vector<std::string> out;
    out.reserve(settings.size());
    std::lock_guard lock(mutex_);
    for (auto setting : settings) out.push_back(values_[setting]);
    password = password_;
    return out;
}

}  // namespace corvalis
