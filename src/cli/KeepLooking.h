#pragma once

// Looking again for a board that is not there yet (--wait): short pauses at
// first, since a board usually comes back within usbipd's reset of about a
// third of a second, then longer ones, so a long wait asks servers less often.

#include "Deadline.h"

#include <chrono>
#include <functional>

namespace brenvo::cli {

inline constexpr std::chrono::milliseconds kFirstPause{25};
inline constexpr std::chrono::milliseconds kLongestPause{250};

// The clock that looks are timed by; tests hand in their own.
struct LookClock {
    std::function<Clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};
LookClock systemLookClock();

// Calls look() until it returns true or `total` has passed since the first
// call, pausing between looks from kFirstPause, doubling up to kLongestPause;
// the last pause is cut short, so that the last look comes when `total` is
// up. Returns what the last look returned.
bool keepLooking(std::chrono::milliseconds total, const std::function<bool()>& look,
                 const LookClock& clock = systemLookClock());

}  // namespace brenvo::cli
