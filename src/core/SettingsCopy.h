#pragma once

#include <array>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/Secret.h"
#include "core/Setting.h"

namespace corvalis {

// The current value of every setting, as the text or state its control holds.
// The UI thread writes it whenever a control changes; worker threads read it
// instead of touching a control. A reader gets all the values it asks for
// under one hold of the lock, so it never sees half of a change.
//
// The passwords are held as Secrets, since it stays here for the next
// send: the text handed to set is wiped once copied, and get gives it only
// as a Secret.
//
// A consumer reads what it needs as a typed snapshot of its own: read hands
// every value to a function that picks them by their Setting under one hold
// of the lock and returns the snapshot.
class SettingsCopy {
public:
    // The values as the function sees them hold no password.
    template <typename Snapshot>
    [[nodiscard]] auto read(Snapshot snapshot) const {
        std::lock_guard lock(mutex_);
        return snapshot(std::as_const(values_));
    }
    // The same with the password, which the function gets as well; the
    // password's place among the values is empty.
    template <typename Snapshot>
    [[nodiscard]] auto readWithPassword(Snapshot snapshot) const {
        return readWithSecret(Setting::Password, std::move(snapshot));
    }
    // The same with another of the passwords (secretSettings).
    template <typename Snapshot>
    [[nodiscard]] auto readWithSecret(Setting secret, Snapshot snapshot) const {
        std::lock_guard lock(mutex_);
        return snapshot(std::as_const(values_), std::as_const(secrets_.at(secretSlot(secret))));
    }

    void set(Setting setting, std::string value);
    [[nodiscard]] std::string get(Setting setting) const;

private:
    mutable std::mutex mutex_;
    SettingValues values_;
    std::array<Secret, secretSettings.size()> secrets_;
};

// Overwrites the passwords among values (secretSettings) and empties them:
// for a set of values that held them in plain text only on its way.
void wipeSecrets(SettingValues& values) noexcept;

}  // namespace corvalis
