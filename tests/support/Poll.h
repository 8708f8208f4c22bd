#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace corvalis::test {

// Polls until done() holds or the bound runs out; true when it held. For
// waiting on another process, which sends no signal when it is ready.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace corvalis::test
