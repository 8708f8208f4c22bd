#pragma once

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace corvalis {

// Ends the process a fixed time after a close request, whatever the orderly
// end is waiting on: a worker stuck in a read, a thread holding a lock the
// UI thread waits for. A close request from the system must end the program.
// Only requested() may be called from a signal handler.
class CloseDeadline {
public:
    // message goes to standard error when the deadline ends the process,
    // which then exits with status 1.
    CloseDeadline(std::chrono::milliseconds bound, std::string message);
    // The process ended in order: the deadline goes with it.
    ~CloseDeadline();
    CloseDeadline(const CloseDeadline&) = delete;
    CloseDeadline& operator=(const CloseDeadline&) = delete;

    // Starts the count, once; safe in a signal handler.
    void requested() noexcept;

private:
    std::chrono::milliseconds bound_;
    std::string message_;
    sem_t wake_{};
    std::atomic<bool> cancelled_{false};
    std::thread thread_;
};

}  // namespace corvalis
