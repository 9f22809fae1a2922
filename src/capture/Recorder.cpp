/*
 * Turns USB transfers into pairs of usbmon records, a submit and a completion, and appends them to
 * a CaptureFile. Each path first works out how many data bytes its records hold, asks the file for
 * exactly that much room, and has record() fill it in place from a callback that runs under the
 * buffer's lock. The size asked for and the bytes written must therefore agree exactly. Submits
 * and completions can be added one by one under an id from urb(), or both together through
 * transferred(), which can also number them.
 */
#include "Recorder.h"

#include <algorithm>
#include <chrono>
#include <cstring>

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
    return Urb{file_->number(1), bus, device, endpoint, transfer};
}

std::uint32_t Recorder::capturable(std::uint32_t length)
{
    // The snapshot length covers the usbmon header and the data together, so the data gets what
    // the header leaves. Only the captured bytes are cut; the record's length field keeps the full
    // count.
    return std::min(length, kSnapLength - static_cast<std::uint32_t>(kUsbmonHeaderSize));
}

// An OUT transfer's data is captured on its submit, an IN transfer's on its completion.
std::uint32_t Recorder::submitCaptured(const Urb& urb, std::uint32_t length, const std::uint8_t* data)
{
    // Bit 0x80 of the endpoint marks IN. Null data counts as nothing captured, whatever the
    // length, so record() has nothing to copy from a null pointer.
    return (urb.endpoint & 0x80) == 0 && data != nullptr ? capturable(length) : 0;
}

std::uint32_t Recorder::completeCaptured(const Urb& urb, std::uint32_t actual, const std::uint8_t* data)
{
    return (urb.endpoint & 0x80) != 0 && data != nullptr ? capturable(actual) : 0;
}

Recorder::Stamp Recorder::stamp(Clock::time_point at)
{
    // Cut to whole microseconds, then split: 1700000000.25 s after the epoch becomes 1700000000
    // and 250000.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
    return {micros / 1000000, static_cast<std::int32_t>(micros % 1000000)};
}

std::uint8_t* Recorder::record(std::uint8_t* out, const Urb& urb, std::uint8_t type, std::int32_t status,
                               std::uint32_t length, const std::uint8_t* data, std::uint32_t captured,
                               const std::optional<std::array<std::uint8_t, 8>>& setup, Stamp at)
{
    UsbmonHeader header;
    header.id = urb.id;
    header.type = type;
    header.transfer = urb.transfer;
    header.endpoint = urb.endpoint;
    header.device = urb.device;
    header.bus = urb.bus;
    header.setup = setup;
    header.seconds = at.seconds;
    header.microseconds = at.microseconds;
    header.status = status;
    header.length = length;
    encodeHeaders(out, header, captured);
    out += kRecordHeadersSize;
    // memcpy must not be given a null pointer even for zero bytes, and `data` may be null when
    // nothing is captured.
    if (captured > 0)
        std::memcpy(out, data, captured);
    return out + captured;
}

void Recorder::submitted(const Urb& urb, std::uint32_t length, const std::uint8_t* data,
                         const std::optional<std::array<std::uint8_t, 8>>& setup, Clock::time_point at)
{
    const auto captured = submitCaptured(urb, length, data);
    // The callback runs before append() returns, or not at all when the record is dropped, so it
    // may hold its captures by reference.
    file_->append(kRecordHeadersSize + captured, 1, [&](std::uint8_t* to) {
        record(to, urb, kSubmit, kStatusInProgress, length, data, captured, setup, stamp(at));
    });
}

void Recorder::completed(const Urb& urb, std::int32_t status, std::uint32_t actual, const std::uint8_t* data,
                         Clock::time_point at)
{
    const auto captured = completeCaptured(urb, actual, data);
    file_->append(kRecordHeadersSize + captured, 1, [&](std::uint8_t* to) {
        record(to, urb, kComplete, status, actual, data, captured, std::nullopt, stamp(at));
    });
}

void Recorder::transferred(const Urb& urb, Clock::time_point submittedAt, std::uint32_t length,
                           const std::uint8_t* outData, std::int32_t status, std::uint32_t actual,
                           const std::uint8_t* inData, Clock::time_point completedAt)
{
    transferred({Transfer{urb, submittedAt, length, outData, status, actual, inData, completedAt}});
}

void Recorder::transferred(std::initializer_list<Transfer> transfers)
{
    // Used both to add up the size and to write the records, so the two passes cannot disagree.
    const auto submitData = [](const Transfer& t) { return submitCaptured(t.urb, t.length, t.outData); };
    const auto completeData = [](const Transfer& t) { return completeCaptured(t.urb, t.actual, t.inData); };
    std::size_t size = 0;
    std::uint64_t unnumbered = 0;
    for (const auto& t : transfers) {
        // Two records per transfer: an OUT of 512 bytes and an IN that got 13, both with data
        // given, need four times the headers plus 525 bytes.
        size += 2 * kRecordHeadersSize + submitData(t) + completeData(t);
        unnumbered += t.urb.id == 0 ? 1 : 0;
    }
    // One append for the whole list, so its records are kept or dropped together and no other
    // thread's records come between them.
    file_->appendNumbered(size, 2 * transfers.size(), unnumbered, [&](std::uint8_t* to, std::uint64_t next) {
        // The transfers of one call mostly share their times: each converted once.
        Clock::time_point last = Clock::time_point::min();
        Stamp lastStamp{};
        const auto stampOf = [&](Clock::time_point at) {
            // Only the latest time is remembered: A, A, B takes two conversions, A, B, A three.
            if (at != last) {
                last = at;
                lastStamp = stamp(at);
            }
            return lastStamp;
        };
        for (const auto& t : transfers) {
            // A copy, since the list's elements are const. Both records must carry the same id, by
            // which a reader pairs them. With ids 0, 7, 0 and `next` at 20, the transfers become
            // 20, 7 and 21.
            Urb urb = t.urb;
            if (urb.id == 0)
                urb.id = next++;
            to = record(to, urb, kSubmit, kStatusInProgress, t.length, t.outData, submitData(t), std::nullopt,
                        stampOf(t.submittedAt));
            to = record(to, urb, kComplete, t.status, t.actual, t.inData, completeData(t), std::nullopt,
                        stampOf(t.completedAt));
        }
    });
}

void Recorder::described(std::uint16_t bus, std::uint8_t device, const board::DescriptorSet& descriptors)
{
    const auto exchange = [&](std::uint8_t type, const board::Descriptor& descriptor) {
        const auto length = static_cast<std::uint16_t>(descriptor.size());
        // A setup packet's 16-bit fields are little-endian: the type is the high byte of the
        // value, and the length goes low byte first, so 300 is written 0x2c, 0x01.
        const std::array<std::uint8_t, 8> setup{board::kRequestTypeDeviceToHost, board::kRequestGetDescriptor,
                                                0, type, 0, 0,
                                                static_cast<std::uint8_t>(length & 0xff),
                                                static_cast<std::uint8_t>(length >> 8)};
        // Endpoint 0 with the IN bit, so the descriptor's bytes are captured on the completion;
        // the submit carries the setup and no data.
        const auto control = this->urb(bus, device, 0x80, TransferType::Control);
        submitted(control, length, nullptr, setup);
        completed(control, 0, length, descriptor.data());
    };
    exchange(board::kDescriptorDevice, descriptors.device);
    exchange(board::kDescriptorConfiguration, descriptors.configuration);
}

}  // namespace brenvo::capture
