#pragma once

// The records of a pcap file of link type 220 (LINKTYPE_USB_LINUX_MMAPPED):
// the pcap file header, then per packet a pcap record header, the kernel's
// 64-byte usbmon header (struct usbmon_packet, in host byte order) and the
// data it captured. Encoding and decoding only; no file handling.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace brenvo::capture {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kLinkTypeUsbLinuxMmapped = 220;
inline constexpr std::size_t kFileHeaderSize = 24;
inline constexpr std::size_t kRecordHeaderSize = 16;
inline constexpr std::size_t kUsbmonHeaderSize = 64;
inline constexpr std::uint32_t kSnapLength = 65535;

// usbmon's event types and transfer types.
inline constexpr std::uint8_t kSubmit = 'S';
inline constexpr std::uint8_t kComplete = 'C';
enum class TransferType : std::uint8_t { Isochronous = 0, Interrupt = 1, Control = 2, Bulk = 3 };

// The status of a submit still in flight, and of the completions the library
// reports (negative errno values, as the kernel writes them).
inline constexpr std::int32_t kStatusInProgress = -115;   // -EINPROGRESS
inline constexpr std::int32_t kStatusKilled = -2;         // -ENOENT: cancelled, e.g. on a time-out
inline constexpr std::int32_t kStatusStalled = -32;       // -EPIPE
inline constexpr std::int32_t kStatusNoDevice = -19;      // -ENODEV
inline constexpr std::int32_t kStatusProtocol = -71;      // -EPROTO

// What a record's headers say.
struct UsbmonHeader {
    std::uint64_t id = 0;            // pairs a submit with its completion
    std::uint8_t type = kSubmit;
    TransferType transfer = TransferType::Bulk;
    std::uint8_t endpoint = 0;       // with 0x80 for IN
    std::uint8_t device = 0;
    std::uint16_t bus = 0;
    std::optional<std::array<std::uint8_t, 8>> setup;   // control submits only
    std::int64_t seconds = 0;
    std::int32_t microseconds = 0;
    std::int32_t status = 0;
    std::uint32_t length = 0;        // the URB's length on submit, what moved on completion

    bool in() const { return (endpoint & 0x80) != 0; }
};

// A whole record: its headers and what was captured of its data.
struct UsbmonPacket : UsbmonHeader {
    Bytes data;
};

// The 24-byte pcap file header for this link type, microsecond timestamps.
std::array<std::uint8_t, kFileHeaderSize> fileHeader();

inline constexpr std::size_t kRecordHeadersSize = kRecordHeaderSize + kUsbmonHeaderSize;

namespace detail {

template <typename T>
void put(std::uint8_t* at, T value)
{
    std::memcpy(at, &value, sizeof value);
}

// usbmon's flag_setup: 0 when setup bytes are present, '-' when not;
// flag_data: 0 when data is present, '<' (IN submit) or '>' (OUT completion) when none.
inline constexpr std::uint8_t kNoSetup = '-';
inline constexpr std::uint8_t kNoDataIn = '<';
inline constexpr std::uint8_t kNoDataOut = '>';

}  // namespace detail

// Writes the pcap record header and the usbmon header of a record that goes
// on with `captured` bytes of data. Inline: a capture makes one per record
// on the exchanging thread.
inline void encodeHeaders(std::uint8_t* record, const UsbmonHeader& packet, std::uint32_t captured)
{
    const std::uint32_t included = static_cast<std::uint32_t>(kUsbmonHeaderSize) + captured;
    detail::put<std::uint32_t>(record, static_cast<std::uint32_t>(packet.seconds));
    detail::put<std::uint32_t>(record + 4, static_cast<std::uint32_t>(packet.microseconds));
    detail::put<std::uint32_t>(record + 8, included);
    detail::put<std::uint32_t>(record + 12, included);

    std::uint8_t* usbmon = record + kRecordHeaderSize;
    std::memset(usbmon, 0, kUsbmonHeaderSize);
    detail::put<std::uint64_t>(usbmon, packet.id);
    usbmon[8] = packet.type;
    usbmon[9] = static_cast<std::uint8_t>(packet.transfer);
    usbmon[10] = packet.endpoint;
    usbmon[11] = packet.device;
    detail::put<std::uint16_t>(usbmon + 12, packet.bus);
    usbmon[14] = packet.setup ? 0 : detail::kNoSetup;
    usbmon[15] = captured > 0 ? 0 : (packet.in() ? detail::kNoDataIn : detail::kNoDataOut);
    detail::put<std::int64_t>(usbmon + 16, packet.seconds);
    detail::put<std::int32_t>(usbmon + 24, packet.microseconds);
    detail::put<std::int32_t>(usbmon + 28, packet.status);
    detail::put<std::uint32_t>(usbmon + 32, packet.length);
    detail::put<std::uint32_t>(usbmon + 36, captured);
    if (packet.setup)
        std::memcpy(usbmon + 40, packet.setup->data(), packet.setup->size());
    // interval, start_frame, xfer_flags and ndesc stay 0: no isochronous transfers here.
}


// Appends one whole pcap record (record header, usbmon header, data): the
// packet's own data, or `captured` bytes at `data` in place of it.
void appendRecord(Bytes& out, const UsbmonPacket& packet);
void appendRecord(Bytes& out, const UsbmonPacket& packet, const std::uint8_t* data, std::uint32_t captured);

// What a pcap file header says. Timestamps in microseconds or nanoseconds
// are both read: the packets' own times are in their usbmon headers.
struct FileHeader {
    enum class Kind { Pcap, PcapNanoseconds, OtherByteOrder, Pcapng, Other };
    Kind kind = Kind::Other;
    std::uint32_t snapLength = 0;
    std::uint32_t linkType = 0;
    bool readable() const
    {
        return (kind == Kind::Pcap || kind == Kind::PcapNanoseconds) && linkType == kLinkTypeUsbLinuxMmapped;
    }
};
FileHeader readFileHeader(const std::uint8_t* data, std::size_t size);

// The included length in a pcap record header: the usbmon header and its data.
std::uint32_t includedLength(const std::uint8_t* recordHeader);

// Of `size` bytes that start with a record, the leading whole records: how
// many bytes they fill, and (in `count`) how many there are.
std::size_t wholeRecords(const std::uint8_t* data, std::size_t size, std::size_t& count);

// A packet from the `included` bytes after its pcap record header; none when
// they are fewer than a usbmon header.
std::optional<UsbmonPacket> decodePacket(const std::uint8_t* usbmon, std::uint32_t included);

// The records of a whole file, in order. Stops at the first record that is
// not whole (a file cut short by a crash); null when the file header is not
// one of this link type.
std::optional<std::vector<UsbmonPacket>> parseFile(const std::uint8_t* data, std::size_t size);

}  // namespace brenvo::capture
