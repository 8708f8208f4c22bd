#include "core/SettingsCopy.h"

namespace corvalis {

void SettingsCopy::set(std::string_view key, std::string value) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end())
        values_.emplace(std::string(key), std::move(value));
    else
        it->second = std::move(value);
}

std::string SettingsCopy::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
}

std::vector<std::string> SettingsCopy::get(std::initializer_list<std::string_view> keys) const {
    std::vector<std::string> out;
    out.reserve(keys.size());
    std::lock_guard lock(mutex_);
    for (auto key : keys) {
        auto it = values_.find(key);
        out.push_back(it == values_.end() ? std::string() : it->second);
    }
    return out;
}

}  // namespace corvalis
