#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvalis {

// A device ID that came with a reading no transmitter took.
struct HeardId {
    std::int64_t unixSeconds = 0;  // of its latest request
    std::string id;                // control characters written as \xNN
    std::string sender;            // the address that request came from
};

// The latest IDs that got the default reply, so that the window can answer
// "what ID does my board send?": each ID once, with its latest request, the
// newest first, and no more than kept of them, so a network full of
// strangers cannot fill the memory. The server's workers add to it while
// the window reads it.
class HeardIds {
public:
    static constexpr std::size_t kept = 8;

    explicit HeardIds(std::function<std::int64_t()> unixClock = nullptr);

    void heard(std::string_view id, std::string sender);
    [[nodiscard]] std::vector<HeardId> latest() const;

private:
    std::function<std::int64_t()> unixClock_;
    mutable std::mutex mutex_;
    std::deque<HeardId> heard_;
};

}  // namespace corvalis
