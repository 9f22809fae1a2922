#pragma once

// brenvo-cli's led and add: the operands, checked before any board is looked
// for, and the command's outcome on one board.

#include "Options.h"
#include "Report.h"

#include "BoardCommands.h"
#include "BoardProtocol.h"
#include "UsbApi.h"

#include <cstdint>

namespace brenvo::cli {

struct BoardOperation {
    bool led = false;
    board::LedState state = board::LedState::Off;   // led
    std::uint8_t a = 0, b = 0;                      // add
};

// The operation the options' command and operands name; throws CliError
// (invalid_operand) for operands that name none.
BoardOperation operationFrom(const Options& options);

// The operation on one board, under the command current on this thread.
BoardOutcome runOn(UsbApi& usb, const BoardListing& board, const BoardOperation& operation,
                   CommandTimeouts timeouts);

}  // namespace brenvo::cli
