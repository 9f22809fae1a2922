/*
 * Turns libusb's parsed descriptor structs back into the flat bytes a USB device sends.
 * cachedDescriptors() fetches the device descriptor and the active configuration, and the two
 * builders append them field by field in wire order through put16() and putExtra(). All of it
 * needs a loaded libusb and a device, but no open handle.
 */
#include "LibusbDescriptors.h"

#include <memory>

namespace brenvo {

namespace {

// USB sends 16-bit fields low byte first, while libusb hands them over in host order: 0x0210 goes
// out as 10 02.
void put16(board::Descriptor& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void putExtra(board::Descriptor& out, const unsigned char* extra, int length)
{
    if (extra != nullptr && length > 0)
        out.insert(out.end(), extra, extra + length);
}

// The descriptors as the device sent them, rebuilt from libusb's parsed copy
// (which keeps the class-specific ones as each descriptor's "extra").
board::Descriptor deviceBytes(const libusb_device_descriptor& d)
{
    board::Descriptor out{d.bLength, d.bDescriptorType};
    put16(out, d.bcdUSB);
    out.insert(out.end(), {d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0});
    put16(out, d.idVendor);
    put16(out, d.idProduct);
    put16(out, d.bcdDevice);
    out.insert(out.end(), {d.iManufacturer, d.iProduct, d.iSerialNumber, d.bNumConfigurations});
    return out;
}

board::Descriptor configurationBytes(const libusb_config_descriptor& c)
{
    board::Descriptor out{c.bLength, c.bDescriptorType};
    // The device's own figure, not a count of the bytes appended below.
    put16(out, c.wTotalLength);
    out.insert(out.end(), {c.bNumInterfaces, c.bConfigurationValue, c.iConfiguration, c.bmAttributes, c.MaxPower});
    putExtra(out, c.extra, c.extra_length);
    // Depth first: each alternate setting is followed by its extras and its endpoints before the
    // next one starts, since a parser assigns an endpoint to the interface descriptor last seen
    // before it.
    for (int i = 0; i < c.bNumInterfaces; ++i) {
        for (int a = 0; a < c.interface[i].num_altsetting; ++a) {
            const auto& s = c.interface[i].altsetting[a];
            out.insert(out.end(), {s.bLength, s.bDescriptorType, s.bInterfaceNumber, s.bAlternateSetting,
                                   s.bNumEndpoints, s.bInterfaceClass, s.bInterfaceSubClass,
                                   s.bInterfaceProtocol, s.iInterface});
            putExtra(out, s.extra, s.extra_length);
            for (int e = 0; e < s.bNumEndpoints; ++e) {
                const auto& ep = s.endpoint[e];
                out.insert(out.end(), {ep.bLength, ep.bDescriptorType, ep.bEndpointAddress, ep.bmAttributes});
                put16(out, ep.wMaxPacketSize);
                out.push_back(ep.bInterval);
                // Audio endpoints are two bytes longer.
                if (ep.bLength >= 9)
                    out.insert(out.end(), {ep.bRefresh, ep.bSynchAddress});
                putExtra(out, ep.extra, ep.extra_length);
            }
        }
    }
    return out;
}

}  // namespace

std::optional<board::DescriptorSet> cachedDescriptors(libusb_device* device)
{
    libusb_device_descriptor deviceDescriptor{};
    libusb_config_descriptor* rawConfig = nullptr;
    // The configuration is asked for only once the device descriptor was read, so a failure of
    // either leaves nothing to free. An unconfigured device has no active configuration and gives
    // nullopt too.
    if (libusb().libusb_get_device_descriptor(device, &deviceDescriptor) != LIBUSB_SUCCESS ||
        libusb().libusb_get_active_config_descriptor(device, &rawConfig) != LIBUSB_SUCCESS)
        return std::nullopt;
    const std::unique_ptr<libusb_config_descriptor, ConfigFreer> config(rawConfig);
    return board::DescriptorSet{deviceBytes(deviceDescriptor), configurationBytes(*config)};
}

}  // namespace brenvo
