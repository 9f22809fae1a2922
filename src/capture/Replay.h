#pragma once

// A capture played back as the boards it shows: each device's descriptors as
// the capture's GET_DESCRIPTOR answers gave them, and its data transfers in the
// order they completed, so that a client sending what the capture holds gets
// what the board answered, and the first thing it does otherwise is told.

#include "BoardDescriptors.h"
#include "UsbmonRecord.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brenvo::capture {

// One data transfer of a capture.
struct Step {
    std::uint8_t endpoint = 0;   // with 0x80 for IN
    Bytes data;                  // what was sent (OUT) or answered (IN)
    std::int32_t status = 0;     // 0, or how the transfer ended without data
    std::size_t frame = 0;       // Wireshark's frame number of the record with the data
};

struct CapturedDevice {
    std::uint16_t bus = 0;
    std::uint8_t device = 0;
    // Empty where the capture holds no such answer.
    board::DescriptorSet descriptors;
    std::vector<Step> steps;
};

// The devices of a capture that did anything but be a hub (by their
// descriptors, or as a bus's root hub at address 1) or be enumerated (at
// address 0), in order of their first record.
std::vector<CapturedDevice> capturedDevices(const std::vector<UsbmonPacket>& packets);

// Reads and parses a capture file; null with the reason in `error`.
std::optional<std::vector<CapturedDevice>> readCapture(const std::string& path, std::string& error);

// Where a client is in one device's steps.
class Replayer {
public:
    explicit Replayer(std::vector<Step> steps);

    // The client sent this on an OUT endpoint.
    void received(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size);
    // The answer for a read the client has waiting on `endpoint`, when the
    // capture's next step is one; taken off the steps.
    std::optional<Bytes> answer(std::uint8_t endpoint);
    // The client gave up a read: a read the capture shows ending without an
    // answer is passed.
    void cancelled(std::uint8_t endpoint);

    // The first difference, in words: "at frame N" (or "after frame N", past
    // the end), what was expected, what came.
    const std::optional<std::string>& difference() const { return difference_; }
    // Whether every step was played.
    bool finished() const { return next_ == steps_.size(); }

private:
    void differ(const std::string& expected, const std::string& got);
    std::string expectedText() const;

    std::vector<Step> steps_;
    std::size_t next_ = 0;
    std::optional<std::string> difference_;
};

}  // namespace brenvo::capture
