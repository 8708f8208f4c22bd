/*
 * Seals a password into the text the settings file stores and opens it again, with a key read from
 * a file of its own. protect gets or makes the key, seals with libsodium's secretbox and encodes
 * the result as base64 behind a prefix; unprotect uses that prefix to tell the sealed form from
 * the complemented one and undoes whichever it finds. Both go through loadKey, which creates the
 * key file only when protect asks. The object keeps just the key file's path, so each call reads
 * the key anew.
 */
#include "settings/PasswordProtection.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/RegularFile.h"
#include "core/Secret.h"

namespace corvalis {

namespace {

constexpr std::string_view protectedPrefix = "secretbox:";

// A password typed from the keyboard is printable ASCII (32 to 126), so its
// complement holds only bytes 129 to 223. Anything else, such as the
// printable hex of another program's protected form, is no complemented
// password: turned over it would only give garbage.
bool isComplemented(std::string_view stored) {
    // all_of is also true for an empty text; unprotect has dealt with that case before it asks.
    return std::all_of(stored.begin(), stored.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // For example 'a' (97) is stored as 158 and passes, while a plain 'a' is below 129 and
        // fails.
        return byte >= 255 - 126 && byte <= 255 - 32;
    });
}

// Makes the folders above the last slash, outermost first, because mkdir creates one level at a
// time. The search starts at 1 so that a leading slash gives no empty name.
bool makeFolders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

std::string EnDeCrypt(std::string_view value) {
    std::string out(value);
    for (char& c : out) c = static_cast<char>(255 - static_cast<unsigned char>(c));
    return out;
}

PasswordProtection::PasswordProtection(std::string keyFile) : keyFile_(std::move(keyFile)) {
    // A repeated call returns 1, not an error, so further objects can be made.
    if (sodium_init() < 0) std::abort();  // no safe way on without a random source
}

std::string PasswordProtection::defaultKeyFile() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    // A relative path does not count under the XDG convention and is treated as if the variable
    // were not set.
    if (config && *config == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home ? home : "") + "/.config";
    }
    return base + "/corvalis/key";
}

bool PasswordProtection::isProtected(std::string_view stored) {
    return stored.starts_with(protectedPrefix);
}

std::optional<Failure> PasswordProtection::keyFailure() const {
    WholeFile stored = readWholeFile(keyFile_);
    if (stored.bytes) {
        // Only whether the key can be read matters here, so its bytes are overwritten at once.
        wipe(*stored.bytes);
        return std::nullopt;
    }
    // A missing key is the normal state before the first protect, which makes one.
    if (stored.missing()) return std::nullopt;
    return Failure("Cannot read the password's key from " + stored.failure, stored.error);
}

std::optional<std::string> PasswordProtection::loadKey(bool create) const {
    WholeFile read = readWholeFile(keyFile_);
    // A reference into read, so it also sees the result of the second read below.
    std::optional<std::string>& stored = read.bytes;
    if (!stored && read.missing() && create) {
        if (!makeFolders(keyFile_)) return std::nullopt;
        // O_EXCL lets just one of several runs create the file; the others get EEXIST and take the
        // winner's key.
        int fd = ::open(keyFile_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            std::string key(crypto_secretbox_KEYBYTES, '\0');
            randombytes_buf(key.data(), key.size());
            // A short write counts as a failure, and fsync puts the key on disk before a password
            // sealed with it can be stored.
            bool written =
                ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                ::fsync(fd) == 0;
            ::close(fd);
            // A partial file left here would be found by later calls and refused as too short, so
            // no new key would be made.
            if (!written) {
                ::unlink(keyFile_.c_str());
                return std::nullopt;
            }
            return key;
        }
        // Another run made it first: read theirs.
        if (errno != EEXIST) return std::nullopt;
        read = readWholeFile(keyFile_);
    }
    // A longer file is accepted, but just its first crypto_secretbox_KEYBYTES bytes are the key.
    if (!stored || stored->size() < crypto_secretbox_KEYBYTES) return std::nullopt;
    std::string key = stored->substr(0, crypto_secretbox_KEYBYTES);
    wipe(*stored);
    return key;
}

std::optional<std::string> PasswordProtection::protect(std::string_view password) const {
    // An empty password needs no key, so none is made for it.
    if (password.empty()) return std::string();
    auto key = loadKey(true);
    if (!key) return std::nullopt;

    // The nonce comes first, then the tag and ciphertext. An 8-character password takes 24 + 16 +
    // 8 = 48 bytes, which is 64 characters of base64 and 74 with the prefix.
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                   password.size());
    unsigned char* nonce = box.data();
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                          nonce, reinterpret_cast<const unsigned char*>(key->data()));
    sodium_memzero(key->data(), key->size());

    std::string encoded(sodium_base64_encoded_len(box.size(), sodium_base64_VARIANT_ORIGINAL),
                        '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), box.data(), box.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(encoded.size() - 1);  // the terminating NUL
    return std::string(protectedPrefix) + encoded;
}

std::optional<Secret> PasswordProtection::unprotect(std::string_view stored) const {
    if (stored.empty()) return Secret();
    // The two forms cannot be confused: the prefix is ASCII, and a complemented text has no byte
    // below 129.
    if (!isProtected(stored)) {
        if (!isComplemented(stored)) return std::nullopt;
        Secret plain = Secret::ofSize(stored.size());
        for (std::size_t i = 0; i < stored.size(); ++i)
            plain.data()[i] = static_cast<char>(255 - static_cast<unsigned char>(stored[i]));
        return plain;
    }

    auto encoded = stored.substr(protectedPrefix.size());
    if (encoded.empty()) return std::nullopt;
    // Decoded base64 is never longer than its text, so this size is enough.
    std::vector<unsigned char> box(encoded.size());
    std::size_t length = 0;
    // With no end pointer given, trailing characters that are not base64 make the decoding fail.
    // The length check keeps the subtractions below from wrapping round.
    if (sodium_base642bin(box.data(), box.size(), encoded.data(), encoded.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return std::nullopt;
    // A newly made key could not open an existing text, so none is created here.
    auto key = loadKey(false);
    if (!key) return std::nullopt;
    Secret plain = Secret::ofSize(length - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES);
    int opened = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                            box.data() + crypto_secretbox_NONCEBYTES,
                                            length - crypto_secretbox_NONCEBYTES, box.data(),
                                            reinterpret_cast<const unsigned char*>(key->data()));
    sodium_memzero(key->data(), key->size());
    // The tag did not match: another key sealed the text or a byte of it changed.
    if (opened != 0) return std::nullopt;
    return plain;
}

}  // namespace corvalis
