/*
 * Reaches boards on a USB/IP server through the BoardSource and BoardConnection interfaces.
 * UsbipSource lists what the server exports and opens a board by importing it, then reading its
 * configuration descriptor to learn its endpoints; a UsbipConnection is handed out only once both
 * steps have worked. From then on the connection owns the imported device, transfers go through
 * it, and lastErrorFor() turns their results into last-error values. A failed listing, a failed
 * open and a lost connection are written to the log.
 */
#include "UsbipSource.h"

#include "BoardDescriptors.h"
#include "ConfigurationEndpoints.h"
#include "LastError.h"
#include "LibraryLog.h"
#include "UsbipClient.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace brenvo {

namespace {

using usbip::ImportedDevice;
using usbip::TransferResult;

void report(const std::string& line)
{
    log::message(line);
}

// How long each set-up request after the import may take.
constexpr std::chrono::milliseconds kSetupReplyTimeout{2000};

std::uint32_t lastErrorFor(TransferResult result)
{
    switch (result) {
    case TransferResult::Ok:
        return ERROR_SUCCESS;
    case TransferResult::TimedOut:
        return ERROR_SEM_TIMEOUT;
    case TransferResult::Disconnected:
        return ERROR_DEVICE_NOT_CONNECTED;
    case TransferResult::TooLong:
        return ERROR_INVALID_PARAMETER;
    case TransferResult::Failed:
        break;
    }
    return ERROR_GEN_FAILURE;
}

// Reads the whole configuration descriptor: its header first, for the length
// of the whole.
TransferResult readConfiguration(ImportedDevice& device, board::Descriptor& configuration)
{
    // The value field carries the descriptor type in its high byte and index 0, the first
    // configuration, in its low byte. control() gets the packet and a bare pointer, so the buffer
    // must already hold setup.length bytes before either request.
    usbip::SetupPacket setup{board::kRequestTypeDeviceToHost, board::kRequestGetDescriptor,
                             board::kDescriptorConfiguration << 8, 0,
                             board::kConfigurationDescriptorSize};
    configuration.assign(setup.length, 0);
    std::uint32_t actual = 0;
    auto result = device.control(setup, configuration.data(), actual, kSetupReplyTimeout);
    if (result != TransferResult::Ok)
        return result;
    // The length sits in bytes 2 and 3, so a reply of fewer than 4 bytes cannot tell how much to
    // ask for.
    if (actual < 4)
        return TransferResult::Failed;
    // Little-endian: bytes 0x20 0x01 give 0x20 | 0x01 << 8 = 0x0120, so 288 bytes are requested
    // next.
    setup.length = static_cast<std::uint16_t>(configuration[2] | configuration[3] << 8);
    configuration.assign(setup.length, 0);
    result = device.control(setup, configuration.data(), actual, kSetupReplyTimeout);
    // A reply may be shorter than the length asked for; the zero fill behind it is cut off so that
    // it is not parsed as descriptors. The minimum keeps resize() from growing the buffer.
    configuration.resize(std::min<std::size_t>(actual, configuration.size()));
    return result;
}

// What a freshly imported board needs before its pipes are used: its endpoints,
// learnt from its configuration descriptor. Returns ERROR_SUCCESS or the
// last-error value that the open fails with, and why in `why`.
std::uint32_t prepareImported(ImportedDevice& device, Endpoints& endpoints, std::string& why)
{
    board::Descriptor configuration;
    // This takes two control requests, each with its own kSetupReplyTimeout, so a slow board can
    // hold an open for about 4 seconds after the import.
    if (const auto result = readConfiguration(device, configuration); result != TransferResult::Ok) {
        why = "cannot read its configuration descriptor";
        return lastErrorFor(result);
    }
    endpoints = interfaceEndpoints(configuration, board::kInterfaceNumber);
    // Without endpoints no pipe could be used, so the open ends here with the same error as for a
    // board that is not there.
    if (endpoints.empty()) {
        why = "its configuration has no interface " + std::to_string(board::kInterfaceNumber);
        return ERROR_DEVICE_NOT_CONNECTED;
    }
    return ERROR_SUCCESS;
}

// One imported board. Its connection carries all of the board's pipes.
class UsbipConnection final : public BoardConnection {
public:
    UsbipConnection(std::string source, std::unique_ptr<ImportedDevice> device, Endpoints endpoints)
        : source_(std::move(source)), device_(std::move(device)), endpoints_(std::move(endpoints))
    {
    }

    bool alive() const override { return device_->alive(); }

    bool hasEndpoint(std::uint8_t endpoint) const override
    {
        return isDataEndpoint(endpoints_, endpoint);
    }

