#pragma once

#include "BoardSource.h"

#include <cstdint>
#include <memory>
#include <string>

namespace brenvo {

// The boards a USB/IP server exports.
std::unique_ptr<BoardSource> makeUsbipSource(const std::string& host, std::uint16_t port);

}  // namespace brenvo
