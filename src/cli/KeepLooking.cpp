#include "KeepLooking.h"

#include <algorithm>
#include <thread>

namespace brenvo::cli {

LookClock systemLookClock()
{
    return LookClock{[] { return Clock::now(); },
                     [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
}

bool keepLooking(std::chrono::milliseconds total, const std::function<bool()>& look, const LookClock& clock)
{
    const auto until = clock.now() + total;
    auto pause = kFirstPause;
    for (;;) {
        if (look())
            return true;
        const auto left = timeLeft(until, clock.now());
        if (left == std::chrono::milliseconds(0))
            return false;
        clock.sleep(std::min(pause, left));
        pause = std::min(pause * 2, kLongestPause);
    }
}

}  // namespace brenvo::cli
