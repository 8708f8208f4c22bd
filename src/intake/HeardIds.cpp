/*
 * Builds each entry before taking the mutex, then updates the list under it; readers get a copy
 * they can use without the lock.
 */
#include "intake/HeardIds.h"

#include <algorithm>
#include <ctime>

#include "core/Text.h"

namespace corvalis {

HeardIds::HeardIds(std::function<std::int64_t()> unixClock) : unixClock_(std::move(unixClock)) {
    if (!unixClock_) unixClock_ = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
}

void HeardIds::heard(std::string_view id, std::string sender) {
    HeardId entry{.unixSeconds = unixClock_(), .id = printable(id), .sender = std::move(sender)};
    std::lock_guard lock(mutex_);
    // With B, A stored, hearing A again gives A, B.
    std::erase_if(heard_, [&entry](const HeardId& earlier) { return earlier.id == entry.id; });
    heard_.push_front(std::move(entry));
    // A call adds at most one entry, so removing one restores the limit.
    if (heard_.size() > kept) heard_.pop_back();
}

std::vector<HeardId> HeardIds::latest() const {
    std::lock_guard lock(mutex_);
    return {heard_.begin(), heard_.end()};
}

}  // namespace corvalis
