#pragma once

// What a program saw of its boards, as usbmon would have shown it: one submit
// and one completion record per transfer, with the time each happened, and
// for each board first the GET_DESCRIPTOR exchanges that tell Wireshark what
// the board is. Thread-safe.

#include "BoardDescriptors.h"
#include "CaptureFile.h"
#include "UsbmonRecord.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

namespace brenvo::capture {

// One transfer as the capture names it.
struct Urb {
    std::uint64_t id = 0;        // from 1; 0 for none yet (see transferred())
    std::uint16_t bus = 0;
    std::uint8_t device = 0;
    std::uint8_t endpoint = 0;   // with 0x80 for IN
    TransferType transfer = TransferType::Bulk;
};

class Recorder {
public:
    // The bus the library's boards appear on in its captures.
    static constexpr std::uint16_t kLibraryBus = 1;

    // A recorder writing to a new file at `path` (see CaptureFile::create);
    // null with the reason in `error` when the file cannot be written.
    static std::shared_ptr<Recorder> create(const std::string& path, std::string& error,
                                            CaptureFile::Report report = {},
                                            CaptureFile::Waiting waiting = {});
    explicit Recorder(std::unique_ptr<CaptureFile> file);

    // A transfer with an id of its own.
    Urb urb(std::uint16_t bus, std::uint8_t device, std::uint8_t endpoint,
            TransferType transfer = TransferType::Bulk);

    using Clock = std::chrono::system_clock;

    // `length` is the URB's: what an OUT transfer sends (captured from `data`),
    // or what an IN transfer asks for (`data` null).
    void submitted(const Urb& urb, std::uint32_t length, const std::uint8_t* data,
                   const std::optional<std::array<std::uint8_t, 8>>& setup = std::nullopt,
                   Clock::time_point at = Clock::now());
    // `actual` is what moved; an IN transfer's data is captured from `data`.
    void completed(const Urb& urb, std::int32_t status, std::uint32_t actual, const std::uint8_t* data,
                   Clock::time_point at = Clock::now());

    // A transfer that has ended: a submit as submitted() writes it, at
    // `submittedAt`, and its completion.
    struct Transfer {
        Urb urb;
        Clock::time_point submittedAt;
        std::uint32_t length = 0;
        const std::uint8_t* outData = nullptr;
        std::int32_t status = 0;
        std::uint32_t actual = 0;
        const std::uint8_t* inData = nullptr;
        Clock::time_point completedAt;
    };
    // Transfers that have ended, all their records at once and in this
    // order. Cheaper than a call per record, for a caller that waited for
    // the transfers anyway. A transfer whose urb has no id (0) is given the
    // next here, in this order: it costs less than urb(), which a caller
    // that names the transfer only once it ended does not need.
    void transferred(std::initializer_list<Transfer> transfers);
    void transferred(const Urb& urb, Clock::time_point submittedAt, std::uint32_t length,
                     const std::uint8_t* outData, std::int32_t status, std::uint32_t actual,
                     const std::uint8_t* inData, Clock::time_point completedAt = Clock::now());

    // The device's GET_DESCRIPTOR exchanges for its device and configuration
    // descriptors, as a host makes them when the device appears.
    void described(std::uint16_t bus, std::uint8_t device, const board::DescriptorSet& descriptors);

    // Records dropped so far because the file did not keep up.
    std::uint64_t dropped() const { return file_->dropped(); }

private:
    // A time as a record carries it.
    struct Stamp {
        std::int64_t seconds;
        std::int32_t microseconds;
    };
    static Stamp stamp(Clock::time_point at);
    // One whole record at `out`, its headers and `captured` bytes of data
    // from `data`; returns its end.
    static std::uint8_t* record(std::uint8_t* out, const Urb& urb, std::uint8_t type, std::int32_t status,
                                std::uint32_t length, const std::uint8_t* data, std::uint32_t captured,
                                const std::optional<std::array<std::uint8_t, 8>>& setup, Stamp at);
    static std::uint32_t capturable(std::uint32_t length);
    // How much of a transfer's data its submit and its completion capture.
    static std::uint32_t submitCaptured(const Urb& urb, std::uint32_t length, const std::uint8_t* data);
    static std::uint32_t completeCaptured(const Urb& urb, std::uint32_t actual, const std::uint8_t* data);

    // Ids are the file's numbers, so a transfer numbered as its records are
    // appended is numbered under the lock that appending takes anyway.
    std::unique_ptr<CaptureFile> file_;
};

}  // namespace brenvo::capture
