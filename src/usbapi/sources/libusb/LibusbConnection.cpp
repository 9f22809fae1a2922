#include "LibusbConnection.h"

#include "BoardDescriptors.h"
#include "LastError.h"
#include "LibusbDescriptors.h"
#include "LibusbError.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

namespace brenvo {

namespace {

constexpr int kInterface = board::kInterfaceNumber;

}  // namespace

std::optional<board::DescriptorSet> LibusbConnection::descriptors(const SetupTime&)
{
    return cachedDescriptors(libusb().libusb_get_device(handle_.get()));
}

std::unique_ptr<LibusbConnection> LibusbConnection::open(LibusbContext context, libusb_device* device,
                                                         int& libusbError)
{
    // The endpoints come from the cached descriptors, before anything is
    // claimed, so a board without interface 0 is refused without touching it.
    libusb_config_descriptor* rawConfig = nullptr;
    if (const int r = libusb().libusb_get_active_config_descriptor(device, &rawConfig); r != LIBUSB_SUCCESS) {
        libusbError = r;
        return nullptr;
    }
    const std::unique_ptr<libusb_config_descriptor, ConfigFreer> config(rawConfig);
    Endpoints endpoints;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        if (interface.num_altsetting < 1 || interface.altsetting[0].bInterfaceNumber != kInterface)
            continue;
        const libusb_interface_descriptor& setting = interface.altsetting[0];
        for (int e = 0; e < setting.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& ep = setting.endpoint[e];
            endpoints[ep.bEndpointAddress] =
                EndpointInfo{static_cast<std::uint8_t>(ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK),
                         static_cast<std::uint16_t>(ep.wMaxPacketSize & 0x07ff)};
        }
    }
    if (endpoints.empty()) {
        libusbError = LIBUSB_ERROR_NOT_FOUND;
        return nullptr;
    }

    libusb_device_handle* rawHandle = nullptr;
    if (const int r = libusb().libusb_open(device, &rawHandle); r != LIBUSB_SUCCESS) {
        libusbError = r;
        return nullptr;
    }
    Handle handle(rawHandle);
    // Not supported on every platform; there the claim below says whether the
    // interface is free.
    libusb().libusb_set_auto_detach_kernel_driver(handle.get(), 1);
    int r = libusb().libusb_claim_interface(handle.get(), kInterface);
    if (r == LIBUSB_ERROR_OTHER || r == LIBUSB_ERROR_NOT_SUPPORTED) {
        // A device node that cannot say which driver it has (an emulated or
        // replayed one) fails the detach; a plain claim still tells whether
        // the interface is free.
        libusb().libusb_set_auto_detach_kernel_driver(handle.get(), 0);
        r = libusb().libusb_claim_interface(handle.get(), kInterface);
    }
    if (r != LIBUSB_SUCCESS) {
        libusbError = r;
        return nullptr;
    }
    libusbError = LIBUSB_SUCCESS;
    return std::unique_ptr<LibusbConnection>(
        new LibusbConnection(std::move(context), std::move(handle), std::move(endpoints)));
}

LibusbConnection::LibusbConnection(LibusbContext context, Handle handle,
                                   Endpoints endpoints)
    : context_(std::move(context)), handle_(std::move(handle)), endpoints_(std::move(endpoints))
{
}

LibusbConnection::~LibusbConnection()
{
    // A board that is gone refuses the release; closing the handle still frees it.
    libusb().libusb_release_interface(handle_.get(), kInterface);
}

bool LibusbConnection::hasEndpoint(std::uint8_t endpoint) const
{
    return isDataEndpoint(endpoints_, endpoint);
}

bool LibusbConnection::unplugged() const
{
    return unpluggedAfterError(handle_.get());
}

std::uint32_t LibusbConnection::transfer(std::uint8_t address, std::uint8_t* data,
                                         std::uint32_t length, std::uint32_t& moved,
                                         std::uint32_t timeoutMs)
{
    moved = 0;
    const auto it = endpoints_.find(address);
    if (it == endpoints_.end() || length > static_cast<std::uint32_t>(INT_MAX))
        return ERROR_INVALID_PARAMETER;
    // libusb reads a time-out of 0 as "wait for ever"; the caller asked for no wait.
    const unsigned int timeout = std::max<std::uint32_t>(timeoutMs, 1);
    int transferred = 0;
    const int r = it->second.transferType == LIBUSB_TRANSFER_TYPE_INTERRUPT
                      ? libusb().libusb_interrupt_transfer(handle_.get(), address, data, static_cast<int>(length),
                                                  &transferred, timeout)
                      : libusb().libusb_bulk_transfer(handle_.get(), address, data, static_cast<int>(length),
                                             &transferred, timeout);
    moved = static_cast<std::uint32_t>(std::max(transferred, 0));
    if (r == LIBUSB_ERROR_NO_DEVICE || (r == LIBUSB_ERROR_IO && unplugged())) {
        alive_ = false;
        return ERROR_DEVICE_NOT_CONNECTED;
    }
    // Bytes that did move before the time-out are reported, not lost.
    if (r == LIBUSB_ERROR_TIMEOUT && moved > 0)
        return ERROR_SUCCESS;
    return lastErrorFromLibusb(r);
}

std::uint32_t LibusbConnection::write(std::uint8_t endpoint, const std::uint8_t* data,
                                      std::uint32_t length, std::uint32_t& sent,
                                      std::uint32_t timeoutMs)
{
    // libusb takes a mutable buffer for both directions; it only reads an OUT one.
    return transfer(endpoint, const_cast<std::uint8_t*>(data), length, sent, timeoutMs);
}

std::uint32_t LibusbConnection::maxPacket(std::uint8_t endpoint) const
{
    return maxPacketOf(endpoints_, endpoint);
}

std::uint32_t LibusbConnection::transferIn(std::uint8_t endpoint, std::uint8_t* buffer,
                                           std::uint32_t length, std::uint32_t& actual,
                                           std::uint32_t timeoutMs)
{
    return transfer(endpoint, buffer, length, actual, timeoutMs);
}

}  // namespace brenvo
