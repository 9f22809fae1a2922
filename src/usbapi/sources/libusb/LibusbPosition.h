#pragma once

// Where a USB device sits, and the names sysfs and usbfs give it there.

#include <libusb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brenvo {

// Its bus, then the hub ports from the root down. Sorting by it keeps
// instance numbers stable across runs while nothing is replugged.
struct Position {
    std::uint8_t bus = 0;
    std::vector<std::uint8_t> ports;
    std::uint8_t address = 0;

    auto operator<=>(const Position&) const = default;

    // The node usbfs guards access with: "/dev/bus/usb/001/004".
    std::string node() const;
    // As sysfs names it, and so USB/IP's bus ids: "1-1.4"; a root hub has no
    // port path ("1-0").
    std::string name() const;
};

Position positionOf(libusb_device* device);

}  // namespace brenvo
