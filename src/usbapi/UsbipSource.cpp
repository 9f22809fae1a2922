#include "UsbipSource.h"

#include "BoardProtocol.h"
#include "LastError.h"
#include "LibraryLog.h"
#include "UsbipClient.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

namespace brenvo {

namespace {

using usbip::ImportedDevice;
using usbip::TransferResult;

void report(const std::string& line)
{
    log::message(line);
}

using board::kEndpointIn;
using board::kEndpointOut;
constexpr std::uint32_t kMaxPacket = board::kMaxPacket;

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

// One imported board. Its connection carries all of the board's pipes.
class UsbipConnection final : public BoardConnection {
public:
    UsbipConnection(std::string source, std::unique_ptr<ImportedDevice> device)
        : source_(std::move(source)), device_(std::move(device))
    {
    }

    bool alive() const override { return device_->alive(); }

    // The import reply does not describe endpoints; the board's two pipes are known.
    bool hasEndpoint(std::uint8_t endpoint) const override
    {
        return endpoint == kEndpointOut || endpoint == kEndpointIn;
    }

    std::uint32_t write(std::uint8_t endpoint, const std::uint8_t* data, std::uint32_t length,
                        std::uint32_t& sent, std::uint32_t timeoutMs) override
    {
        return finish(device_->transferOut(endpoint & 0x0f, data, length, sent,
                                           std::chrono::milliseconds(timeoutMs)));
    }

    // Reads through whole max packets, as the libusb source does: a board that
    // sends a longer packet than was asked for must not turn into an overflow
    // error on the server's side. What the caller did not ask for is dropped.
    std::uint32_t read(std::uint8_t endpoint, std::uint8_t* data, std::uint32_t length,
                       std::uint32_t& received, std::uint32_t timeoutMs) override
    {
        if (length == 0) {
            received = 0;
            return ERROR_SUCCESS;
        }
        const std::uint64_t packets = (std::uint64_t{length} + kMaxPacket - 1) / kMaxPacket;
        const auto asked = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(packets * kMaxPacket, usbip::kMaxTransferLength));
        if (asked < length)
            return ERROR_INVALID_PARAMETER;
        std::array<std::uint8_t, kMaxPacket> packet;
        std::vector<std::uint8_t> large;
        std::uint8_t* buffer = packet.data();
        if (asked > packet.size()) {
            large.resize(asked);
            buffer = large.data();
        }
        std::uint32_t actual = 0;
        const auto error = finish(device_->transferIn(endpoint & 0x0f, buffer, asked, actual,
                                                      std::chrono::milliseconds(timeoutMs)));
        if (error != ERROR_SUCCESS)
            return error;
        received = std::min(actual, length);
        std::memcpy(data, buffer, received);
        return ERROR_SUCCESS;
    }

private:
    std::uint32_t finish(TransferResult result)
    {
        if (result == TransferResult::Disconnected && !reportedDrop_.exchange(true)) {
            report(source_ + ": board " + device_->device().busId +
                   ": connection lost: " + device_->failure());
        }
        return lastErrorFor(result);
    }

    std::string source_;
    std::unique_ptr<ImportedDevice> device_;
    std::atomic<bool> reportedDrop_{false};
};

class UsbipSource final : public BoardSource {
public:
    UsbipSource(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port)
    {
        const bool v6 = host_.find(':') != std::string::npos;
        name_ = "usbip://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
    }

    std::string name() const override { return name_; }

    std::vector<BoardInfo> enumerate() override
    {
        const auto list = usbip::listDevices(host_, port_);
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
            error = failure == ImportedDevice::ImportError::Refused ? ERROR_ACCESS_DENIED
                                                                    : ERROR_DEVICE_NOT_CONNECTED;
            return nullptr;
        }
        return std::make_unique<UsbipConnection>(name_, std::move(device));
    }

    // Each open is its own import on its own connection. The serial number is
    // not read: the device list does not carry it, and importing a device only
    // to ask would reset a real one behind the kernel's usbip-host.
    bool opensConcurrently() const override { return true; }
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
