#pragma once

// A point on the steady clock by which something must be done. A command
// makes one at its start and hands it down, so every step of its set-up waits
// only for what is left of it.

#include <algorithm>
#include <chrono>

namespace brenvo {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline deadlineAfter(std::chrono::milliseconds wait)
{
    return Clock::now() + wait;
}

// What is left of `deadline` at `now`, rounded up to whole milliseconds (so
// a wait on it does not wake just short of it), never negative.
inline std::chrono::milliseconds timeLeft(Deadline deadline, Clock::time_point now = Clock::now())
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    return std::max(left, std::chrono::milliseconds(0));
}

// timeLeft as a poll() time-out, at most `longest`: a caller whose deadline
// is further off polls again.
inline int pollWait(Deadline deadline, std::chrono::milliseconds longest)
{
    return static_cast<int>(std::min(timeLeft(deadline), longest).count());
}

// How long since `start`, in whole milliseconds, for messages.
inline std::chrono::milliseconds elapsedSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

}  // namespace brenvo
