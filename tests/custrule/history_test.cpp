// The per-rule history ring: its 16-bit counts (exact to 4,095, then within
// 0.025%) and its steps on the clock (ended steps, gaps, a full hour, a
// clock that goes back).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "history_ring.h"

namespace {

using qarn_engine::HistoryRing;
using Steps = std::vector<unsigned long long>;

TEST(HistoryRing, CountsAreExactTo4095AndCloseAbove) {
    for (unsigned long long exact : {0ull, 1ull, 4095ull, 4096ull, 8191ull})
        EXPECT_EQ(HistoryRing::Decode(HistoryRing::Encode(exact)), exact);
    for (unsigned long long count :
         {8192ull, 8193ull, 12345ull, 65535ull, 1000000ull, 987654321ull / 10}) {
        const double back = static_cast<double>(HistoryRing::Decode(HistoryRing::Encode(count)));
        EXPECT_LE(std::fabs(back - static_cast<double>(count)) / static_cast<double>(count),
                  1.0 / 4096)
            << count;
    }
    // Rounding up to the next power of two, and past the largest form.
    EXPECT_EQ(HistoryRing::Decode(HistoryRing::Encode(16383)), 16384u);
    const unsigned long long most = HistoryRing::Decode(0xFFFF);
    EXPECT_GT(most, 100000000u);
    EXPECT_EQ(HistoryRing::Decode(HistoryRing::Encode(most * 4)), most);
}

TEST(HistoryRing, StepsFollowTheClockOldestFirst) {
    HistoryRing ring;
    EXPECT_TRUE(ring.Steps(0).empty());
    ring.Add(1000, {1, 0, 0, 0});
    ring.Add(1009, {2, 1, 0, 0});
    EXPECT_EQ(ring.Steps(0), (Steps{3}));
    EXPECT_EQ(ring.Steps(1), (Steps{1}));
    ring.Add(1010, {4, 0, 0, 7});
    ring.Add(1041, {5, 0, 0, 0});  // two steps without a reading
    EXPECT_EQ(ring.Steps(0), (Steps{3, 4, 0, 0, 5}));
    EXPECT_EQ(ring.Steps(3), (Steps{0, 7, 0, 0, 0}));
    ring.Add(1030, {1, 0, 0, 0});  // the clock went back: the step under way
    EXPECT_EQ(ring.Steps(0), (Steps{3, 4, 0, 0, 6}));

    // An hour and more later: a full ring, the oldest steps gone.
    for (long long t = 1050; t < 1050 + 4000; t += 10) ring.Add(t, {1, 0, 0, 0});
    const Steps hour = ring.Steps(0);
    ASSERT_EQ(hour.size(), HistoryRing::kSteps);
    for (unsigned long long n : hour) EXPECT_EQ(n, 1u);
    ring.Add(1050 + 4000 + 7200, {9, 0, 0, 0});  // two hours of silence
    const Steps after = ring.Steps(0);
    ASSERT_EQ(after.size(), HistoryRing::kSteps);
    EXPECT_EQ(after.back(), 9u);
    for (size_t i = 0; i + 1 < after.size(); ++i) EXPECT_EQ(after[i], 0u) << i;
}

TEST(HistoryRing, ARuleKeepsUnder4KiB) {
    EXPECT_LE(sizeof(HistoryRing), 4096u);
}

}  // namespace
