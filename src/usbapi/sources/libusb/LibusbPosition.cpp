/*
 * Reads a device's bus, address and port path from libusb, and formats them as its usbfs node and
 * its sysfs name.
 */
#include "LibusbPosition.h"

#include "LibusbLibrary.h"

#include <cstdio>

namespace brenvo {

std::string Position::node() const
{
    // Two three-digit numbers make 20 characters, so 32 leaves room.
    char text[32];
    std::snprintf(text, sizeof text, "/dev/bus/usb/%03u/%03u", bus, address);
    return text;
}

std::string Position::name() const
{
    std::string text = std::to_string(bus) + "-";
    if (ports.empty())
        return text + "0";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i > 0)
            text += '.';
        text += std::to_string(ports[i]);
    }
    return text;
}

Position positionOf(libusb_device* device)
{
    Position position;
    position.bus = libusb().libusb_get_bus_number(device);
    position.address = libusb().libusb_get_device_address(device);
    std::uint8_t ports[8];  // USB allows at most 7 tiers of hubs
    const int depth = libusb().libusb_get_port_numbers(device, ports, sizeof ports);
    // An error is negative and a root hub gives 0; both leave the path empty, which name() writes
    // as "0".
    if (depth > 0)
        position.ports.assign(ports, ports + depth);
    return position;
}

}  // namespace brenvo
