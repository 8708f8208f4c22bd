#pragma once

#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvalis {

// The current value of every setting, as the text or state its control holds,
// keyed by the setting's key name ("ID", "Port", ...). The UI thread writes it
// whenever a control changes; worker threads read it instead of touching a
// control. A reader gets all the values it asks for under one hold of the
// lock, so it never sees half of a change.
class SettingsCopy {
public:
    void set(std::string_view key, std::string value);
    [[nodiscard]] std::string get(std::string_view key) const;
    [[nodiscard]] std::vector<std::string> get(std::initializer_list<std::string_view> keys) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace corvalis
