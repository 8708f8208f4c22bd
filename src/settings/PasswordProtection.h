#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/Failure.h"
#include "core/Secret.h"

namespace corvalis {

// Returns a text of the same length whose every byte is the complement of
// the given text's byte (b becomes 255 - b); it turns both ways. Older
// settings files hold the mail password in this form.
[[nodiscard]] std::string EnDeCrypt(std::string_view value);

// Protects the mail password with a secret key of the user's own, kept in a
// file only the user can read, so the settings file never holds it in the
// clear. Each protection uses a fresh nonce.
class PasswordProtection {
public:
    // keyFile: where the user's key lives; made on first protection.
    explicit PasswordProtection(std::string keyFile);

    [[nodiscard]] const std::string& keyFile() const { return keyFile_; }

    // $XDG_CONFIG_HOME/corvalis/key, else ~/.config/corvalis/key.
    [[nodiscard]] static std::string defaultKeyFile();

    // True when the stored text is in the protected form.
    [[nodiscard]] static bool isProtected(std::string_view stored);

    // The stored form of a password; empty for an empty password. Nothing
    // when the key cannot be made or read.
    [[nodiscard]] std::optional<std::string> protect(std::string_view password) const;

    // The password of a stored text in either form. Nothing when a protected
    // text cannot be opened (another user's key, a missing key, a changed
    // byte), and for a text in neither form: a complemented one holds only
    // the complements of printable ASCII. The password is opened straight
    // into the secret's pages.
    [[nodiscard]] std::optional<Secret> unprotect(std::string_view stored) const;

    // Why the key cannot be read when its file is there: not a regular
    // file, too large, unreadable. Nothing when it is readable or missing.
    [[nodiscard]] std::optional<Failure> keyFailure() const;

private:
    [[nodiscard]] std::optional<std::string> loadKey(bool create) const;

    std::string keyFile_;
};

}  // namespace corvalis
