/*
 * Turns USB/IP messages into bytes and back, without any input or output of its own. Each encode
 * builds one complete message in a Writer, and each decoder walks a Reader over whatever bytes
 * have arrived so far. A decoder answers that more bytes are needed, that the input is malformed,
 * or with the message and the number of bytes it took. No state is kept between calls, so an
 * incomplete message is decoded again from its first byte once more has arrived. Returns from a
 * server can only be framed with the help of the submits they answer, which the caller looks up.
 */
#include "UsbipCodec.h"

#include <algorithm>
#include <cstring>

namespace brenvo::usbip {

namespace {

// Appends fields in network byte order, high byte first: u32 splits into two u16 and those into
// bytes, so 0x00010203 goes out as 00 01 02 03.
class Writer {
public:
    void u8(std::uint8_t v) { bytes_.push_back(v); }
    void u16(std::uint16_t v)
    {
        u8(static_cast<std::uint8_t>(v >> 8));
        u8(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v)
    {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void s32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void raw(ByteView data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
    void zeros(std::size_t count) { bytes_.insert(bytes_.end(), count, 0); }
    // A NUL-padded field; a longer string is cut so the field keeps its NUL.
    void field(const std::string& text, std::size_t size)
    {
        // `size` must be at least 1, or the subtraction wraps. In a field of 32 bytes, "1-1" gives
        // 3 characters and 29 zeros, while a text of 40 is cut to 31 and one zero.
        const auto used = std::min(text.size(), size - 1);
        raw(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), used));
        zeros(size - used);
    }
    // Hands the buffer over by moving it, so it is the last call on a Writer.
    Bytes take() { return std::move(bytes_); }

private:
    Bytes bytes_;
};

// Reads fixed-size fields from a span whose length the caller has checked.
class Reader {
public:
    explicit Reader(ByteView input) : input_(input) {}
    std::size_t offset() const { return offset_; }
    // Holds only while the offset has not passed the end; beyond it the unsigned difference would
    // wrap to a huge count and let every length check succeed.
    std::size_t remaining() const { return input_.size() - offset_; }
    std::uint8_t u8() { return input_[offset_++]; }
    std::uint16_t u16()
    {
        // The high byte is read in a statement of its own because C++ does not fix the order in
        // which the two operands of | are evaluated.
        const auto high = u8();
        return static_cast<std::uint16_t>((high << 8) | u8());
    }
    std::uint32_t u32()
    {
        // Held as 32 bits unsigned, so that shifting a value such as 0x8000 by 16 does not
        // overflow an int.
        const std::uint32_t high = u16();
        return (high << 16) | u16();
    }
    std::int32_t s32() { return static_cast<std::int32_t>(u32()); }
    ByteView bytes(std::size_t count)
    {
        const auto view = input_.subspan(offset_, count);
        offset_ += count;
        return view;
    }
    // Moves on without a check, like the reads; the caller must have made sure that the bytes are
    // there.
    void skip(std::size_t count) { offset_ += count; }

private:
    ByteView input_;
    std::size_t offset_ = 0;
};

template <typename Message>
Decoded<Message> needMore()
{
    return {};
}

template <typename Message>
Decoded<Message> malformed(std::string error)
{
    Decoded<Message> result;
    result.status = DecodeStatus::Malformed;
    result.error = std::move(error);
    return result;
}

// `size` is what the message took from the front of the input, which may be less than the input
// holds when the next message has already begun to arrive.
template <typename Message>
Decoded<Message> decoded(Message message, std::size_t size)
{
    Decoded<Message> result;
    result.status = DecodeStatus::Ok;
    result.message = std::move(message);
    result.size = size;
    return result;
}

void writeOpHeader(Writer& w, std::uint16_t code, std::uint32_t status)
{
    w.u16(kProtocolVersion);
    w.u16(code);
    w.u32(status);
}

void writeDevice(Writer& w, const Device& d)
{
    w.field(d.path, kPathSize);
    w.field(d.busId, kBusIdSize);
    w.u32(d.busNum);
    w.u32(d.devNum);
    w.u32(d.speed);
    w.u16(d.vendorId);
    w.u16(d.productId);
    w.u16(d.bcdDevice);
    w.u8(d.deviceClass);
    w.u8(d.deviceSubClass);
    w.u8(d.deviceProtocol);
    w.u8(d.configurationValue);
    w.u8(d.numConfigurations);
    w.u8(d.numInterfaces);
}

// Checked before fieldString, which would accept a field without a NUL and return all of it.
bool terminated(ByteView field)
{
    return std::find(field.begin(), field.end(), std::uint8_t{0}) != field.end();
}

// Reads a device record; `remaining()` must be at least kDeviceRecordSize.
// False if its strings lack their terminating NUL.
bool readDevice(Reader& r, Device& d)
{
    // Both strings are taken before either is judged, so `d` is still untouched when the record is
    // refused.
    const auto path = r.bytes(kPathSize);
    const auto busId = r.bytes(kBusIdSize);
    if (!terminated(path) || !terminated(busId))
        return false;
    d.path = fieldString(path);
    d.busId = fieldString(busId);
    d.busNum = r.u32();
    d.devNum = r.u32();
    d.speed = r.u32();
    d.vendorId = r.u16();
    d.productId = r.u16();
    d.bcdDevice = r.u16();
    d.deviceClass = r.u8();
    d.deviceSubClass = r.u8();
    d.deviceProtocol = r.u8();
    d.configurationValue = r.u8();
    d.numConfigurations = r.u8();
    d.numInterfaces = r.u8();
    return true;
}

void writeBasic(Writer& w, std::uint32_t command, const UrbBasic& b)
{
    w.u32(command);
    w.u32(b.seqnum);
    w.u32(b.devid);
    w.u32(b.direction);
    w.u32(b.ep);
}

UrbBasic readBasic(Reader& r)
{
    UrbBasic b;
    b.seqnum = r.u32();
    b.devid = r.u32();
    b.direction = r.u32();
    b.ep = r.u32();
    return b;
}

struct OpHeader {
    std::uint16_t version = 0;
    std::uint16_t code = 0;
    std::uint32_t status = 0;
};

// Reads the common header and checks version and code.
template <typename Message>
std::optional<Decoded<Message>> checkOpHeader(Reader& r, std::uint16_t expectedCode, OpHeader& header)
{
    // A non-empty result means that the decoder must return it at once; an empty one means that
    // the header is read and the Reader stands at the body. The status is left to the caller,
    // since a refusal is still a well-formed reply.
    if (r.remaining() < kOpHeaderSize)
        return needMore<Message>();
    header.version = r.u16();
    header.code = r.u16();
    header.status = r.u32();
    if (header.version != kProtocolVersion)
        return malformed<Message>("unsupported protocol version " + std::to_string(header.version));
    // An expected code of 0 lets any code through, for decodeOpRequest, which chooses by the code
    // itself.
    if (expectedCode != 0 && header.code != expectedCode)
        return malformed<Message>("unexpected operation code " + std::to_string(header.code));
    return std::nullopt;
}

}  // namespace

std::string fieldString(ByteView field)
{
    const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    return std::string(field.begin(), end);
}

// USB puts the low byte of a setup packet's 16-bit fields first, unlike the USB/IP fields around
// it, so these bytes bypass the Writer's integer methods: a length of 18 becomes 12 00, in
// hexadecimal.
std::array<std::uint8_t, 8> encodeSetup(const SetupPacket& s)
{
    return {s.requestType,
            s.request,
            static_cast<std::uint8_t>(s.value),
            static_cast<std::uint8_t>(s.value >> 8),
            static_cast<std::uint8_t>(s.index),
            static_cast<std::uint8_t>(s.index >> 8),
            static_cast<std::uint8_t>(s.length),
            static_cast<std::uint8_t>(s.length >> 8)};
}

SetupPacket decodeSetup(const std::array<std::uint8_t, 8>& b)
{
    SetupPacket s;
    s.requestType = b[0];
    s.request = b[1];
    s.value = static_cast<std::uint16_t>(b[2] | (b[3] << 8));
    s.index = static_cast<std::uint16_t>(b[4] | (b[5] << 8));
    s.length = static_cast<std::uint16_t>(b[6] | (b[7] << 8));
    return s;
}

Bytes encode(const DevlistRequest&)
{
    Writer w;
    writeOpHeader(w, kOpReqDevlist, 0);
    return w.take();
}

Bytes encode(const DevlistReply& m)
{
    Writer w;
    writeOpHeader(w, kOpRepDevlist, m.status);
    // A refused request is answered by the header alone; decodeDevlistReply likewise stops there
    // and expects no count.
    if (m.status != kStatusOk)
        return w.take();
    w.u32(static_cast<std::uint32_t>(m.devices.size()));
    for (const auto& device : m.devices) {
        // Works on a copy whose interface count is the number of records written below. The
        // decoder finds the next device by that count, so a device that claims 3 interfaces but
        // lists 1 must be sent with 1.
        Device listed = device;
        listed.numInterfaces = static_cast<std::uint8_t>(device.interfaces.size());
        writeDevice(w, listed);
        for (const auto& i : device.interfaces) {
            w.u8(i.interfaceClass);
            w.u8(i.interfaceSubClass);
            w.u8(i.interfaceProtocol);
            // Pads the interface record to four bytes; the decoder skips this one.
            w.u8(0);
        }
    }
    return w.take();
}

Bytes encode(const ImportRequest& m)
{
    Writer w;
    writeOpHeader(w, kOpReqImport, 0);
    w.field(m.busId, kBusIdSize);
    return w.take();
}

Bytes encode(const ImportReply& m)
{
    Writer w;
    // A success status without a device would leave the receiver waiting for a record that never
    // comes, so it is sent as not available. Any other failure status goes out as it is.
    const bool ok = m.status == kStatusOk && m.device;
    writeOpHeader(w, kOpRepImport, ok ? kStatusOk : (m.status == kStatusOk ? kStatusNotAvailable : m.status));
    if (ok)
        writeDevice(w, *m.device);
    return w.take();
}

Bytes encode(const CmdSubmit& m)
{
    Writer w;
    writeBasic(w, kCmdSubmit, m.basic);
    w.u32(m.transferFlags);
    // The length comes from the message, not from the size of `data`. For an OUT submit the two
    // must agree, because the receiver takes exactly this many bytes after the header.
    w.u32(m.transferLength);
    w.s32(m.startFrame);
    w.u32(m.numberOfPackets);
    w.s32(m.interval);
    w.raw(m.setup);
    // For an IN submit the length only says how much is wanted, and no data follows the header.
    if (m.basic.direction == kDirOut)
        w.raw(m.data);
    return w.take();
}

Bytes encode(const RetSubmit& m)
{
    Writer w;
    writeBasic(w, kRetSubmit, m.basic);
    w.s32(m.status);
    w.u32(m.actualLength);
    w.s32(m.startFrame);
    w.u32(m.numberOfPackets);
    w.s32(m.errorCount);
    // Fills the place that the setup packet has in a submit, so that both headers are 48 bytes
    // long.
    w.zeros(8);
    // Written whatever the direction, so `data` must be empty in the return of an OUT transfer:
    // the client expects nothing after that header.
    w.raw(m.data);
    return w.take();
}

Bytes encode(const CmdUnlink& m)
{
    Writer w;
    writeBasic(w, kCmdUnlink, m.basic);
    w.u32(m.unlinkSeqnum);
    // Fills the header up to the common 48 bytes: 20 for the basic part, 4 for the sequence number
    // and 24 of padding.
    w.zeros(24);
    return w.take();
}

Bytes encode(const RetUnlink& m)
{
    Writer w;
    writeBasic(w, kRetUnlink, m.basic);
    w.s32(m.status);
    w.zeros(24);
    return w.take();
}

Decoded<OpRequest> decodeOpRequest(ByteView input)
{
    Reader r(input);
    OpHeader header;
    if (auto early = checkOpHeader<OpRequest>(r, 0, header))
        return *early;
    switch (header.code) {
    case kOpReqDevlist:
        return decoded<OpRequest>(DevlistRequest{}, r.offset());
    case kOpReqImport: {
        if (r.remaining() < kBusIdSize)
            return needMore<OpRequest>();
        const auto busId = r.bytes(kBusIdSize);
        if (!terminated(busId))
            return malformed<OpRequest>("bus id without its terminating NUL");
        return decoded<OpRequest>(ImportRequest{fieldString(busId)}, r.offset());
    }
    default:
        return malformed<OpRequest>("unknown operation code " + std::to_string(header.code));
    }
}

Decoded<DevlistReply> decodeDevlistReply(ByteView input)
{
    Reader r(input);
    OpHeader header;
    if (auto early = checkOpHeader<DevlistReply>(r, kOpRepDevlist, header))
        return *early;
    DevlistReply reply;
    reply.status = header.status;
    if (header.status != kStatusOk)
        return decoded(std::move(reply), r.offset());
    if (r.remaining() < 4)
        return needMore<DevlistReply>();
    const auto count = r.u32();
    // Judged before any record is read, so an excessive count fails at once instead of waiting for
    // devices.
    if (count > kMaxDevices)
        return malformed<DevlistReply>("device list announces " + std::to_string(count) + " devices");
    // Records are taken only as they arrive, so the announced count costs nothing up front.
    for (std::uint32_t i = 0; i < count; ++i) {
        // The devices read so far are dropped here and read again on the next call, so the caller
        // must keep the whole input until the reply is complete.
        if (r.remaining() < kDeviceRecordSize)
            return needMore<DevlistReply>();
        Device device;
        if (!readDevice(r, device))
            return malformed<DevlistReply>("device record with an unterminated string");
        // The records follow directly on their device, four bytes each: 3 interfaces need 12 more
        // bytes, and none need nothing.
        if (r.remaining() < std::size_t{device.numInterfaces} * kInterfaceRecordSize)
            return needMore<DevlistReply>();
        for (std::uint8_t k = 0; k < device.numInterfaces; ++k) {
            Interface itf;
            itf.interfaceClass = r.u8();
            itf.interfaceSubClass = r.u8();
            itf.interfaceProtocol = r.u8();
            r.skip(1);
            device.interfaces.push_back(itf);
        }
        reply.devices.push_back(std::move(device));
    }
    return decoded(std::move(reply), r.offset());
}

Decoded<ImportReply> decodeImportReply(ByteView input)
{
    Reader r(input);
    OpHeader header;
    if (auto early = checkOpHeader<ImportReply>(r, kOpRepImport, header))
        return *early;
    ImportReply reply;
    reply.status = header.status;
    if (header.status != kStatusOk)
        return decoded(std::move(reply), r.offset());
    if (r.remaining() < kDeviceRecordSize)
        return needMore<ImportReply>();
    Device device;
    if (!readDevice(r, device))
        return malformed<ImportReply>("device record with an unterminated string");
    reply.device = std::move(device);
    return decoded(std::move(reply), r.offset());
}

Decoded<ClientUrb> decodeClientUrb(ByteView input)
{
    // With the whole header present, the fixed fields below need no length checks of their own.
    if (input.size() < kUrbHeaderSize)
        return needMore<ClientUrb>();
    Reader r(input);
    const auto command = r.u32();
    const auto basic = readBasic(r);
    if (command == kCmdUnlink) {
        CmdUnlink unlink;
        unlink.basic = basic;
        unlink.unlinkSeqnum = r.u32();
        // The size is given as a constant because the Reader has stopped before the padding, which
        // also belongs to the message.
        return decoded<ClientUrb>(unlink, kUrbHeaderSize);
    }
    if (command != kCmdSubmit)
        return malformed<ClientUrb>("unknown command " + std::to_string(command));
    if (basic.direction != kDirOut && basic.direction != kDirIn)
        return malformed<ClientUrb>("bad direction " + std::to_string(basic.direction));
    // USB endpoint numbers have four bits; the direction travels in its own field and is not part
    // of this one.
    if (basic.ep > 15)
        return malformed<ClientUrb>("bad endpoint " + std::to_string(basic.ep));
    CmdSubmit submit;
    submit.basic = basic;
    submit.transferFlags = r.u32();
    submit.transferLength = r.u32();
    submit.startFrame = r.s32();
    submit.numberOfPackets = r.u32();
    submit.interval = r.s32();
    const auto setup = r.bytes(8);
    std::copy(setup.begin(), setup.end(), submit.setup.begin());
    // Comes before the wait for data, so that an oversized transfer is refused from its header
    // alone and never buffered.
    if (submit.transferLength > kMaxTransferLength)
        return malformed<ClientUrb>("transfer of " + std::to_string(submit.transferLength) + " bytes");
    // Both values mean that there are no packets. An isochronous transfer would carry packet
    // descriptors after its data, which this decoder does not frame.
    if (submit.numberOfPackets != kNotIsochronous && submit.numberOfPackets != kNoPackets)
        return malformed<ClientUrb>("isochronous transfers are not supported");
    if (basic.direction == kDirOut) {
        // An OUT submit of 512 bytes is complete at 48 + 512 = 560 bytes.
        if (r.remaining() < submit.transferLength)
            return needMore<ClientUrb>();
        const auto data = r.bytes(submit.transferLength);
        submit.data.assign(data.begin(), data.end());
    }
    return decoded<ClientUrb>(std::move(submit), r.offset());
}

Decoded<ServerUrb> decodeServerUrb(ByteView input, const PendingLookup& pending)
{
    if (input.size() < kUrbHeaderSize)
        return needMore<ServerUrb>();
    Reader r(input);
    const auto command = r.u32();
    const auto basic = readBasic(r);
    // An unlink's return is all header, so it needs no look-up; matching it to its request is left
    // to the caller.
    if (command == kRetUnlink) {
        RetUnlink unlink;
        unlink.basic = basic;
        unlink.status = r.s32();
        return decoded<ServerUrb>(unlink, kUrbHeaderSize);
    }
    if (command != kRetSubmit)
        return malformed<ServerUrb>("unknown command " + std::to_string(command));
    RetSubmit ret;
    ret.basic = basic;
    ret.status = r.s32();
    ret.actualLength = r.u32();
    ret.startFrame = r.s32();
    ret.numberOfPackets = r.u32();
    ret.errorCount = r.s32();
    r.skip(8);
    // Asked again on each attempt while data is still arriving, so the caller must keep the
    // submit's entry until the return has been decoded. A missing look-up function counts as an
    // unknown request.
    const auto request = pending ? pending(basic.seqnum) : std::nullopt;
    // Without its submit there is no telling whether data follows, and so where the next message
    // starts; the stream cannot be followed any further.
    if (!request)
        return malformed<ServerUrb>("return for unknown request " + std::to_string(basic.seqnum));
    // Keeps a return within what was asked for: after a submit for 64 bytes, 64 or fewer pass and
    // 65 are refused.
    if (ret.actualLength > request->transferLength)
        return malformed<ServerUrb>("return of " + std::to_string(ret.actualLength) +
                                    " bytes for a transfer of " +
                                    std::to_string(request->transferLength));
    if (ret.numberOfPackets != kNotIsochronous && ret.numberOfPackets != kNoPackets)
        return malformed<ServerUrb>("isochronous returns are not supported");
    // The direction is taken from the submit, not from the return's own field. For OUT the actual
    // length only reports what the device took: a return for 31 bytes sent is still 48 bytes long,
    // and reading 31 more would eat into the next message.
    if (request->direction == kDirIn) {
        if (r.remaining() < ret.actualLength)
            return needMore<ServerUrb>();
        const auto data = r.bytes(ret.actualLength);
        ret.data.assign(data.begin(), data.end());
    }
    return decoded<ServerUrb>(std::move(ret), r.offset());
}

}  // namespace brenvo::usbip
