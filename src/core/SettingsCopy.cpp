/*
 * Stores each setting under the lock, passwords apart from the plain values.
 */
#include "core/SettingsCopy.h"

namespace corvalis {

void SettingsCopy::set(Setting setting, std::string value) {
    std::lock_guard lock(mutex_);
    // secretSlot gives the array's size for a setting that is no password.
    if (const std::size_t slot = secretSlot(setting); slot < secrets_.size()) {
        secrets_[slot].assign(value);
        wipe(value);
        return;
    }
    values_[setting] = std::move(value);
}

std::string SettingsCopy::get(Setting setting) const {
    std::lock_guard lock(mutex_);
    // A password reads as empty here, since set never puts one in values_.
    return values_[setting];
}

void wipeSecrets(SettingValues& values) noexcept {
    for (Setting secret : secretSettings) wipe(values[secret]);
}

}  // namespace corvalis
