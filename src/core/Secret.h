#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvalis {

// A password or a text derived from one (its Base64 for a login). The bytes
// live in pages of their own that are left out of core dumps and kept out
// of swap where the system allows it, and they are overwritten with zeros
// before the pages are given back, when the secret is replaced or goes.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string_view text);
    // A secret of size bytes, all zero, for a caller to fill through data().
    [[nodiscard]] static Secret ofSize(std::size_t size);

    Secret(const Secret& other);
    Secret& operator=(const Secret& other);
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    ~Secret();

    void assign(std::string_view text);
    void clear();

    [[nodiscard]] std::string_view view() const { return {data_, size_}; }
    [[nodiscard]] char* data() { return data_; }
    [[nodiscard]] const char* data() const { return data_; }
    // The text ended by a NUL byte, for a C library that takes one.
    [[nodiscard]] const char* c_str() const { return data_ != nullptr ? data_ : ""; }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }

    bool operator==(std::string_view text) const { return view() == text; }
    bool operator==(const Secret& other) const { return view() == other.view(); }

private:
    void allocate(std::size_t size);
    void release() noexcept;

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;
};

// Overwrites a text's bytes with zeros, in a way the compiler keeps, before
// the text goes: for the short-lived plain copies a secret passes through.
void wipe(std::string& text) noexcept;

}  // namespace corvalis