    std::uint32_t write(std::uint8_t endpoint, const std::uint8_t* data, std::uint32_t length,
                        std::uint32_t& sent, std::uint32_t timeoutMs) override
    {
        // The low four bits are the endpoint number: 0x81 becomes 1. The direction bit is dropped
        // because the choice of transferOut() or transferIn() already says it.
        return finish(device_->transferOut(endpoint & 0x0f, data, length, sent,
                                           std::chrono::milliseconds(timeoutMs)));
    }

private:
    std::uint32_t maxPacket(std::uint8_t endpoint) const override
    {
        // Looked up by the endpoint as passed in, without the mask the transfers apply; 0 means
        // the endpoint is unknown.
        const auto it = endpoints_.find(endpoint);
        return it == endpoints_.end() ? 0 : it->second.maxPacket;
    }

    std::uint32_t transferIn(std::uint8_t endpoint, std::uint8_t* buffer, std::uint32_t length,
                             std::uint32_t& actual, std::uint32_t timeoutMs) override
    {
        return finish(device_->transferIn(endpoint & 0x0f, buffer, length, actual,
                                          std::chrono::milliseconds(timeoutMs)));
    }

    std::uint32_t finish(TransferResult result)
    {
        // The exchange lets just the first transfer that meets the drop log it, even when a read
        // and a write fail together on two threads. Other results leave the flag alone, since &&
        // stops before the exchange.
        if (result == TransferResult::Disconnected && !reportedDrop_.exchange(true)) {
            report(source_ + ": board " + device_->device().busId +
                   ": connection lost: " + device_->failure());
        }
        return lastErrorFor(result);
    }

    std::string source_;
    std::unique_ptr<ImportedDevice> device_;
    Endpoints endpoints_;
    std::atomic<bool> reportedDrop_{false};
};

// The host, port and name stay as the constructor sets them. opensConcurrently() relies on this:
// several opens may run here at once without a lock, so any state added that changes later would
// need its own.
class UsbipSource final : public BoardSource {
public:
    UsbipSource(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port)
    {
        // A colon can only come from an IPv6 address, which is bracketed in the name so that its
        // colons stay apart from the one before the port. host_ itself keeps no brackets, as the
        // client calls take it.
        const bool v6 = host_.find(':') != std::string::npos;
        name_ = "usbip://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
    }

    std::string name() const override { return name_; }

    std::vector<BoardInfo> enumerate() override
    {
        const auto list = usbip::listDevices(host_, port_);
        // A failed listing returns the same empty list as a server with no boards; only the log
        // line tells them apart.
        if (!list.ok) {
            report(name_ + ": cannot list the boards: " + list.error);
            return {};
        }
        std::vector<BoardInfo> boards;
        for (const auto& device : list.devices)
            boards.push_back(BoardInfo{device.busId, device.vendorId, device.productId,
                                       name_ + "/" + device.busId, {}});
        return boards;
    }

    std::unique_ptr<BoardConnection> open(const BoardInfo& board, std::uint32_t& error) override
    {
        auto failure = ImportedDevice::ImportError::None;
        std::string message;
        auto device = ImportedDevice::import(host_, port_, board.key, failure, message);
        if (!device) {
            report(name_ + ": cannot open board " + board.key + ": " + message);
            // Only an import the server refused counts as access denied; any other import failure
            // reads as a board that is not connected.
            error = failure == ImportedDevice::ImportError::Refused ? ERROR_ACCESS_DENIED
                                                                    : ERROR_DEVICE_NOT_CONNECTED;
            return nullptr;
        }
        Endpoints endpoints;
        std::string why;
        error = prepareImported(*device, endpoints, why);
        // Returning here destroys `device`, so a board that was imported but could not be prepared
        // is not kept.
        if (error != ERROR_SUCCESS) {
            report(name_ + ": cannot open board " + board.key + ": " + why);
            return nullptr;
        }
        return std::make_unique<UsbipConnection>(name_, std::move(device), std::move(endpoints));
    }

    // Each open is its own import on its own connection. The serial number is
    // not read: the device list does not carry it, and importing a device only
    // to ask would reset a real one behind the kernel's usbip-host.
    bool opensConcurrently() const override { return true; }
    // Listing asks the server over the network, so enumerate() can block for as long as that
    // takes.
    bool enumerationWaits() const override { return true; }

private:
    std::string host_;
    std::uint16_t port_;
    std::string name_;
};

}  // namespace

std::unique_ptr<BoardSource> makeUsbipSource(const std::string& host, std::uint16_t port)
{
    return std::make_unique<UsbipSource>(host, port);
}

}  // namespace brenvo
