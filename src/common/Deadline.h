#pragma once

// A point on the steady clock by which something must be done. A command
// makes one at its start and hands it down, so every step of its set-up waits
// only for what is left of it.

#include <chrono>

namespace brenvo {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline deadlineAfter(std::chrono::milliseconds wait)
{
    return Clock::now() + wait;
}

// What is left of `deadline`, never negative.
inline std::chrono::milliseconds timeLeft(Deadline deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// How long since `start`, in whole milliseconds, for messages.
inline std::chrono::milliseconds elapsedSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

}  // namespace brenvo
