#pragma once

// The library's capture (BRENVO_CAPTURE, brenvo-cli --capture): each board it
// connects appears once as a device with its descriptors, and each read and
// write on a pipe as one usbmon submit and completion.

#include "BoardSource.h"

#include "Recorder.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace brenvo {

class LibraryCapture {
public:
    explicit LibraryCapture(std::shared_ptr<capture::Recorder> recorder);

    // The device number of a board (by source and key); the first time, its
    // descriptors are recorded, the source's own where it has them.
    std::uint8_t deviceFor(const std::pair<std::size_t, std::string>& board, BoardConnection& connection,
                           const SetupTime& time);

    // BoardConnection's read and write, recorded.
    std::uint32_t read(BoardConnection& connection, std::uint8_t device, std::uint8_t endpoint,
                       std::uint8_t* data, std::uint32_t length, std::uint32_t& received,
                       std::uint32_t timeoutMs);
    std::uint32_t write(BoardConnection& connection, std::uint8_t device, std::uint8_t endpoint,
                        const std::uint8_t* data, std::uint32_t length, std::uint32_t& sent,
                        std::uint32_t timeoutMs);
    // BoardConnection's writeThenRead, recorded: both submitted at once.
    std::uint32_t writeThenRead(BoardConnection& connection, std::uint8_t device, std::uint8_t outEndpoint,
                                const std::uint8_t* data, std::uint32_t length, std::uint32_t& sent,
                                std::uint32_t writeTimeoutMs, std::uint8_t inEndpoint, std::uint8_t* buffer,
                                std::uint32_t inLength, std::uint32_t& received, std::uint32_t readTimeoutMs,
                                bool& readFailed);

private:
    // The transfer type of an endpoint of a device, as its descriptors say.
    capture::TransferType transferType(std::uint8_t device, std::uint8_t endpoint) const;

    std::shared_ptr<capture::Recorder> recorder_;
    // Bulk, unless a device's configuration says interrupt: by device number,
    // then endpoint number and direction. Set before the device's pipes are used.
    std::array<std::array<std::atomic<bool>, 32>, 128> interrupt_{};
    std::mutex mutex_;
    std::map<std::pair<std::size_t, std::string>, std::uint8_t> devices_;
    std::uint8_t lastDevice_ = 0;
};

}  // namespace brenvo
