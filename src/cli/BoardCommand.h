#pragma once

// The board's two commands as the window makes them (pipes opened on the
// instance, one packet, the answer read, pipes closed), returning what failed
// instead of writing to a log.

#include "BoardProtocol.h"
#include "UsbApi.h"

#include <cstdint>
#include <string>

namespace brenvo::cli {

struct CommandResult {
    std::uint32_t error = 0;  // a last-error value; 0 when the command worked
    const char* step = "";    // what was being done when it failed
    std::string cause;        // in words, when the error value alone does not say it
    std::uint8_t sum = 0;     // the addition's answer
};

CommandResult switchLed(UsbApi& usb, std::uint32_t instance, board::LedState state,
                        std::uint32_t timeoutMs);
CommandResult addNumbers(UsbApi& usb, std::uint32_t instance, std::uint8_t a, std::uint8_t b,
                         std::uint32_t timeoutMs);

}  // namespace brenvo::cli
