#pragma once

// What happens to the boards a UsbipServer exports, for a watcher such as
// brenvo-board's window. Called on the server's thread as it happens; the
// server answers no one while a call runs, so a call must only note the news
// and return.

#include "BoardFirmware.h"

#include <cstddef>
#include <string>

namespace brenvo::usbip {

class BoardObserver {
public:
    virtual ~BoardObserver() = default;

    // `board` is the board's zero-based index; `peer` the client's address
    // ("127.0.0.1:41234").
    virtual void imported(std::size_t board, const std::string& peer) = 0;
    virtual void released(std::size_t board) = 0;
    // A packet the board's firmware handled (ignored ones included).
    virtual void firmwareActed(std::size_t board, const board::FirmwareEvent& event) = 0;
};

}  // namespace brenvo::usbip
