#pragma once

// A device's descriptors as it sent them, from libusb's cache (on Linux, read
// from sysfs): no request goes to the device.

#include "BoardDescriptors.h"

#include "LibusbLibrary.h"

#include <libusb.h>

#include <memory>
#include <optional>

namespace brenvo {

// Frees a configuration descriptor libusb handed out.
struct ConfigFreer {
    void operator()(libusb_config_descriptor* config) const { libusb().libusb_free_config_descriptor(config); }
};

// The device descriptor and the active configuration, whole; none where
// libusb cannot give them.
std::optional<board::DescriptorSet> cachedDescriptors(libusb_device* device);

}  // namespace brenvo
