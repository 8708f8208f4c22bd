#include "alerts/NoReadingWatch.h"

#include <gtest/gtest.h>

namespace corvalis::test {
namespace {

constexpr std::int64_t t0 = 1709622540;  // 07:09:00 on the local clock
constexpr std::int64_t minute = 60;

// The steady clock at the moment that the local clock shows as seconds, while
// the two run side by side.
NoReadingWatch::SteadyTime at(std::int64_t seconds) {
    return NoReadingWatch::SteadyTime(std::chrono::seconds(seconds));
}

class NoReadingWatchTest : public ::testing::Test {
protected:
    NoReadingWatch watch;
    NoReadingWatch::Settings on{true, 30, true};
};

TEST_F(NoReadingWatchTest, MailsOnceAfterTheSetTimeAndOnceWhenReadingsResume) {
    watch.listeningSince(at(t0 - 10 * minute));
    EXPECT_FALSE(watch.readingAccepted(at(t0), t0, 5, "Shed", on));
    EXPECT_FALSE(watch.tick(at(t0 + 29 * minute + 59), true, "Shed", on));
    auto mail = watch.tick(at(t0 + 30 * minute), true, "Shed", on);
    ASSERT_TRUE(mail);
    EXPECT_EQ(*mail, "Shed No reading for 30 minutes (last at 07:09)");
    watch.lockOut();
    EXPECT_FALSE(watch.tick(at(t0 + 90 * minute), true, "Shed", on)) << "locked out";

    EXPECT_EQ(watch.readingAccepted(at(t0 + 95 * minute), t0 + 95 * minute, 5, "Shed", on),
              "Shed Readings resumed");
    EXPECT_FALSE(watch.lockedOut());
    on.mailOnResume = false;
    ASSERT_TRUE(watch.tick(at(t0 + 125 * minute), true, "Shed", on));
    watch.lockOut();
    EXPECT_FALSE(watch.readingAccepted(at(t0 + 130 * minute), t0 + 130 * minute, 5, "Shed", on));
}

TEST_F(NoReadingWatchTest, StaysQuietWhenOffStoppedOrNeverHeard) {
    NoReadingWatch::Settings off{false, 30, true};
    EXPECT_FALSE(watch.tick(at(t0 + 1000 * minute), true, "Shed", on)) << "no reading yet";
    EXPECT_FALSE(watch.readingAccepted(at(t0), t0, 5, "Shed", on));
    EXPECT_FALSE(watch.tick(at(t0 + 60 * minute), true, "Shed", off));
    EXPECT_FALSE(watch.tick(at(t0 + 60 * minute), false, "Shed", on)) << "the server is stopped";
    // Silence counts from the server's start again, not from before it.
    watch.listeningSince(at(t0 + 60 * minute));
    EXPECT_FALSE(watch.tick(at(t0 + 80 * minute), true, "Shed", on));
    EXPECT_TRUE(watch.tick(at(t0 + 90 * minute), true, "Shed", on));
}

TEST_F(NoReadingWatchTest, NeverWaitsLessThanTheTransmittersIntervalAndAMinute) {
    on.minutes = 5;
    EXPECT_FALSE(watch.readingAccepted(at(t0), t0, 10, "Shed", on));
    EXPECT_EQ(watch.effectiveMinutes(on), 11);
    EXPECT_FALSE(watch.tick(at(t0 + 10 * minute), true, "Shed", on));
    EXPECT_EQ(watch.tick(at(t0 + 11 * minute), true, "Shed", on),
              "Shed No reading for 11 minutes (last at 07:09)");
    // A reading without an interval keeps the one it gave before.
    EXPECT_FALSE(watch.readingAccepted(at(t0), t0, std::nullopt, "Shed", on));
    EXPECT_EQ(watch.effectiveMinutes(on), 11);
}

// Summer time begins and ends on the local wall clock while the steady clock
// runs on: the silence is what passed on the steady clock, and the mail
// quotes the wall-clock time of the last reading.
TEST_F(NoReadingWatchTest, TheWallClocksJumpsNeitherRaiseNorDelayTheAlert) {
    on.minutes = 5;
    constexpr std::int64_t hour = 60 * minute;
    // Spring: 01:59 is followed a minute later by 03:00.
    const std::int64_t beforeSpring = 1806199140;  // 01:59 on the local clock
    watch.listeningSince(at(0));
    EXPECT_FALSE(watch.readingAccepted(at(0), beforeSpring, 1, "Shed", on));
    EXPECT_FALSE(watch.tick(at(minute), true, "Shed", on)) << "03:00, one minute later";
    EXPECT_FALSE(watch.readingAccepted(at(minute), beforeSpring + minute + hour, 1, "Shed", on));
    EXPECT_FALSE(watch.tick(at(5 * minute), true, "Shed", on));
    EXPECT_EQ(watch.tick(at(6 * minute), true, "Shed", on),
              "Shed No reading for 5 minutes (last at 03:00)");

    // Autumn: 02:59 is followed a minute later by 02:00; five minutes after
    // the last reading are five minutes, not sixty-five.
    NoReadingWatch autumn;
    const std::int64_t beforeAutumn = 1824951540;  // 02:59 summer time
    autumn.listeningSince(at(0));
    EXPECT_FALSE(autumn.readingAccepted(at(0), beforeAutumn, 1, "Shed", on));
    EXPECT_FALSE(autumn.tick(at(5 * minute - 1), true, "Shed", on));
    EXPECT_EQ(autumn.tick(at(5 * minute), true, "Shed", on),
              "Shed No reading for 5 minutes (last at 02:59)");
}

}  // namespace
}  // namespace corvalis::test
