/*
 * Compares ticks with gettimeofday readings taken just before and just after, and checks that a 30
 * ms sleep lasts at least 30 ms by the steady clock.
 */
#include "unix_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/time.h>

namespace {

TEST(aTime, TicksAreWallClockMilliseconds) {
    timeval before{};
    gettimeofday(&before, nullptr);
    const uint64_t ticks = aTime_GetMSTicks();
    timeval after{};
    gettimeofday(&after, nullptr);
    EXPECT_GE(ticks, static_cast<uint64_t>(before.tv_sec) * 1000 + before.tv_usec / 1000);
    EXPECT_LE(ticks, static_cast<uint64_t>(after.tv_sec) * 1000 + after.tv_usec / 1000);
}

TEST(aTime, SleepLastsAtLeastTheRequest) {
    // A zero request must return without sleeping; it is not timed.
    aTime_MSSleep(0);
    const auto start = std::chrono::steady_clock::now();
    aTime_MSSleep(30);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

}  // namespace
