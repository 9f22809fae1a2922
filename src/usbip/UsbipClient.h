#pragma once

// The client side of USB/IP: the device list, and an imported device on which
// transfers are submitted.

#include "UsbipCodec.h"
#include "UsbipSocket.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brenvo::usbip {

// How a set-up exchange (look-up, connection, device list, import, and the
// control requests that prepare an imported device) failed: why, at which
// step, and how long that step waited.
struct SetupError {
    // NoDevice: the server does not export that bus id (any more); Busy: it
    // has it but another client holds it, or (the kernel's usbip-host) it is
    // still resetting the device after the last client let it go; Refused: it
    // will not hand it over for another reason; Broken: the reply made no
    // sense or the connection broke; TimedOut: no answer by the deadline;
    // Untrusted: the server's certificate was not accepted; TlsFailed: the
    // TLS handshake failed otherwise (the server refused ours, or spoke none).
    enum class Kind { None, Unreachable, NoDevice, Busy, Refused, Broken, TimedOut, Untrusted, TlsFailed };
    enum class Step { None, LookUp, Connect, Handshake, DeviceList, Import, Control };
    Kind kind = Kind::None;
    Step step = Step::None;
    std::string message;                   // for a person
    std::chrono::milliseconds waited{0};   // how long the failed step waited
};

// What set-up may take when a caller gives no deadline of its own.
inline constexpr std::chrono::milliseconds kDefaultSetupTime{2000};

struct DeviceList {
    bool ok = false;
    std::vector<Device> devices;
    std::string error;     // when not ok, for a person
    SetupError failure;    // when not ok
};

// Everything, the look-up of the host included, by `deadline`.
DeviceList listDevices(ServerAddress& server, Deadline deadline);
DeviceList listDevices(const std::string& host, std::uint16_t port,
                       std::chrono::milliseconds within = kDefaultSetupTime);

enum class TransferResult {
    Ok,
    TimedOut,       // no return in time; the request was unlinked
    Disconnected,   // the connection is gone (closed, broken or malformed traffic)
    Failed,         // the device answered with an error status (a stall, ...)
    TooLong,        // more than a USB/IP peer accepts in one transfer; nothing was sent
};

// A control request written right behind the import request, before its reply,
// so that its answer comes a round trip sooner. `devid` is the one the device
// list gave the board (bus number << 16 | device number): the kernel's
// usbip-host drops a connection whose request names another.
struct EarlyControl {
    SetupPacket setup;
    std::uint32_t devid = 0;
};

// The devid a device's URBs carry.
inline std::uint32_t devidOf(const Device& device)
{
    return (device.busNum << 16) | (device.devNum & 0xffff);
}

// An OUT transfer and the IN transfer that reads its answer, written together
// (ImportedDevice::exchange). The IN's result means something only when the
// OUT's is Ok.
struct ExchangeResult {
    TransferResult out = TransferResult::Disconnected;
    TransferResult in = TransferResult::Disconnected;
};

// One device imported on its own connection. Calls are serialised; each
// waits for its own returns, matched by sequence number.
class ImportedDevice {
public:
    using ImportError = SetupError::Kind;

    // Connects and imports `busId`, all by `deadline`; with `early`, that
    // request goes along with the import (earlyAnswer() collects its answer).
    // A server may answer it before the import reply (usbipd hands the socket
    // to the kernel before it replies): either order is taken.
    static std::unique_ptr<ImportedDevice> import(ServerAddress& server, const std::string& busId,
                                                  Deadline deadline, SetupError& error,
                                                  const EarlyControl* early = nullptr);
    // The same for tools and tests that need only the kind and the words.
    static std::unique_ptr<ImportedDevice> import(const std::string& host, std::uint16_t port,
                                                  const std::string& busId, ImportError& error,
                                                  std::string& message,
                                                  std::chrono::milliseconds within = kDefaultSetupTime);

    const Device& device() const { return device_; }
    // False once the connection is known to be gone. Between transfers this
    // also notices a server that has closed the connection in the meantime.
    bool alive();

    // Bulk or interrupt transfers on endpoint `ep` (number without direction
    // bit). `actual` is the number of bytes the device took or sent.
    TransferResult transferOut(std::uint8_t ep, const std::uint8_t* data, std::uint32_t length,
                               std::uint32_t& actual, std::chrono::milliseconds timeout);
    TransferResult transferIn(std::uint8_t ep, std::uint8_t* data, std::uint32_t length,
                              std::uint32_t& actual, std::chrono::milliseconds timeout);

