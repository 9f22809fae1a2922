#pragma once

#include <cstdint>

namespace brenvo {

// The last-error value (LastError.h) that stands for a libusb error code.
std::uint32_t lastErrorFromLibusb(int libusbError);

}  // namespace brenvo
