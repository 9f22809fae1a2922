#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brenvo {

struct UsbId {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    bool operator==(const UsbId&) const = default;
};

// Parses "vid_XXXX&pid_YYYY" (four hexadecimal digits each, either case, the
// prefixes in either case). Anything else is malformed and matches nothing.
std::optional<UsbId> parseDeviceSelector(const char* selector);

// Parses a pipe name "\MCHP_EPn" (n from 1 to 15) into its endpoint number.
std::optional<std::uint8_t> parsePipeName(const char* pipeName);

}  // namespace brenvo