    // A control transfer on endpoint 0, answered by `deadline`, or within
    // its own time-out.
    TransferResult control(const SetupPacket& setup, std::uint8_t* data, std::uint32_t& actual,
                           Deadline deadline);
    TransferResult control(const SetupPacket& setup, std::uint8_t* data, std::uint32_t& actual,
                           std::chrono::milliseconds timeout)
    {
        return control(setup, data, actual, deadlineAfter(timeout));
    }

    // The answer to the EarlyControl sent with the import, into `data` (its
    // setup's length at most), by `deadline`. Called once, before any other
    // transfer.
    TransferResult earlyAnswer(std::uint8_t* data, std::uint32_t& actual, Deadline deadline);

    // transferOut, then transferIn, the two requests written at once so that
    // the answer takes one round trip instead of two. The IN's time-out runs
    // from the OUT's answer, as it would if it were sent then. An OUT that
    // fails fails the pair: the IN is unlinked and its answer, if any,
    // discarded.
    ExchangeResult exchange(std::uint8_t outEp, const std::uint8_t* data, std::uint32_t length,
                            std::uint32_t& sent, std::chrono::milliseconds outTimeout, std::uint8_t inEp,
                            std::uint8_t* buffer, std::uint32_t inLength, std::uint32_t& received,
                            std::chrono::milliseconds inTimeout);

    // Two control transfers written at once, both answered by `deadline`;
    // the second's result means something only when the first's is Ok (a
    // first that fails unlinks the second).
    ExchangeResult controlBoth(const SetupPacket& first, std::uint8_t* firstData, std::uint32_t& firstActual,
                               const SetupPacket& second, std::uint8_t* secondData, std::uint32_t& secondActual,
                               Deadline deadline);

    // Brings a device that the import reply shows unconfigured (configuration
    // value 0) to configuration `value` with SET_CONFIGURATION, as a host that
    // enumerates it would: the kernel's usbip-host exports a device as `usbip
    // bind` left it, and refuses transfers to its endpoints until then. A
    // configured device is not disturbed.
    TransferResult ensureConfigured(std::uint8_t value, Deadline deadline);

    // Why the connection went away, once it has.
    std::string failure() const;

private:
    ImportedDevice(std::unique_ptr<Stream> stream, Device device)
        : stream_(std::move(stream)), device_(std::move(device))
    {
    }

    // One request of several written together. It waits until `by`, or,
    // after the first, `afterPrevious` from the answer of the one before it
    // when that is given.
    struct Submission {
        CmdSubmit command;
        std::uint8_t* in = nullptr;   // where an IN's data goes
        Deadline by{};
        std::optional<std::chrono::milliseconds> afterPrevious;
        std::uint32_t actual = 0;
        TransferResult result = TransferResult::Disconnected;
    };
    // Writes `chain` at once and waits for its answers in order; answers that
    // come out of order are kept until their turn. A request that does not
    // end Ok ends the chain: the rest are unlinked, their results left
    // Disconnected.
    void submitChain(std::span<Submission> chain);
    TransferResult submit(CmdSubmit command, std::uint8_t* in, std::uint32_t& actual, Deadline deadline);
    // Waits for the answers of `chain`, whose requests are on their way,
    // beginning with `answered` already in hand.
    void awaitChain(std::span<Submission> chain, std::map<std::uint32_t, RetSubmit> answered);
    // A return taken off the pending list, or none for an unlink's answer.
    std::optional<RetSubmit> take(ServerUrb message);
    void unlink(std::uint32_t seqnum);
    TransferResult drop(std::string why);
    // Why the stream closed, for a drop.
    std::string closedWhy() const;

    mutable std::mutex mutex_;
    std::unique_ptr<Stream> stream_;   // null once dropped
    Device device_;
    Bytes received_;
    std::uint32_t nextSeqnum_ = 1;
    // The early control request's sequence number and its answer, if that
    // came before the import reply.
    std::optional<std::uint32_t> earlySeqnum_;
    std::optional<RetSubmit> earlyReturn_;
    // Submits sent and not yet answered, including unlinked ones whose fate is
    // still unknown: their returns must be framed correctly when they come.
    std::map<std::uint32_t, PendingSubmit> pending_;
    // Unlink requests sent: their seqnum -> the seqnum they unlink.
    std::map<std::uint32_t, std::uint32_t> unlinking_;
    std::atomic<bool> alive_{true};
    std::string failure_;
};

}  // namespace brenvo::usbip
