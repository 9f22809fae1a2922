#pragma once

#include "BoardSource.h"
#include "ConfigurationEndpoints.h"

#include "LibusbLibrary.h"

#include <libusb.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace brenvo {

// A libusb context shared by the source and every connection it opened, so
// that whichever goes last ends it.
using LibusbContext = std::shared_ptr<libusb_context>;

// One board opened through libusb: one device handle with interface 0 claimed,
// shared by both pipes. Transfers are synchronous, so none is in flight once
// the last pipe has let go of the connection; destruction releases the
// interface and closes the handle.
class LibusbConnection final : public BoardConnection {
public:
    // Opens `device` and claims interface 0 (detaching a kernel driver where one
    // is bound). On failure returns null and stores the libusb error code.
    static std::unique_ptr<LibusbConnection> open(LibusbContext context, libusb_device* device,
                                                  int& libusbError);
    ~LibusbConnection() override;

    LibusbConnection(const LibusbConnection&) = delete;
    LibusbConnection& operator=(const LibusbConnection&) = delete;

    bool alive() const override { return alive_; }
    bool hasEndpoint(std::uint8_t endpoint) const override;
    std::uint32_t write(std::uint8_t endpoint, const std::uint8_t* data, std::uint32_t length,
                        std::uint32_t& sent, std::uint32_t timeoutMs) override;
    // From libusb's cache of them: no request goes to the board.
    std::optional<board::DescriptorSet> descriptors(const SetupTime& time) override;

private:
    std::uint32_t maxPacket(std::uint8_t endpoint) const override;
    std::uint32_t transferIn(std::uint8_t endpoint, std::uint8_t* buffer, std::uint32_t length,
                             std::uint32_t& actual, std::uint32_t timeoutMs) override;

    struct HandleCloser {
        void operator()(libusb_device_handle* handle) const { libusb().libusb_close(handle); }
    };
    using Handle = std::unique_ptr<libusb_device_handle, HandleCloser>;

    LibusbConnection(LibusbContext context, Handle handle, Endpoints endpoints);

    // After an I/O error: whether the board is being unplugged.
    bool unplugged() const;
    // One transfer of the endpoint's own type; returns a last-error value and
    // the bytes moved, which may be nonzero even when the transfer timed out.
    std::uint32_t transfer(std::uint8_t address, std::uint8_t* data, std::uint32_t length,
                           std::uint32_t& moved, std::uint32_t timeoutMs);

    LibusbContext context_;  // declared first: outlives the handle
    Handle handle_;
    Endpoints endpoints_;  // interface 0, by address
    std::atomic<bool> alive_{true};
};

}  // namespace brenvo
