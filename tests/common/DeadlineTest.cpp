#include "Deadline.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using brenvo::Clock;

// What is left is rounded up: a poll for it must not wake just before the
// deadline and spin on a zero time-out.
TEST(Deadline, TimeLeftRoundsUpAndStopsAtZero)
{
    struct Case {
        Clock::duration ahead;
        std::chrono::milliseconds left;
    };
    const Case cases[] = {
        {1us, 1ms}, {999us, 1ms}, {1000us, 1ms}, {1001us, 2ms}, {250ms, 250ms},
        {0us, 0ms}, {-1us, 0ms},  {-5s, 0ms},
    };
    const auto now = Clock::now();
    for (const auto& c : cases)
        EXPECT_EQ(brenvo::timeLeft(now + c.ahead, now), c.left)
            << std::chrono::duration_cast<std::chrono::microseconds>(c.ahead).count() << " us ahead";
}

TEST(Deadline, PollWaitIsCappedAndNeverNegative)
{
    EXPECT_EQ(brenvo::pollWait(brenvo::deadlineAfter(1h), 60'000ms), 60'000);
    EXPECT_EQ(brenvo::pollWait(Clock::now() - 1s, 60'000ms), 0);
    const int soon = brenvo::pollWait(brenvo::deadlineAfter(5s), 60'000ms);
    EXPECT_GT(soon, 4'000);
    EXPECT_LE(soon, 5'000);
}

}  // namespace
