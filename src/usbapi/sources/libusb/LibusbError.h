#pragma once

#include "Failure.h"

#include <libusb.h>

#include <cstdint>

namespace brenvo {

// The last-error value (LastError.h) that stands for a libusb error code.
std::uint32_t lastErrorFromLibusb(int libusbError);
// And the reason it gives.
FailureReason reasonFromLibusb(int libusbError);

// After an I/O error on `handle`: whether the board is being unplugged. A
// board pulled out mid-transfer often ends it with a transaction error
// (-EPROTO) before the kernel has seen the port go, so this waits a moment
// for the hub to report it.
bool unpluggedAfterError(libusb_device_handle* handle);

}  // namespace brenvo
