#include "UsbmonRecord.h"

#include <cstring>

namespace brenvo::capture {

namespace {

constexpr std::uint32_t kPcapMagic = 0xa1b2c3d4;   // microsecond timestamps
constexpr std::uint32_t kPcapNanosecondMagic = 0xa1b23c4d;
constexpr std::uint32_t kPcapngMagic = 0x0a0d0d0a;   // its section header block's type
using detail::put;

template <typename T>
T get(const std::uint8_t* at)
{
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace

std::array<std::uint8_t, kFileHeaderSize> fileHeader()
{
    std::array<std::uint8_t, kFileHeaderSize> header{};
    put<std::uint32_t>(header.data(), kPcapMagic);
    put<std::uint16_t>(header.data() + 4, 2);    // version 2.4
    put<std::uint16_t>(header.data() + 6, 4);
    // bytes 8..15: time zone and accuracy, both 0
    put<std::uint32_t>(header.data() + 16, kSnapLength);
    put<std::uint32_t>(header.data() + 20, kLinkTypeUsbLinuxMmapped);
    return header;
}

void appendRecord(Bytes& out, const UsbmonPacket& packet)
{
    appendRecord(out, packet, packet.data.data(), static_cast<std::uint32_t>(packet.data.size()));
}

void appendRecord(Bytes& out, const UsbmonPacket& packet, const std::uint8_t* data, std::uint32_t captured)
{
    // An offset and not a pointer, because resize may move the buffer. For the same reason `data`
    // must not point into `out`.
    const std::size_t start = out.size();
    out.resize(start + kRecordHeadersSize + captured);
    encodeHeaders(out.data() + start, packet, captured);
    if (captured > 0)
        std::memcpy(out.data() + start + kRecordHeadersSize, data, captured);
}

FileHeader readFileHeader(const std::uint8_t* data, std::size_t size)
{
    FileHeader header;
    if (size < 4)
        return header;
    const auto magic = get<std::uint32_t>(data);
    header.kind = magic == kPcapMagic                                          ? FileHeader::Kind::Pcap
                  : magic == kPcapNanosecondMagic                              ? FileHeader::Kind::PcapNanoseconds
                  : magic == __builtin_bswap32(kPcapMagic) ||
                            magic == __builtin_bswap32(kPcapNanosecondMagic)   ? FileHeader::Kind::OtherByteOrder
                  : magic == kPcapngMagic                                      ? FileHeader::Kind::Pcapng
                                                                               : FileHeader::Kind::Other;
    if (header.kind == FileHeader::Kind::Pcapng || header.kind == FileHeader::Kind::Other)
        return header;
    if (size < kFileHeaderSize) {
        header.kind = FileHeader::Kind::Other;
        return header;
    }
    header.snapLength = get<std::uint32_t>(data + 16);
    header.linkType = get<std::uint32_t>(data + 20);
    if (header.kind == FileHeader::Kind::OtherByteOrder) {
        header.snapLength = __builtin_bswap32(header.snapLength);
        header.linkType = __builtin_bswap32(header.linkType);
    }
    return header;
}

std::uint32_t includedLength(const std::uint8_t* recordHeader)
{
    return get<std::uint32_t>(recordHeader + 8);
}

std::size_t wholeRecords(const std::uint8_t* data, std::size_t size, std::size_t& count)
{
    std::size_t at = 0;
    count = 0;
    while (size - at >= kRecordHeaderSize && size - at - kRecordHeaderSize >= includedLength(data + at)) {
        at += kRecordHeaderSize + includedLength(data + at);
        ++count;
    }
    return at;
}

std::optional<UsbmonPacket> decodePacket(const std::uint8_t* usbmon, std::uint32_t included)
{
    if (included < kUsbmonHeaderSize)
        return std::nullopt;
    UsbmonPacket packet;
    packet.id = get<std::uint64_t>(usbmon);
    packet.type = usbmon[8];
    packet.transfer = static_cast<TransferType>(usbmon[9]);
    packet.endpoint = usbmon[10];
    packet.device = usbmon[11];
    packet.bus = get<std::uint16_t>(usbmon + 12);
    if (usbmon[14] == 0) {
        std::array<std::uint8_t, 8> setup;
        std::memcpy(setup.data(), usbmon + 40, setup.size());
        packet.setup = setup;
    }
    packet.seconds = get<std::int64_t>(usbmon + 16);
    packet.microseconds = get<std::int32_t>(usbmon + 24);
    packet.status = get<std::int32_t>(usbmon + 28);
    packet.length = get<std::uint32_t>(usbmon + 32);
    // What the record holds past the header is the data, whatever len_cap says.
    packet.data.assign(usbmon + kUsbmonHeaderSize, usbmon + included);
    return packet;
}

std::optional<std::vector<UsbmonPacket>> parseFile(const std::uint8_t* data, std::size_t size)
{
    if (!readFileHeader(data, size).readable())
        return std::nullopt;
    std::vector<UsbmonPacket> packets;
    std::size_t at = kFileHeaderSize;
    while (size - at >= kRecordHeaderSize) {
        const auto included = includedLength(data + at);
        if (size - at - kRecordHeaderSize < included)
            break;
        auto packet = decodePacket(data + at + kRecordHeaderSize, included);
        if (!packet)
            break;
        packets.push_back(std::move(*packet));
        at += kRecordHeaderSize + included;
    }
    return packets;
}

}  // namespace brenvo::capture
