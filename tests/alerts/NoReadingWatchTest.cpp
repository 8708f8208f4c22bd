#include "alerts/NoReadingWatch.h"

#include <gtest/gtest.h>

namespace corvalis::test {
namespace {

constexpr std::int64_t t0 = 1709622540;  // 07:09:00 on the local clock
constexpr std::int64_t minute = 60;

class NoReadingWatchTest : public ::testing::Test {
protected:
    NoReadingWatch watch;
    NoReadingWatch::Settings on{true, 30, true};
};

TEST_F(NoReadingWatchTest, MailsOnceAfterTheSetTimeAndOnceWhenReadingsResume) {
    watch.listeningSince(t0 - 10 * minute);
    EXPECT_FALSE(watch.readingAccepted(t0, "5", "Shed", on));
    EXPECT_FALSE(watch.tick(t0 + 29 * minute + 59, true, "Shed", on));
    auto mail = watch.tick(t0 + 30 * minute, true, "Shed", on);
    ASSERT_TRUE(mail);
    EXPECT_EQ(*mail, "Shed No reading for 30 minutes (last at 07:09)");
    watch.lockOut();
    EXPECT_FALSE(watch.tick(t0 + 90 * minute, true, "Shed", on)) << "locked out";

    EXPECT_EQ(watch.readingAccepted(t0 + 95 * minute, "5", "Shed", on), "Shed Readings resumed");
    EXPECT_FALSE(watch.lockedOut());
    on.mailOnResume = false;
    ASSERT_TRUE(watch.tick(t0 + 125 * minute, true, "Shed", on));
    watch.lockOut();
    EXPECT_FALSE(watch.readingAccepted(t0 + 130 * minute, "5", "Shed", on));
}

TEST_F(NoReadingWatchTest, StaysQuietWhenOffStoppedOrNeverHeard) {
    NoReadingWatch::Settings off{false, 30, true};
    EXPECT_FALSE(watch.tick(t0 + 1000 * minute, true, "Shed", on)) << "no reading yet";
    EXPECT_FALSE(watch.readingAccepted(t0, "5", "Shed", on));
    EXPECT_FALSE(watch.tick(t0 + 60 * minute, true, "Shed", off));
    EXPECT_FALSE(watch.tick(t0 + 60 * minute, false, "Shed", on)) << "the server is stopped";
    // Silence counts from the server's start again, not from before it.
    watch.listeningSince(t0 + 60 * minute);
    EXPECT_FALSE(watch.tick(t0 + 80 * minute, true, "Shed", on));
    EXPECT_TRUE(watch.tick(t0 + 90 * minute, true, "Shed", on));
}

TEST_F(NoReadingWatchTest, NeverWaitsLessThanTheTransmittersIntervalAndAMinute) {
    on.minutes = 5;
    EXPECT_FALSE(watch.readingAccepted(t0, "10", "Shed", on));
    EXPECT_EQ(watch.effectiveMinutes(on), 11);
    EXPECT_FALSE(watch.tick(t0 + 10 * minute, true, "Shed", on));
    EXPECT_EQ(watch.tick(t0 + 11 * minute, true, "Shed", on),
              "Shed No reading for 11 minutes (last at 07:09)");
    // A reading without an interval keeps the one it gave before.
    EXPECT_FALSE(watch.readingAccepted(t0, "", "Shed", on));
    EXPECT_EQ(watch.effectiveMinutes(on), 11);
}

}  // namespace
}  // namespace corvalis::test
