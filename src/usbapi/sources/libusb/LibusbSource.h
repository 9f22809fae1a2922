#pragma once

#include "BoardSource.h"

#include <memory>

namespace brenvo {

// Boards on this machine's USB buses, through libusb-1.0.
std::unique_ptr<BoardSource> makeLibusbSource();

}  // namespace brenvo
