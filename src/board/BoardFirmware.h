#pragma once

#include "BoardProtocol.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo::board {

struct Leds {
    bool red = false;
    bool green = false;
    bool operator==(const Leds&) const = default;
};

// What the firmware did with a packet, for whoever wants to watch the board act.
struct FirmwareEvent {
    enum class Kind { LedChanged, Added, Ignored } kind;
    Leds leds{};                  // LedChanged
    std::uint8_t a = 0, b = 0;    // Added: the operands as received
    std::uint8_t sum = 0;         // Added: the answer sent back
};

// The line a tool serving boards prints for an event, e.g. "board 1-1: red LED
// on, green LED off" or "board 1-1: 2 + 3 = 5"; empty for an ignored packet.
std::string eventLine(std::string_view board, const FirmwareEvent& event);

// The board's behaviour on endpoint 1, shared by the in-process virtual board,
// the umockdev-emulated board and brenvo-board. Thread-safe: a server thread may
// drive it while another thread watches the LEDs.
//
// Packets it understands:
//   [0, a, b]   addition: queues one reply byte, (a + b) mod 256
//   [1, state]  LED switch: 0 all off, 1 red on, 2 green on
// Anything else (empty, too short, unknown code or LED state) is ignored, as a
// real firmware would drop it: no reply is queued and the LEDs keep their state.
// Longer packets are accepted; bytes past the command's own are not looked at.
class BoardFirmware {
public:
    using Listener = std::function<void(const FirmwareEvent&)>;

    // Replies beyond this many unread ones are dropped, oldest first, so a host
    // that never reads cannot make the board grow without bound.
    static constexpr std::size_t kMaxQueuedReplies = 16;

    // Takes one packet written on endpoint 1 OUT.
    void receive(const std::uint8_t* data, std::size_t length);

    // Takes the oldest reply waiting for endpoint 1 IN, if any, waiting up to
    // `wait` for one to arrive.
    std::optional<std::vector<std::uint8_t>> takeReply(
        std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    bool hasReply() const;

    Leds leds() const;

    // Called, outside the firmware's lock, after each packet is handled.
    void setListener(Listener listener);

private:
    mutable std::mutex mutex_;
    std::condition_variable replyArrived_;
    Leds leds_;
    std::deque<std::vector<std::uint8_t>> replies_;
    // Its size, for hasReply() without the lock: a capture asks before every read.
    std::atomic<std::size_t> repliesWaiting_{0};
    Listener listener_;
};

}  // namespace brenvo::board
