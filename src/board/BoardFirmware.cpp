/*
 * Turns packets into LED states and queued replies under one mutex, then tells the listener about
 * each packet. receive() fills the queue and wakes a waiting takeReply(), which empties it from
 * the front. Both refresh the atomic count that hasReply() reads.
 */
#include "BoardFirmware.h"

namespace brenvo::board {

std::string eventLine(std::string_view board, const FirmwareEvent& event)
{
    const auto onOff = [](bool on) { return on ? "on" : "off"; };
    const auto prefix = "board " + std::string(board) + ": ";
    switch (event.kind) {
    case FirmwareEvent::Kind::LedChanged:
        return prefix + "red LED " + onOff(event.leds.red) + ", green LED " + onOff(event.leds.green);
    case FirmwareEvent::Kind::Added:
        return prefix + std::to_string(event.a) + " + " + std::to_string(event.b) + " = " +
               std::to_string(event.sum);
    case FirmwareEvent::Kind::Ignored:
        break;
    }
    return {};
}

void BoardFirmware::receive(const std::uint8_t* data, std::size_t length)
{
    FirmwareEvent event{FirmwareEvent::Kind::Ignored, {}, 0, 0, 0};
    Listener listener;
    {
        std::lock_guard lock(mutex_);
        // The length is checked before any byte is read, so a short packet stays Ignored. [0, 200,
        // 100] answers 300 mod 256 = 44.
        if (data != nullptr && length >= kAdditionPacketSize && data[0] == kCommandAdd) {
            const auto sum = additionAnswer(data[1], data[2]);
            // Making room first caps the queue at 16: a 17th reply pushes out the oldest.
            if (replies_.size() >= kMaxQueuedReplies)
                replies_.pop_front();
            replies_.push_back({sum});
            repliesWaiting_.store(replies_.size(), std::memory_order_release);
            event = {FirmwareEvent::Kind::Added, leds_, data[1], data[2], sum};
        } else if (data != nullptr && length >= kLedPacketSize && data[0] == kCommandLed && data[1] <= kLastLedState) {
            const auto state = static_cast<LedState>(data[1]);
            leds_.red = state == LedState::Red;
            leds_.green = state == LedState::Green;
            event = {FirmwareEvent::Kind::LedChanged, leds_, 0, 0, 0};
        }
        // Copied under the lock and called after it, so a listener may call leds() or
        // setListener() without deadlock; one just replaced may still get this event.
        listener = listener_;
    }
    if (event.kind == FirmwareEvent::Kind::Added)
        replyArrived_.notify_all();
    if (listener)
        listener(event);
}

std::optional<std::vector<std::uint8_t>> BoardFirmware::takeReply(std::chrono::milliseconds wait)
{
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so a queued reply is taken even with a wait of
    // zero.
    if (!replyArrived_.wait_for(lock, wait, [this] { return !replies_.empty(); }))
        return std::nullopt;
    auto reply = std::move(replies_.front());
    replies_.pop_front();
    repliesWaiting_.store(replies_.size(), std::memory_order_release);
    return reply;
}

bool BoardFirmware::hasReply() const
{
    return repliesWaiting_.load(std::memory_order_acquire) != 0;
}

Leds BoardFirmware::leds() const
{
    std::lock_guard lock(mutex_);
    return leds_;
}

void BoardFirmware::setListener(Listener listener)
{
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

}  // namespace brenvo::board
