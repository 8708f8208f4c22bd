// Rising numbers kept as their steps, checked against a plain array.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "chart/detail/Rising.h"

namespace corvalis::test {
namespace {

// Reads the container back by its ends, in one full walk and by index, then by walks that start
// partway, comparing each number with the plain array.
template <typename T, typename Step>
void expectSame(const chart::Rising<T, Step>& kept, const std::vector<T>& plain) {
    ASSERT_EQ(kept.size(), plain.size());
    // An empty vector has no front or back to compare, and the `plain.size() - 1` below would wrap
    // round.
    if (plain.empty()) return;
    EXPECT_EQ(kept.front(), plain.front());
    EXPECT_EQ(kept.back(), plain.back());
    std::vector<T> seen;
    kept.each(0, kept.size(), [&](std::size_t index, T number) {
        EXPECT_EQ(index, seen.size());
        seen.push_back(number);
    });
    EXPECT_EQ(seen, plain);
    // Seven shares no factor with 64, so these lookups fall on shifting offsets within a stretch
    // of 64.
    for (std::size_t k = 0; k < plain.size(); k += 7) EXPECT_EQ(kept[k], plain[k]) << k;
    // From every place inside a block, and from the last.
    for (std::size_t from : {std::size_t{1}, std::size_t{63}, std::size_t{64}, plain.size() - 1}) {
        if (from >= plain.size()) continue;
        std::size_t next = from;
        kept.each(from, plain.size(), [&](std::size_t index, T number) {
            EXPECT_EQ(index, next++);
            EXPECT_EQ(number, plain[index]);
        });
    }
}

TEST(RisingTest, HoldsWhatAPlainArrayHolds) {
    // Steps that fit and steps kept aside, numbers below zero and at both
    // ends of the range, equal numbers in a row.
    using Signed = chart::Rising<std::int64_t, std::uint16_t>;
    using Unsigned = chart::Rising<std::size_t, std::uint8_t>;
    std::mt19937_64 random(29);
    const struct {
        const char* name;
        std::int64_t first;
        // An exclusive bound: 200 gives steps of 0 to 199, which fit both step types, while 70'000
        // gives some above 65'535, too wide for 16 bits.
        std::uint64_t mostStep;
    } cases[] = {
        {"small steps", 0, 200},
        {"steps kept aside now and then", -5'000'000, 70'000},
        {"from the least number", std::numeric_limits<std::int64_t>::min(), 1u << 20},
        {"all equal", 1'709'622'540, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Signed kept;
        Unsigned keptUnsigned;
        std::vector<std::int64_t> plain;
        std::vector<std::size_t> plainUnsigned;
        std::int64_t number = c.first;
        for (int k = 0; k < 5000; ++k) {
            kept.push_back(number);
            plain.push_back(number);
            // The number never falls below the first, so this distance starts at 0 and cannot
            // wrap, even from the least number.
            const auto unsignedNumber = static_cast<std::size_t>(number - c.first);
            keptUnsigned.push_back(unsignedNumber);
            plainUnsigned.push_back(unsignedNumber);
            // A bound of 0 needs its own branch, since a remainder by zero is undefined.
            number += static_cast<std::int64_t>(c.mostStep == 0 ? 0 : random() % c.mostStep);
        }
        // Up to the most: a step across all of the range.
        kept.push_back(std::numeric_limits<std::int64_t>::max());
        plain.push_back(std::numeric_limits<std::int64_t>::max());
        expectSame(kept, plain);
        expectSame(keptUnsigned, plainUnsigned);

        // With equal numbers the first index counts: in "all equal" the stamp itself gives 0 and
        // one more gives 5000, where the maximum stands.
        for (std::int64_t wanted :
             {plain.front(), plain[1000], plain[1000] + 1, plain[4999], plain.back()}) {
            const auto index = static_cast<std::size_t>(
                std::lower_bound(plain.begin(), plain.end(), wanted) - plain.begin());
            EXPECT_EQ(kept.lowerBound(wanted), index) << wanted;
        }
        EXPECT_EQ(keptUnsigned.lowerBound(plainUnsigned.back() + 1), plainUnsigned.size());

        // 4096 is a multiple of 64 and 4097 one past it, so the cuts fall on both sides of a
        // boundary.
        for (std::size_t size : {std::size_t{4097}, std::size_t{4096}, std::size_t{100}}) {
            kept.resize(size);
            plain.resize(size);
            expectSame(kept, plain);
        }
        // Appending after a cut must step from the new last number, here by zero.
        kept.pop_back();
        plain.pop_back();
        kept.push_back(plain.back());
        plain.push_back(plain.back());
        expectSame(kept, plain);

        // 130 is two stretches of 64 and two more, so the new front lies inside a stretch.
        keptUnsigned.dropFront(130);
        plainUnsigned.erase(plainUnsigned.begin(), plainUnsigned.begin() + 130);
        expectSame(keptUnsigned, plainUnsigned);
        // Taking off the front's own value brings it to 0, the furthest unsigned numbers can be
        // lowered.
        const std::size_t less = plainUnsigned.front();
        keptUnsigned.lower(less);
        for (std::size_t& n : plainUnsigned) n -= less;
        expectSame(keptUnsigned, plainUnsigned);
    }
}

}  // namespace
}  // namespace corvalis::test
