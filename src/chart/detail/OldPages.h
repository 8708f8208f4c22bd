#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The pages that new ones replaced, removed on a task of their own once the
// builder has had a quiet moment: removing a page of tens of megabytes that
// has reached the disk takes tens of milliseconds, which the reading whose
// build replaced it would otherwise wait for. At most one old page waits:
// readings that come back to back would otherwise pile pages up on the disk.
namespace corvalis::chart {

class OldPages {
public:
    // An old page goes once no build has run for this long, so that it is
    // removed after the reading's reply, not while it is being written.
    static constexpr std::chrono::milliseconds kQuiet{250};

    explicit OldPages(std::chrono::milliseconds quiet = kQuiet) : quiet_(quiet) {}
    // Removes the old pages still waiting, and ends the task.
    ~OldPages();
    OldPages(const OldPages&) = delete;
    OldPages& operator=(const OldPages&) = delete;

    // A build starts: an old page still waiting is removed on the task at
    // once, beside the build.
    void buildStarts();
    // The build is about to write its page: returns once no old page is
    // left, so that the folder never holds more than the page, the new one
    // and the one it replaces.
    void beforeWrite() noexcept;
    // A build ends, having left the old page under this name; empty when it
    // left none. A descriptor the builder held it open with, when not -1, is
    // closed once the name is gone: the last close of a removed file is what
    // frees its pages.
    void buildEnded(std::string oldPage, int heldOpen = -1) noexcept;
    // Removes every old page still waiting, now, and returns once they are
    // gone.
    void removeNow() noexcept;

private:
    struct OldPage {
        std::string name;
        int heldOpen = -1;
    };

    void run();
    static void remove(const std::vector<OldPage>& pages);
    static void remove(const OldPage& page);

    const std::chrono::milliseconds quiet_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<OldPage> waiting_;
    bool building_ = false;
    bool hurry_ = false;  // a build waits for what is still there to go
    bool stopping_ = false;
    int removing_ = 0;  // batches being removed by the task
    std::chrono::steady_clock::time_point lastBuild_{};
    std::thread task_;
};

}  // namespace corvalis::chart
