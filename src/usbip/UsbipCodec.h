#pragma once

// The USB/IP wire format: encoders and decoders for every message either side
// sends. Header fields are big-endian; the setup packet is carried as the USB
// standard lays it out (little-endian). Decoders never read past the bytes they
// are given and reject any length or count beyond the limits below before
// anything is allocated.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace brenvo::usbip {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint16_t kProtocolVersion = 0x0111;
inline constexpr std::uint16_t kDefaultPort = 3240;

// Operation codes of the connection set-up phase.
inline constexpr std::uint16_t kOpReqDevlist = 0x8005;
inline constexpr std::uint16_t kOpRepDevlist = 0x0005;
inline constexpr std::uint16_t kOpReqImport = 0x8003;
inline constexpr std::uint16_t kOpRepImport = 0x0003;

// Operation status values.
inline constexpr std::uint32_t kStatusOk = 0;
inline constexpr std::uint32_t kStatusNotAvailable = 1;
inline constexpr std::uint32_t kStatusDeviceBusy = 2;
inline constexpr std::uint32_t kStatusDeviceError = 3;
inline constexpr std::uint32_t kStatusNoDevice = 4;

// URB phase commands.
inline constexpr std::uint32_t kCmdSubmit = 1;
inline constexpr std::uint32_t kCmdUnlink = 2;
inline constexpr std::uint32_t kRetSubmit = 3;
inline constexpr std::uint32_t kRetUnlink = 4;

inline constexpr std::uint32_t kDirOut = 0;
inline constexpr std::uint32_t kDirIn = 1;

// number_of_packets of a transfer that is not isochronous: the kernel's client
// sends 0 (its URB's count) and its server echoes what the client sent; the
// protocol document also allows 0xffffffff. Both are accepted on receipt;
// Wireshark's dissector reads only 0 as "no packets".
inline constexpr std::uint32_t kNoPackets = 0;
inline constexpr std::uint32_t kNotIsochronous = 0xffffffff;

// Status values of returns (negated Linux errno values).
inline constexpr std::int32_t kStatusStall = -32;       // -EPIPE
inline constexpr std::int32_t kStatusUnlinked = -104;   // -ECONNRESET
inline constexpr std::int32_t kStatusGone = -19;    // -ENODEV: the device is gone
inline constexpr std::int32_t kStatusShutdown = -108;     // -ESHUTDOWN: and so ended what was in flight

inline constexpr std::uint32_t kSpeedFull = 2;

inline constexpr std::size_t kOpHeaderSize = 8;
inline constexpr std::size_t kPathSize = 256;
inline constexpr std::size_t kBusIdSize = 32;
inline constexpr std::size_t kDeviceRecordSize =
    kPathSize + kBusIdSize + 3 * 4 /* busnum, devnum, speed */ + 3 * 2 /* ids, bcdDevice */ +
    6 * 1 /* class .. bNumInterfaces */;
inline constexpr std::size_t kInterfaceRecordSize = 4;
inline constexpr std::size_t kUrbHeaderSize = 48;

// Limits on what a peer may announce. A device list longer than this, or a
// transfer bigger than this, is treated as malformed rather than buffered.
inline constexpr std::uint32_t kMaxDevices = 1024;
inline constexpr std::uint32_t kMaxTransferLength = 1u << 20;

struct Interface {
    std::uint8_t interfaceClass = 0;
    std::uint8_t interfaceSubClass = 0;
    std::uint8_t interfaceProtocol = 0;
    bool operator==(const Interface&) const = default;
};

// One exported device as the device list and the import reply describe it.
struct Device {
    std::string path;
    std::string busId;
    std::uint32_t busNum = 0;
    std::uint32_t devNum = 0;
    std::uint32_t speed = 0;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t bcdDevice = 0;
    std::uint8_t deviceClass = 0;
    std::uint8_t deviceSubClass = 0;
    std::uint8_t deviceProtocol = 0;
    std::uint8_t configurationValue = 0;
    std::uint8_t numConfigurations = 0;
    std::uint8_t numInterfaces = 0;
    // Only the device list carries these, numInterfaces of them.
    std::vector<Interface> interfaces;
    bool operator==(const Device&) const = default;
};

