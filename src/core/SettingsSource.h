#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/Setting.h"

namespace corvalis {

// Where a transmitter's consumers (its chart, its alerts) read their
// settings: every value a consumer asks for comes in one hold, so it never
// sees half of a change. The settings copy is one; a transmitter's own
// values laid over the shared ones can be another.
class SettingsSource {
public:
    virtual ~SettingsSource() = default;

    // Hands every value to see, under one hold. The values hold no password.
    virtual void readAll(const std::function<void(const SettingValues&)>& see) const = 0;

    // A consumer's typed snapshot, taken in one hold.
    template <typename Snapshot>
    [[nodiscard]] auto snapshot(Snapshot make) const {
        std::optional<std::invoke_result_t<Snapshot, const SettingValues&>> out;
        readAll([&](const SettingValues& values) { out.emplace(make(values)); });
        return std::move(*out);
    }
};

}  // namespace corvalis
