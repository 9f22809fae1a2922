#include "Recorder.h"

#include <algorithm>
#include <chrono>

namespace brenvo::capture {

std::shared_ptr<Recorder> Recorder::create(const std::string& path, std::string& error,
                                           CaptureFile::Report report, CaptureFile::Waiting waiting)
{
    auto file = CaptureFile::create(path, error, std::move(report), std::move(waiting));
    if (!file)
        return nullptr;
    return std::make_shared<Recorder>(std::move(file));
}

Recorder::Recorder(std::unique_ptr<CaptureFile> file) : file_(std::move(file)) {}

Urb Recorder::urb(std::uint16_t bus, std::uint8_t device, std::uint8_t endpoint, TransferType transfer)
{
    return Urb{nextId_.fetch_add(1, std::memory_order_relaxed), bus, device, endpoint, transfer};
}

std::uint32_t Recorder::capturable(std::uint32_t length)
{
    return std::min(length, kSnapLength - static_cast<std::uint32_t>(kUsbmonHeaderSize));
}

void Recorder::encode(std::uint8_t* out, const Urb& urb, std::uint8_t type, std::int32_t status,
                      std::uint32_t length, std::uint32_t captured,
                      const std::optional<std::array<std::uint8_t, 8>>& setup, Clock::time_point at)
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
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
    encodeHeaders(out, packet, captured);
}

void Recorder::submitted(const Urb& urb, std::uint32_t length, const std::uint8_t* data,
                         const std::optional<std::array<std::uint8_t, 8>>& setup, Clock::time_point at)
{
    const bool out = (urb.endpoint & 0x80) == 0;
    const std::uint32_t captured = out && data != nullptr ? capturable(length) : 0;
    std::array<std::uint8_t, kRecordHeadersSize> headers;
    encode(headers.data(), urb, kSubmit, kStatusInProgress, length, captured, setup, at);
    file_->append({headers, {data, captured}});
}

void Recorder::completed(const Urb& urb, std::int32_t status, std::uint32_t actual, const std::uint8_t* data,
                         Clock::time_point at)
{
    const bool in = (urb.endpoint & 0x80) != 0;
    const std::uint32_t captured = in && data != nullptr ? capturable(actual) : 0;
    std::array<std::uint8_t, kRecordHeadersSize> headers;
    encode(headers.data(), urb, kComplete, status, actual, captured, std::nullopt, at);
    file_->append({headers, {data, captured}});
}

void Recorder::transferred(const Urb& urb, Clock::time_point submittedAt, std::uint32_t length,
                           const std::uint8_t* outData, std::int32_t status, std::uint32_t actual,
                           const std::uint8_t* inData, Clock::time_point completedAt)
{
    const bool in = (urb.endpoint & 0x80) != 0;
    const std::uint32_t submitData = !in && outData != nullptr ? capturable(length) : 0;
    const std::uint32_t completeData = in && inData != nullptr ? capturable(actual) : 0;
    std::array<std::uint8_t, kRecordHeadersSize> submit;
    std::array<std::uint8_t, kRecordHeadersSize> complete;
    encode(submit.data(), urb, kSubmit, kStatusInProgress, length, submitData, std::nullopt, submittedAt);
    encode(complete.data(), urb, kComplete, status, actual, completeData, std::nullopt, completedAt);
    file_->append({submit, {outData, submitData}, complete, {inData, completeData}});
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
