#pragma once

#include "BoardDescriptors.h"
#include "Deadline.h"
#include "Failure.h"
#include "LastError.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brenvo {

// One board as a source sees it. `key` identifies it within its source and is
// stable while the board stays attached (bus/port path, USB/IP bus id, ...).
struct BoardInfo {
    std::string key;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    // Where a person finds the board, as listings show it: the bus-port path
    // for USB, "usbip://HOST:PORT/BUSID" for USB/IP, "virtual:N". Empty: the key.
    std::string where = {};
    // The device node the operating system guards access with, where there is one.
    std::string node = {};
};

// The time a source may take to set something up: the command's deadline, and
// the command's whole budget, for what a failure says.
struct SetupTime {
    Deadline deadline;
    std::chrono::milliseconds budget;
};

// An open connection to one board, shared by all pipes opened on it and
// released when the last of them closes. Calls return ERROR_SUCCESS (0) or one
// of the last-error values of LastError.h; they never block much longer than
// their time-out.
class BoardConnection {
public:
    virtual ~BoardConnection() = default;

    // False once the link to the board is known to be gone (unplugged, dropped
    // connection); such a connection is not handed to new pipes.
    virtual bool alive() const { return true; }

    // Whether the board has this endpoint (address with direction bit: 0x01, 0x81).
    virtual bool hasEndpoint(std::uint8_t endpoint) const = 0;

    virtual std::uint32_t write(std::uint8_t endpoint, const std::uint8_t* data,
                                std::uint32_t length, std::uint32_t& sent,
                                std::uint32_t timeoutMs) = 0;

    // The read every source gives: asking for nothing returns at once and
    // takes nothing off the board; otherwise one transfer in whole max packets,
    // so a board that sends more than was asked for does not turn into an
    // overflow, and only what was asked for is copied out.
    std::uint32_t read(std::uint8_t endpoint, std::uint8_t* data, std::uint32_t length,
                       std::uint32_t& received, std::uint32_t timeoutMs);

    // A write and the read of its answer. By default the two calls in turn;
    // a source that can have both requests out at once overrides it, to save
    // the wait between them. On failure `readFailed` says which one failed.
    virtual std::uint32_t writeThenRead(std::uint8_t outEndpoint, const std::uint8_t* data, std::uint32_t length,
                                        std::uint32_t& sent, std::uint32_t writeTimeoutMs, std::uint8_t inEndpoint,
                                        std::uint8_t* buffer, std::uint32_t inLength, std::uint32_t& received,
                                        std::uint32_t readTimeoutMs, bool& readFailed);

    // The length of the IN transfer that read() makes for `length` bytes: whole
    // max packets; 0 when that does not fit in 32 bits.
    std::uint32_t inTransferLength(std::uint8_t endpoint, std::uint32_t length) const;

    // The board's own device and configuration descriptors, where the source
    // has them; none otherwise. Asked once, before the pipes are used.
    virtual std::optional<board::DescriptorSet> descriptors(const SetupTime&) { return std::nullopt; }

    // The board's serial number asked of the board itself, for sources whose
    // serials need a connection (BoardSource::serialNeedsConnection); none
    // where it has none or did not say by `time`'s deadline.
    virtual std::optional<std::string> serialNumber(const SetupTime&) { return std::nullopt; }

    // Whether a transfer on the endpoint would now end within the call, with
    // nothing to wait for (no wire, no board to answer): a capture then takes
    // the time once for both its records.
    virtual bool answersAtOnce(std::uint8_t /*endpoint*/) const { return false; }

protected:
    // What read() does around its one IN transfer, which `transfer(buffer,
    // length, actual)` makes; for a source's own ways of making it.
    template <typename Transfer>
    std::uint32_t readThrough(std::uint8_t endpoint, std::uint8_t* data, std::uint32_t length,
                              std::uint32_t& received, Transfer&& transfer);

    // The maximum packet size of an IN endpoint the board has.
    virtual std::uint32_t maxPacket(std::uint8_t endpoint) const = 0;

