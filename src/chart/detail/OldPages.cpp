#include "chart/detail/OldPages.h"

#include <unistd.h>

#include <utility>

namespace corvalis::chart {

OldPages::~OldPages() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (task_.joinable()) task_.join();
    remove(waiting_);
}

void OldPages::buildStarts() {
    {
        std::lock_guard lock(mutex_);
        building_ = true;
        if (waiting_.empty()) return;
        hurry_ = true;
    }
    changed_.notify_all();
}

void OldPages::beforeWrite() noexcept {
    std::unique_lock lock(mutex_);
    if (!task_.joinable()) {
        // No task was ever started, so nothing waits for one.
        std::vector<OldPage> files = std::exchange(waiting_, {});
        lock.unlock();
        remove(files);
        return;
    }
    // As a rule the old page went long ago, and waking the task for nothing
    // would cost the reading a switch to it and back.
    if (waiting_.empty() && removing_ == 0) return;
    hurry_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return waiting_.empty() && removing_ == 0; });
    hurry_ = false;
}

void OldPages::buildEnded(std::string oldPage, int heldOpen) noexcept {
    OldPage page{std::move(oldPage), heldOpen};
    bool handedOn = false;
    {
        std::lock_guard lock(mutex_);
        building_ = false;
        hurry_ = false;
        lastBuild_ = std::chrono::steady_clock::now();
        try {
            if (!page.name.empty() || page.heldOpen >= 0) {
                // Room first: once the page is in the list, it is the list's
                // to remove and close, whatever fails after.
                waiting_.reserve(waiting_.size() + 1);
                waiting_.push_back(std::move(page));
                page = OldPage{};
            }
            if (!task_.joinable() && !waiting_.empty()) task_ = std::thread([this] { run(); });
            handedOn = true;
        } catch (...) {
            // No room or no task to be had: the page goes here and now, as
            // it always did, below.
        }
    }
    // Told with the lock let go, so that the task it wakes does not wait for
    // the lock and have to be woken once more.
    if (handedOn) {
        changed_.notify_all();
        return;
    }
    remove(page);
    removeNow();
}

void OldPages::removeNow() noexcept {
    std::unique_lock lock(mutex_);
    std::vector<OldPage> files = std::exchange(waiting_, {});
    lock.unlock();
    remove(files);
    lock.lock();
    // A batch the task took before may still be going.
    changed_.wait(lock, [this] { return removing_ == 0; });
}

void OldPages::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (waiting_.empty()) {
            changed_.wait(lock);
            continue;
        }
        if (building_ && !hurry_) {
            changed_.wait(lock);
            continue;
        }
        const auto due = lastBuild_ + quiet_;
        if (!hurry_ && std::chrono::steady_clock::now() < due) {
            changed_.wait_until(lock, due);
            continue;
        }
        std::vector<OldPage> files = std::exchange(waiting_, {});
        ++removing_;
        lock.unlock();
        remove(files);
        lock.lock();
        --removing_;
        changed_.notify_all();
    }
}

void OldPages::remove(const std::vector<OldPage>& pages) {
    for (const OldPage& page : pages) remove(page);
}

void OldPages::remove(const OldPage& page) {
    if (!page.name.empty()) ::unlink(page.name.c_str());
    if (page.heldOpen >= 0) ::close(page.heldOpen);
}

}  // namespace corvalis::chart
