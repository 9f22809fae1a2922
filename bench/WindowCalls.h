#pragma once

#include "BoardProtocol.h"
#include "UsbApi.h"

#include <cstdint>

namespace brenvo::bench {

// The calls the window makes into the library for each of its commands, so the
// benchmarks cost what a user's click costs (less the drawing of the log).

inline constexpr const char* kSelector = board::kDeviceSelector;
inline constexpr const char* kPipeName = board::kPipeName;
inline constexpr std::uint32_t kTimeoutMs = 1000;

// "Get Summary": the count, then probe handles at indices 0..126 until as many
// opened as were counted. Returns how many opened.
std::uint32_t probeAttachedBoards(UsbApi& usb);

// Both pipes of instance 0, closed when this goes.
class BoardPipes {
public:
    explicit BoardPipes(UsbApi& usb);
    ~BoardPipes();
    BoardPipes(const BoardPipes&) = delete;
    BoardPipes& operator=(const BoardPipes&) = delete;

    bool opened() const { return out_ != INVALID_HANDLE_VALUE && in_ != INVALID_HANDLE_VALUE; }

    // Writes the addition packet and reads the one-byte answer; true only if
    // the answer is the right sum.
    bool add(std::uint8_t a, std::uint8_t b);

private:
    UsbApi& usb_;
    PipeHandle out_;
    PipeHandle in_;
};

// The window's "Suma" and LED commands: pipes opened, one packet, pipes closed.
bool additionCommand(UsbApi& usb, std::uint8_t a, std::uint8_t b);
bool ledCommand(UsbApi& usb, std::uint8_t state);

}  // namespace brenvo::bench
