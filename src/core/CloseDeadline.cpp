/*
 * A thread sleeps on a semaphore until the first post, then waits out the bound on the monotonic
 * clock and ends the process. The destructor posts to the same semaphore, but sets cancelled_
 * first, so the woken thread returns instead.
 */
#include "core/CloseDeadline.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

namespace corvalis {

CloseDeadline::CloseDeadline(std::chrono::milliseconds bound, std::string message)
    : bound_(bound), message_(std::move(message)) {
    ::sem_init(&wake_, 0, 0);
    thread_ = std::thread([this] {
        while (::sem_wait(&wake_) != 0 && errno == EINTR) {
        }
        if (cancelled_) return;
        timespec until{};
        ::clock_gettime(CLOCK_MONOTONIC, &until);
        const auto ms = bound_.count();
        until.tv_sec += static_cast<time_t>(ms / 1000);
        // A bound of 2500 ms adds 2 s and 500000000 ns; the nanoseconds then need at most one
        // carry.
        until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        // Further requests only post again; the end of the run wakes it for
        // good with cancelled_ set.
        for (;;) {
            // The end time is absolute, so waiting again after a post or a signal does not extend
            // it.
            if (::sem_clockwait(&wake_, CLOCK_MONOTONIC, &until) == 0) {
                if (cancelled_) return;
                continue;
            }
            if (errno == EINTR) continue;
            break;
        }
        if (cancelled_) return;
        (void)!::write(STDERR_FILENO, message_.data(), message_.size());
        ::_exit(1);
    });
}

CloseDeadline::~CloseDeadline() {
    cancelled_ = true;
    ::sem_post(&wake_);
    if (thread_.joinable()) thread_.join();
    ::sem_destroy(&wake_);
}

void CloseDeadline::requested() noexcept {
    ::sem_post(&wake_);
}

}  // namespace corvalis