    // One IN transfer of `length` bytes (a whole number of max packets) into
    // `buffer`; `actual` is what the board sent, at most `length`.
    virtual std::uint32_t transferIn(std::uint8_t endpoint, std::uint8_t* buffer,
                                     std::uint32_t length, std::uint32_t& actual,
                                     std::uint32_t timeoutMs) = 0;
};

template <typename Transfer>
std::uint32_t BoardConnection::readThrough(std::uint8_t endpoint, std::uint8_t* data, std::uint32_t length,
                                           std::uint32_t& received, Transfer&& transfer)
{
    received = 0;
    if (!hasEndpoint(endpoint))
        return ERROR_INVALID_PARAMETER;
    // Asking for nothing must not take a reply off the board only to drop it.
    if (length == 0)
        return ERROR_SUCCESS;
    const auto asked = inTransferLength(endpoint, length);
    if (asked == 0)
        return ERROR_INVALID_PARAMETER;

    // A length of whole packets is read in place; otherwise through a buffer
    // that rounds it up, on the stack for the one-packet reads the board gets.
    std::array<std::uint8_t, 512> small;
    std::vector<std::uint8_t> large;
    std::uint8_t* buffer = data;
    if (asked != length) {
        if (asked <= small.size()) {
            buffer = small.data();
        } else {
            large.resize(asked);
            buffer = large.data();
        }
    }
    std::uint32_t actual = 0;
    const auto error = transfer(buffer, asked, actual);
    if (error != ERROR_SUCCESS)
        return error;
    received = std::min(actual, length);
    if (buffer != data)
        std::memcpy(data, buffer, received);
    return ERROR_SUCCESS;
}

// What a look at a source found: its boards, or why it could not be asked.
struct Enumeration {
    std::vector<BoardInfo> boards;
    std::optional<Failure> failure;
};

// A place boards are found: this machine's USB buses, an in-process virtual
// board, a USB/IP server.
class BoardSource {
public:
    virtual ~BoardSource() = default;

    // How the source is named in messages, e.g. "usb", "usbip://127.0.0.1:3240".
    virtual std::string name() const = 0;

    // The boards the source sees now, in a stable order, by `time`'s deadline;
    // a source that cannot be asked says why, and the library reports it.
    // Each call starts a new snapshot: what the source learns on the way (a
    // server's addresses, say) serves the opens that follow, until the next.
    virtual Enumeration enumerate(const SetupTime& time) = 0;

    // Connects to one board from the last enumerate(), by `time`'s deadline.
    // On failure returns null and says why in `failure` (the library fills in
    // the source and the board).
    virtual std::unique_ptr<BoardConnection> open(const BoardInfo& board, const SetupTime& time,
                                                  Failure& failure) = 0;

    // Whether enumerate() waits on a network, so that several such sources are
    // best asked at once.
    virtual bool enumerationWaits() const { return false; }

    // Whether open() keeps no state between calls, so that several boards of
    // the source may be connected at once, while other calls run.
    virtual bool opensConcurrently() const { return false; }

    // The board's serial number, where the source can read it without
    // disturbing the board; none otherwise. Called like open().
    virtual std::optional<std::string> serialNumber(const BoardInfo&) { return std::nullopt; }

    // Whether the serial number can only be read over a connection to the
    // board (a USB/IP import, which a real board behind usbip-host pays for
    // with a reset): then it is read so only where a choice needs it.
    virtual bool serialNeedsConnection() const { return false; }

    // Whether the source tells when its boards come and go (USB hotplug), so
    // that a watcher waits for it to instead of listing it again on a timer.
    // The first call starts the telling; called like enumerate().
    virtual bool reportsChanges() { return false; }

    // Waits up to `wait` for a board to come or go; true when one did since
    // the last call. Only called once reportsChanges() said yes, and unlike
    // the other calls it may run alongside them, so a long wait holds up no
    // open.
    virtual bool waitForChange(std::chrono::milliseconds /*wait*/) { return false; }
};

}  // namespace brenvo
