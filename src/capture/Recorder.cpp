#include "Recorder.h"

#include <algorithm>
#include <chrono>

namespace brenvo::capture {

std::shared_ptr<Recorder> Recorder::create(const std::string& path, std::string& error,
                                           CaptureFile::Report report)
{
    auto file = CaptureFile::create(path, error, std::move(report));
    if (!file)
        return nullptr;
    return std::make_shared<Recorder>(std::move(file));
}

Recorder::Recorder(std::unique_ptr<CaptureFile> file) : file_(std::move(file)) {}

Urb Recorder::urb(std::uint16_t bus, std::uint8_t device, std::uint8_t endpoint, TransferType transfer)
{
    return Urb{nextId_.fetch_add(1, std::memory_order_relaxed), bus, device, endpoint, transfer};
}

void Recorder::submitted(const Urb& urb, std::uint32_t length, const std::uint8_t* data,
                         const std::optional<std::array<std::uint8_t, 8>>& setup, Clock::time_point at)
{
    const bool out = (urb.endpoint & 0x80) == 0;
    record(urb, kSubmit, kStatusInProgress, length, data, out && data != nullptr ? length : 0, setup, at);
}

void Recorder::completed(const Urb& urb, std::int32_t status, std::uint32_t actual, const std::uint8_t* data,
                         Clock::time_point at)
{
    const bool in = (urb.endpoint & 0x80) != 0;
    record(urb, kComplete, status, actual, data, in && data != nullptr ? actual : 0, std::nullopt, at);
}

void Recorder::record(const Urb& urb, std::uint8_t type, std::int32_t status, std::uint32_t length,
                      const std::uint8_t* data, std::uint32_t captured,
                      const std::optional<std::array<std::uint8_t, 8>>& setup, Clock::time_point at)
{
    const auto now = at.time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    UsbmonPacket packet;
    packet.id = urb.id;
    packet.type = type;
    packet.transfer = urb.transfer;
    packet.endpoint = urb.endpoint;
    packet.device = urb.device;
    packet.bus = urb.bus;
    packet.setup = setup;
    packet.seconds = micros / 1000000;
    packet.microseconds = static_cast<std::int32_t>(micros % 1000000);
    packet.status = status;
    packet.length = length;
    captured = std::min(captured, kSnapLength - static_cast<std::uint32_t>(kUsbmonHeaderSize));
    // Each thread keeps its scratch buffer, so a record costs no allocation.
    thread_local Bytes scratch;
    scratch.clear();
    appendRecord(scratch, packet, data, captured);
    file_->append(scratch);
}

void Recorder::described(std::uint16_t bus, std::uint8_t device, const board::DescriptorSet& descriptors)
{
    const auto exchange = [&](std::uint8_t type, const board::Descriptor& descriptor) {
        const auto length = static_cast<std::uint16_t>(descriptor.size());
        const std::array<std::uint8_t, 8> setup{board::kRequestTypeDeviceToHost, board::kRequestGetDescriptor,
                                                0, type, 0, 0,
                                                static_cast<std::uint8_t>(length & 0xff),
                                                static_cast<std::uint8_t>(length >> 8)};
        const auto control = this->urb(bus, device, 0x80, TransferType::Control);
        submitted(control, length, nullptr, setup);
        completed(control, 0, length, descriptor.data());
    };
    exchange(board::kDescriptorDevice, descriptors.device);
    exchange(board::kDescriptorConfiguration, descriptors.configuration);
}

}  // namespace brenvo::capture
