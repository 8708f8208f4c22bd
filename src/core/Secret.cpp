#include "core/Secret.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <utility>

namespace corvalis {

namespace {

std::size_t pageSize() {
    static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

Secret::Secret(std::string_view text) {
    assign(text);
}

Secret Secret::ofSize(std::size_t size) {
    Secret secret;
    secret.allocate(size);
    return secret;
}

Secret::Secret(const Secret& other) {
    assign(other.view());
}

Secret& Secret::operator=(const Secret& other) {
    if (this != &other) assign(other.view());
    return *this;
}

Secret::Secret(Secret&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

Secret::~Secret() {
    release();
}

void Secret::assign(std::string_view text) {
    // The new text may be a view of the old one, so it is copied before the
    // old pages are wiped.
    Secret next = ofSize(text.size());
    if (!text.empty()) std::memcpy(next.data_, text.data(), text.size());
    *this = std::move(next);
}

void Secret::clear() {
    release();
}

void Secret::allocate(std::size_t size) {
    release();
    if (size == 0) return;
    // One byte more than the text, left zero, for c_str().
    const std::size_t length = (size + pageSize()) / pageSize() * pageSize();
    void* pages =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    // Marked before anything is written to them. Locking may be refused
    // (RLIMIT_MEMLOCK); the pages are still left out of core dumps.
    ::madvise(pages, length, MADV_DONTDUMP);
    (void)::mlock(pages, length);
    data_ = static_cast<char*>(pages);
    size_ = size;
    mapped_ = length;
}

void Secret::release() noexcept {
    if (!data_) return;
    ::explicit_bzero(data_, mapped_);
    ::munlock(data_, mapped_);
    ::munmap(data_, mapped_);
    data_ = nullptr;
    size_ = 0;
    mapped_ = 0;
}

void wipe(std::string& text) noexcept {
    if (!text.empty()) ::explicit_bzero(text.data(), text.size());
    text.clear();
}

}  // namespace corvalis
