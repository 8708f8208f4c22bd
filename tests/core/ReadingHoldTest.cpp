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

// A request's "0" never waits for a reading that holds the lock; it lands
// where it would have had the request waited: after the held reading's own
// interval, and before the next one's.
TEST(IntervalReset, ARequestDuringAHoldTakesEffectAfterItWithoutWaiting) {
    ReadingLock lock;
    LastReading reading;
    IntervalReset reset;
    reading.IntervalText = "5";
    reset.request(lock, reading);
    EXPECT_EQ(reading.IntervalText, "0");  // the lock was free

    std::promise<void> taken;
    std::promise<void> requested;
    std::thread holder([&] {
        const ReadingHold hold(lock);
        reading.IntervalText = "7";  // a reading's own value
        taken.set_value();
        requested.get_future().wait();
        reset.apply(reading, hold.held());  // as the reading ends
    });
    taken.get_future().wait();
    reset.request(lock, reading);  // returns although the lock is held
    requested.set_value();
    holder.join();
    {
        const ReadingHold hold(lock);
        EXPECT_EQ(reading.IntervalText, "0");
        reading.IntervalText = "7";
    }

    // A hold that does not touch the interval (the trim) leaves it to the
    // next one that reads it, a chart build.
    std::promise<void> trimTaken;
    std::promise<void> trimRequested;
    std::thread trim([&] {
        const ReadingHold hold(lock);
        trimTaken.set_value();
        trimRequested.get_future().wait();
    });
    trimTaken.get_future().wait();
    reset.request(lock, reading);
    trimRequested.set_value();
    trim.join();
    const ReadingHold build(lock);
    EXPECT_EQ(reading.IntervalText, "7");
    reset.apply(reading, build.held());
    EXPECT_EQ(reading.IntervalText, "0");
}

}  // namespace
}  // namespace corvalis::test
