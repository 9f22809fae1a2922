#pragma once

#include "Failure.h"

#include <cstdint>

namespace brenvo {

// The last-error value (LastError.h) that stands for a libusb error code.
std::uint32_t lastErrorFromLibusb(int libusbError);
// And the reason it gives.
FailureReason reasonFromLibusb(int libusbError);

}  // namespace brenvo