struct DevlistRequest {
    bool operator==(const DevlistRequest&) const = default;
};
struct DevlistReply {
    std::uint32_t status = kStatusOk;
    std::vector<Device> devices;
    bool operator==(const DevlistReply&) const = default;
};
struct ImportRequest {
    std::string busId;
    bool operator==(const ImportRequest&) const = default;
};
struct ImportReply {
    std::uint32_t status = kStatusOk;
    std::optional<Device> device;   // present exactly when status is OK
    bool operator==(const ImportReply&) const = default;
};

// Fields shared by the four URB messages.
struct UrbBasic {
    std::uint32_t seqnum = 0;
    std::uint32_t devid = 0;
    std::uint32_t direction = kDirOut;
    std::uint32_t ep = 0;
    bool operator==(const UrbBasic&) const = default;
};

struct CmdSubmit {
    UrbBasic basic;
    std::uint32_t transferFlags = 0;
    std::uint32_t transferLength = 0;
    std::int32_t startFrame = 0;
    std::uint32_t numberOfPackets = kNoPackets;
    std::int32_t interval = 0;
    std::array<std::uint8_t, 8> setup{};
    Bytes data;   // OUT only, transferLength bytes
    bool operator==(const CmdSubmit&) const = default;
};
struct RetSubmit {
    UrbBasic basic;
    std::int32_t status = 0;
    std::uint32_t actualLength = 0;
    std::int32_t startFrame = 0;
    std::uint32_t numberOfPackets = kNoPackets;   // a server echoes its submit's
    std::int32_t errorCount = 0;
    Bytes data;   // IN only, actualLength bytes
    bool operator==(const RetSubmit&) const = default;
};
struct CmdUnlink {
    UrbBasic basic;
    std::uint32_t unlinkSeqnum = 0;
    bool operator==(const CmdUnlink&) const = default;
};
struct RetUnlink {
    UrbBasic basic;
    std::int32_t status = 0;
    bool operator==(const RetUnlink&) const = default;
};

using OpRequest = std::variant<DevlistRequest, ImportRequest>;
using ClientUrb = std::variant<CmdSubmit, CmdUnlink>;
using ServerUrb = std::variant<RetSubmit, RetUnlink>;

// The standard 8-byte setup packet of a control transfer.
struct SetupPacket {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
    bool operator==(const SetupPacket&) const = default;
};
std::array<std::uint8_t, 8> encodeSetup(const SetupPacket& setup);
SetupPacket decodeSetup(const std::array<std::uint8_t, 8>& bytes);

Bytes encode(const DevlistRequest& message);
Bytes encode(const DevlistReply& message);
Bytes encode(const ImportRequest& message);
Bytes encode(const ImportReply& message);
Bytes encode(const CmdSubmit& message);
Bytes encode(const RetSubmit& message);
Bytes encode(const CmdUnlink& message);
Bytes encode(const RetUnlink& message);

// A decoder's answer: a whole message and how many bytes it took, a request
// for more bytes (the input is a valid beginning), or a malformed message.
enum class DecodeStatus { Ok, NeedMore, Malformed };

template <typename Message>
struct Decoded {
    DecodeStatus status = DecodeStatus::NeedMore;
    Message message{};
    std::size_t size = 0;     // bytes taken, when Ok
    std::string error;        // what is wrong, when Malformed
};

// What a client remembers of a submit it is waiting on: a return carries no
// direction of its own, so its payload's presence and bound come from here.
struct PendingSubmit {
    std::uint32_t direction = kDirOut;
    std::uint32_t transferLength = 0;
};
using PendingLookup = std::function<std::optional<PendingSubmit>(std::uint32_t seqnum)>;

// Server side: the first message on a connection.
Decoded<OpRequest> decodeOpRequest(ByteView input);
// Server side: URB traffic after an import.
Decoded<ClientUrb> decodeClientUrb(ByteView input);
// Client side.
Decoded<DevlistReply> decodeDevlistReply(ByteView input);
Decoded<ImportReply> decodeImportReply(ByteView input);
Decoded<ServerUrb> decodeServerUrb(ByteView input, const PendingLookup& pending);

// A fixed-size, NUL-padded string field up to its first NUL.
std::string fieldString(ByteView field);

}  // namespace brenvo::usbip
