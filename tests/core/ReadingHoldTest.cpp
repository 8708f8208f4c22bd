#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "core/LastReading.h"

namespace corvalis::test {
namespace {

// The token cannot be made but by a hold, so a call that asks for it cannot
// be written without one.
static_assert(!std::is_default_constructible_v<ReadingLockHeld>);
static_assert(!std::is_constructible_v<ReadingLockHeld, ReadingLock&>);

// A hold that did not get the lock (another thread has it) gives no token;
// once the lock is free, the next one does.
TEST(ReadingHold, GivesItsTokenOnlyWhileItOwnsTheLock) {
    ReadingLock lock;
    std::promise<void> taken;
    std::promise<void> release;
    std::thread other([&] {
        const ReadingHold hold(lock);
        taken.set_value();
        release.get_future().wait();
    });
    taken.get_future().wait();
    {
        const ReadingHold missed(lock, std::try_to_lock);
        EXPECT_FALSE(missed.owns());
        EXPECT_THROW((void)missed.held(), std::logic_error);
    }
    release.set_value();
    other.join();

    const ReadingHold hold(lock, std::try_to_lock);
    ASSERT_TRUE(hold.owns());
    EXPECT_NO_THROW((void)hold.held());
    // Re-entrant: a chart build inside a reading's hold holds it again.
    const ReadingHold inner(lock);
    EXPECT_NO_THROW((void)inner.held());
}

}  // namespace
}  // namespace corvalis::test
