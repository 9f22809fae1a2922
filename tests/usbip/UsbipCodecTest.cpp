// Byte-exact fixtures for every USB/IP message, both ways, and malformed input.

#include "UsbipCodec.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace brenvo::usbip {
namespace {

// Hex digits to bytes; spaces and line breaks are ignored.
Bytes hex(const std::string& text)
{
    Bytes bytes;
    std::string digits;
    for (const char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    // Digits are taken in pairs regardless of how the text was grouped, so "0111 80" gives 01 11
    // 80. A digit left over at the end is dropped without notice, so a fixture needs an even
    // number of them.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

// A NUL-padded string field as the wire carries it.
Bytes field(const std::string& text, std::size_t size)
{
    Bytes bytes(text.begin(), text.end());
    // Resizing pads with zeros, but it would also cut a text longer than the field, and one of
    // exactly that size would have no NUL.
    bytes.resize(size, 0);
    return bytes;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The values here and the bytes in boardRecord() describe the same device and have to change
// together. The interfaces list is left empty although numInterfaces is 1: an import reply carries
// only the count, and the device list test adds the interfaces itself.
Device board()
{
    Device d;
    d.path = "/sys/devices/platform/brenvo-board/usb1/1-1";
    d.busId = "1-1";
    d.busNum = 1;
    d.devNum = 2;
    d.speed = kSpeedFull;
    d.vendorId = 0x04d8;
    d.productId = 0x0011;
    d.bcdDevice = 0x0100;
    d.deviceClass = 0x00;
    d.deviceSubClass = 0x00;
    d.deviceProtocol = 0x00;
    d.configurationValue = 1;
    d.numConfigurations = 1;
    d.numInterfaces = 1;
    return d;
}

// The device record of board(): path, bus id, then fields by their sizes.
Bytes boardRecord()
{
    // The record is 312 bytes: 256 for the path, 32 for the bus id and 24 for the numbers, which
    // are three 32-bit words, three 16-bit ones and six single bytes.
    return cat({field("/sys/devices/platform/brenvo-board/usb1/1-1", 256), field("1-1", 32),
                hex("00000001 00000002 00000002 04d8 0011 0100 00 00 00 01 01 01")});
}

// Stands in for the client's table of outstanding requests. A return does not say by itself
// whether data follows or how much was asked for, so the decoder looks up the submit by sequence
// number. The lambda holds copies, so it stays valid after this function returns.
PendingLookup pendingOf(std::uint32_t seqnum, PendingSubmit submit)
{
    return [=](std::uint32_t s) -> std::optional<PendingSubmit> {
        if (s != seqnum)
            return std::nullopt;
        return submit;
    };
}

// Every strict prefix of a valid message asks for more, never reads past it.
template <typename Decode>
void expectPrefixesNeedMore(const Bytes& bytes, Decode decode)
{
    // The empty prefix is included and the full message is not. A failed ASSERT leaves only this
    // helper, at the first bad length; the calling test goes on.
    for (std::size_t n = 0; n < bytes.size(); ++n)
        ASSERT_EQ(decode(ByteView(bytes.data(), n)).status, DecodeStatus::NeedMore) << "prefix " << n;
}

TEST(UsbipCodec, DevlistRequest)
{
    const auto bytes = hex("0111 8005 00000000");
    EXPECT_EQ(encode(DevlistRequest{}), bytes);
    const auto decoded = decodeOpRequest(bytes);
    ASSERT_EQ(decoded.status, DecodeStatus::Ok);
    EXPECT_TRUE(std::holds_alternative<DevlistRequest>(decoded.message));
    // The size is what the decoder consumed, which tells a caller where the next message in its
    // buffer starts.
    EXPECT_EQ(decoded.size, 8u);
    expectPrefixesNeedMore(bytes, decodeOpRequest);
}

TEST(UsbipCodec, DevlistReplyWithTwoDevices)
{
    DevlistReply reply;
    auto first = board();
    // The number of interfaces given has to match numInterfaces, since the record carries that
    // count and the interface entries follow without one of their own.
    first.interfaces = {Interface{0xff, 0x00, 0x00}};
    auto second = board();
    second.busId = "1-2";
    second.path = "/p2";
    second.devNum = 3;
    second.numInterfaces = 2;
    second.interfaces = {Interface{0x03, 0x01, 0x02}, Interface{0x0a, 0x00, 0x00}};
    reply.devices = {first, second};

    // Each device record is followed directly by its own interfaces, four bytes apiece: class,
    // subclass, protocol and a zero pad. The second device therefore starts at a place that
    // depends on the first one's interface count.
    const auto bytes = cat({hex("0111 0005 00000000 00000002"), boardRecord(), hex("ff000000"),
                            field("/p2", 256), field("1-2", 32),
                            hex("00000001 00000003 00000002 04d8 0011 0100 00 00 00 01 01 02"),
                            hex("03010200 0a000000")});
    // That is 648 bytes: a header of 12 with the device count, then 312 + 4 for one interface and
    // 312 + 8 for two.
    ASSERT_EQ(bytes.size(), 12u + 312 + 4 + 312 + 8);
    // Offsets as the device list lays them out: 0x10c bus id, 0x138 idVendor,
    // 0x143 bNumInterfaces, 0x144 first interface, second device at 0xc + 0x138 + 4.
    EXPECT_EQ(bytes[0x10c], '1');
    EXPECT_EQ(bytes[0x138], 0x04);
    EXPECT_EQ(bytes[0x143], 1);
    EXPECT_EQ(bytes[0x144], 0xff);
    EXPECT_EQ(bytes[0xc + 0x138 + 4], '/');

    EXPECT_EQ(encode(reply), bytes);
    const auto decoded = decodeDevlistReply(bytes);
    ASSERT_EQ(decoded.status, DecodeStatus::Ok);
    EXPECT_EQ(decoded.message, reply);
    EXPECT_EQ(decoded.size, bytes.size());
    expectPrefixesNeedMore(bytes, decodeDevlistReply);
}

TEST(UsbipCodec, EmptyDevlistAndRefusedDevlist)
{
    EXPECT_EQ(encode(DevlistReply{}), hex("0111 0005 00000000 00000000"));
    // A refusal ends after its status: these 8 bytes are complete without a device count. With
    // status 0 the same 8 bytes would be a prefix of the 12-byte empty list above and would need
    // more.
    const auto refused = decodeDevlistReply(hex("0111 0005 00000001"));
    ASSERT_EQ(refused.status, DecodeStatus::Ok);
    EXPECT_EQ(refused.message.status, 1u);
    EXPECT_TRUE(refused.message.devices.empty());
}

TEST(UsbipCodec, ImportRequestComparesBusIdUpToItsNul)
{
    const auto bytes = cat({hex("0111 8003 00000000"), field("1-1", 32)});
    EXPECT_EQ(encode(ImportRequest{"1-1"}), bytes);
    expectPrefixesNeedMore(bytes, decodeOpRequest);

    // Padding after the NUL that is not zero is not part of the bus id.
    auto padded = bytes;
    // The header takes 8 bytes and "1-1" the next three, which puts the NUL at offset 11; filling
    // from 12 on leaves it in place.
    for (std::size_t i = 8 + 4; i < padded.size(); ++i)
        padded[i] = 'x';
    const auto decoded = decodeOpRequest(padded);
    ASSERT_EQ(decoded.status, DecodeStatus::Ok);
    EXPECT_EQ(std::get<ImportRequest>(decoded.message).busId, "1-1");
}

TEST(UsbipCodec, ImportReply)
{
    ImportReply reply;
    reply.device = board();
    // The class triple and the interface count get values that differ from one another, so that
    // fields written or read in the wrong order show up in the bytes.
    reply.device->deviceClass = 0xef;
    reply.device->deviceSubClass = 0x02;
    reply.device->deviceProtocol = 0x01;
    reply.device->numInterfaces = 3;
    const auto bytes = cat({hex("0111 0003 00000000"), field("/sys/devices/platform/brenvo-board/usb1/1-1", 256),
                            field("1-1", 32),
                            hex("00000001 00000002 00000002 04d8 0011 0100 ef 02 01 01 01 03")});
    // The record starts right after the 8-byte header, as an import reply has no count before it;
    // in the device list it starts at 12.
    ASSERT_EQ(bytes.size(), 8u + 312);
    // The record's fields follow each other by size: bDeviceClass sits at
    // 0x13a and bNumInterfaces at 0x13f, whatever the documentation's table says.
    EXPECT_EQ(bytes[0x13a], 0xef);
    EXPECT_EQ(bytes[0x13f], 3);
    EXPECT_EQ(encode(reply), bytes);
    const auto decoded = decodeImportReply(bytes);
    ASSERT_EQ(decoded.status, DecodeStatus::Ok);
    EXPECT_EQ(decoded.message, reply);
    expectPrefixesNeedMore(bytes, decodeImportReply);

    // With no device set, a refused import is the 8-byte header alone. The decoder must accept it
    // as complete and leave the device unset, or the comparison with busy would fail.
    ImportReply busy;
    busy.status = kStatusDeviceBusy;
    EXPECT_EQ(encode(busy), hex("0111 0003 00000002"));
    const auto refused = decodeImportReply(hex("0111 0003 00000002"));
    ASSERT_EQ(refused.status, DecodeStatus::Ok);
    EXPECT_EQ(refused.message, busy);
}

TEST(UsbipCodec, SubmitOutCarriesItsData)
{
    CmdSubmit cmd;
    // In order these are the sequence number, the device id, the direction and the endpoint. The
    // device id joins bus number and device number, so bus 1 and device 2 of board() give
    // 0x00010002.
    cmd.basic = {7, 0x00010002, kDirOut, 1};
    cmd.transferLength = 3;
    cmd.data = {0x00, 0x02, 0x03};
    // The first line is the 20 bytes common to URB messages. The second holds flags, length, start
    // frame, packet count, interval and the 8 setup bytes, which makes 48, and the three data
    // bytes follow.
    const auto bytes = hex("00000001 00000007 00010002 00000000 00000001"
                           "00000000 00000003 00000000 00000000 00000000 0000000000000000"
                           "000203");
    EXPECT_EQ(encode(cmd), bytes);
    const auto decoded = decodeClientUrb(bytes);
    ASSERT_EQ(decoded.status, DecodeStatus::Ok);
    EXPECT_EQ(std::get<CmdSubmit>(decoded.message), cmd);
    EXPECT_EQ(decoded.size, bytes.size());
    expectPrefixesNeedMore(bytes, decodeClientUrb);
}

TEST(UsbipCodec, ControlSubmitKeepsTheSetupPacketLittleEndian)
{
    CmdSubmit cmd;
    cmd.basic = {1, 0x00010002, kDirIn, 0};
    cmd.transferFlags = 0x200;
    cmd.transferLength = 18;
    // The two byte orders meet in this message: the length 18 is 00000012 in the big-endian header
    // but 12 00 at the end of the setup packet, and the value 0x0100 becomes 00 01 there.
    cmd.setup = encodeSetup({0x80, 6, 0x0100, 0x0000, 18});   // GET_DESCRIPTOR(device)
    const auto bytes = hex("00000001 00000001 00010002 00000001 00000000"
                           "00000200 00000012 00000000 00000000 00000000 8006000100001200");
    EXPECT_EQ(encode(cmd), bytes);   // no payload for IN
    const auto decoded = decodeClientUrb(bytes);
    ASSERT_EQ(decoded.status, DecodeStatus::Ok);
    const auto& back = std::get<CmdSubmit>(decoded.message);
    EXPECT_EQ(back, cmd);
    EXPECT_EQ(decodeSetup(back.setup), (SetupPacket{0x80, 6, 0x0100, 0x0000, 18}));
}

// The captures from the protocol's documentation, read and written back.
TEST(UsbipCodec, DocumentedInterruptCaptures)
{
    const auto cmdIn = hex("00000001 00000d05 0001000f 00000001 00000001 00000200 00000040 ffffffff "
                           "00000000 00000004 00000000 00000000");
    const auto decodedIn = decodeClientUrb(cmdIn);
    ASSERT_EQ(decodedIn.status, DecodeStatus::Ok);
    const auto& in = std::get<CmdSubmit>(decodedIn.message);
    EXPECT_EQ(in.basic, (UrbBasic{0xd05, 0x0001000f, kDirIn, 1}));
    EXPECT_EQ(in.transferLength, 0x40u);
    EXPECT_EQ(in.interval, 4);
    // This holds only if the packet count ffffffff is kept as it was read; turning it into 0 would
    // change the bytes written back.
    EXPECT_EQ(encode(in), cmdIn);

    const auto retIn = cat({hex("00000003 00000d05 00000000 00000000 00000000 00000000 00000040 "
                                "ffffffff 00000000 00000000 00000000 00000000"),
                            hex("ffffffff860011a784ce5ae2123763612891b1020100000400000000000000000000"
                                "000000000000000000000000000000000000000000000000000000000000")});
    // The submit asked for 0x40 bytes, exactly what the return carries. Direction and limit come
    // from here, since the return's own direction word is zero even for an IN transfer.
    const auto lookup = pendingOf(0xd05, {kDirIn, 0x40});
    const auto decodedRet = decodeServerUrb(retIn, lookup);
    ASSERT_EQ(decodedRet.status, DecodeStatus::Ok);
    const auto& ret = std::get<RetSubmit>(decodedRet.message);
    EXPECT_EQ(ret.basic.seqnum, 0xd05u);
    EXPECT_EQ(ret.status, 0);
    EXPECT_EQ(ret.actualLength, 0x40u);
    ASSERT_EQ(ret.data.size(), 0x40u);
    // The payload begins with four ff bytes, so finding 86 at index 4 shows that the data was
    // taken from right behind the 48-byte header.
    EXPECT_EQ(ret.data[4], 0x86);
    EXPECT_EQ(encode(ret), retIn);
    // The prefix helper calls its decoder with the bytes alone, so the lambda supplies the lookup.
    expectPrefixesNeedMore(retIn, [&](ByteView b) { return decodeServerUrb(b, lookup); });

    // The OUT return carries no payload even though its actual length is 0x40.
    const auto retOut = hex("00000003 00000d06 00000000 00000000 00000000 00000000 00000040 "
                            "ffffffff 00000000 00000000 00000000 00000000");
    const auto decodedOut = decodeServerUrb(retOut, pendingOf(0xd06, {kDirOut, 0x40}));
    ASSERT_EQ(decodedOut.status, DecodeStatus::Ok);
    // Only the header is consumed. If 0x40 bytes of data were expected here, the decoder would ask
    // for more and the stream would stall, or the next message would be swallowed as payload.
    EXPECT_EQ(decodedOut.size, 48u);
    EXPECT_TRUE(std::get<RetSubmit>(decodedOut.message).data.empty());
}

TEST(UsbipCodec, RetSubmitInWithData)
{
    RetSubmit ret;
    ret.basic.seqnum = 9;
    ret.actualLength = 1;
    ret.data = {5};
    const auto bytes = hex("00000003 00000009 00000000 00000000 00000000"
                           "00000000 00000001 00000000 00000000 00000000 0000000000000000 05");
    EXPECT_EQ(encode(ret), bytes);
    // One byte returned for 64 asked is a valid short read: the submit's length is an upper limit,
    // not the size to expect.
    const auto decoded = decodeServerUrb(bytes, pendingOf(9, {kDirIn, 64}));
    ASSERT_EQ(decoded.status, DecodeStatus::Ok);
    EXPECT_EQ(std::get<RetSubmit>(decoded.message), ret);
}

// number_of_packets of a transfer that is not isochronous: 0 as the kernel
// sends it, 0xffffffff as the protocol document allows; both are read, and kept
// so that a server can echo what its client sent.
TEST(UsbipCodec, EitherSpellingOfNoPacketsIsAccepted)
{
    for (const char* packets : {"00000000", "ffffffff"}) {
        const auto value = static_cast<std::uint32_t>(std::stoul(packets, nullptr, 16));
        // The packet count is put between the pieces of the message as text. Some pieces join
        // without a space, which does no harm because hex() looks only at the digits.
        const auto submit = decodeClientUrb(hex(std::string("00000001 00000004 00010002 00000001 00000001"
                                                            "00000200 00000040 00000000 ") +
                                                packets + "00000000 0000000000000000"));
        ASSERT_EQ(submit.status, DecodeStatus::Ok) << packets;
        EXPECT_EQ(std::get<CmdSubmit>(submit.message).numberOfPackets, value);
        const auto ret = decodeServerUrb(hex(std::string("00000003 00000004 00000000 00000000 00000000"
                                                         "00000000 00000001 00000000 ") +
                                             packets + "00000000 0000000000000000 05"),
                                         pendingOf(4, {kDirIn, 64}));
        ASSERT_EQ(ret.status, DecodeStatus::Ok) << packets;
        EXPECT_EQ(std::get<RetSubmit>(ret.message).numberOfPackets, value);
    }
}

TEST(UsbipCodec, Unlink)
{
    CmdUnlink cmd;
    cmd.basic = {8, 0x00010002, kDirOut, 0};
    // An unlink has a sequence number of its own, 8, and names the submit it cancels, 7. The
    // answer comes back under 8.
    cmd.unlinkSeqnum = 7;
    // Twenty bytes of common header, four for the number to unlink and 24 zeros bring the message
    // to 48 bytes, the same size as a submit's header.
    const auto cmdBytes = cat({hex("00000002 00000008 00010002 00000000 00000000 00000007"), Bytes(24, 0)});
    EXPECT_EQ(encode(cmd), cmdBytes);
    const auto decodedCmd = decodeClientUrb(cmdBytes);
    ASSERT_EQ(decodedCmd.status, DecodeStatus::Ok);
    EXPECT_EQ(std::get<CmdUnlink>(decodedCmd.message), cmd);
    expectPrefixesNeedMore(cmdBytes, decodeClientUrb);

    RetUnlink ret;
    ret.basic.seqnum = 8;
    ret.status = kStatusUnlinked;
    // The status travels as a 32-bit two's complement number: ffffff98 is -104, the negated
    // ECONNRESET of Linux.
    const auto retBytes = cat({hex("00000004 00000008 00000000 00000000 00000000 ffffff98"), Bytes(24, 0)});
    EXPECT_EQ(encode(ret), retBytes);
    // A return of an unlink needs no pending submit to be framed.
    const auto decodedRet = decodeServerUrb(retBytes, PendingLookup{});
    ASSERT_EQ(decodedRet.status, DecodeStatus::Ok);
    EXPECT_EQ(std::get<RetUnlink>(decodedRet.message), ret);
}

// The decoders differ in message type, and one takes a lookup as well, so the tables name them by
// value and decodeWith() reduces them all to a status.
enum class Decoder { OpRequest, DevlistReply, ImportReply, ClientUrb, ServerUrb };

struct MalformedCase {
    const char* name;
    Decoder decoder;
    Bytes input;
};

DecodeStatus decodeWith(Decoder decoder, const Bytes& input)
{
    // Returns decoded against an IN submit of 1 byte with seqnum 1.
    const auto lookup = pendingOf(1, {kDirIn, 1});
    // There is no default, so a compiler that warns about unhandled enumerators can point out a
    // decoder added later.
    switch (decoder) {
    case Decoder::OpRequest:
        return decodeOpRequest(input).status;
    case Decoder::DevlistReply:
        return decodeDevlistReply(input).status;
    case Decoder::ImportReply:
        return decodeImportReply(input).status;
    case Decoder::ClientUrb:
        return decodeClientUrb(input).status;
    case Decoder::ServerUrb:
        return decodeServerUrb(input, lookup).status;
    }
    // Reached only for a value that is not an enumerator. Neither table expects Ok, so such a case
    // fails its test instead of passing unnoticed.
    return DecodeStatus::Ok;
}

// Splits a URB header where its common part ends: 20 bytes in the first text, 28 in the second, or
// more when data follows. A rest of 56 zero digits is thus 28 zero bytes. Returns are built with
// it as well as submits.
Bytes submitHeader(const std::string& basicHex, const std::string& restHex)
{
    return cat({hex(basicHex), hex(restHex)});
}

TEST(UsbipCodec, MalformedInputIsAnErrorAsSoonAsItCanBeTold)
{
    // Several inputs are also incomplete, so the decoders must reject a bad field before asking
    // for more. The list counting 0x401, or 1025, devices is refused from its 12-byte header with
    // no record present, and the 2 GiB submit without waiting for its data. The returns are judged
    // against decodeWith()'s single pending submit: sequence number 2 matches nothing, and a
    // length of 0x40 exceeds the one byte asked for.
    const MalformedCase cases[] = {
        {"request of protocol version 1.1.0", Decoder::OpRequest, hex("0110 8005 00000000")},
        {"request with a reply code", Decoder::OpRequest, hex("0111 0005 00000000")},
        {"unknown request", Decoder::OpRequest, hex("0111 80ff 00000000")},
        {"garbage", Decoder::OpRequest, hex("47455420 2f204854")},
        {"import of a bus id without its NUL", Decoder::OpRequest, cat({hex("0111 8003 00000000"), Bytes(32, 'x')})},
        {"device record without a NUL in its path", Decoder::ImportReply,
         cat({hex("0111 0003 00000000"), Bytes(256, '/'), field("1-1", 32), Bytes(24, 0)})},
        {"device list of version 0", Decoder::DevlistReply, hex("0000 0005 00000000 00000000")},
        {"device list with the import code", Decoder::DevlistReply, hex("0111 0003 00000000")},
        {"device list of 4 billion devices", Decoder::DevlistReply, hex("0111 0005 00000000 ffffffff")},
        {"device list just past the limit", Decoder::DevlistReply, hex("0111 0005 00000000 00000401")},
        {"import reply of another version", Decoder::ImportReply, hex("0200 0003 00000000")},
        {"unknown URB command", Decoder::ClientUrb, Bytes(48, 0)},
        {"server's command sent by a client", Decoder::ClientUrb,
         submitHeader("00000003 00000001 00000000 00000000 00000000", std::string(56, '0'))},
        {"submit with direction 2", Decoder::ClientUrb,
         submitHeader("00000001 00000001 00010002 00000002 00000001", std::string(56, '0'))},
        {"submit to endpoint 16", Decoder::ClientUrb,
         submitHeader("00000001 00000001 00010002 00000000 00000010", std::string(56, '0'))},
        {"submit of 2 GiB", Decoder::ClientUrb,
         submitHeader("00000001 00000001 00010002 00000000 00000001",
                      "00000000 7fffffff 00000000 ffffffff 00000000 0000000000000000")},
        {"submit of 4 GiB - 1 read as unsigned", Decoder::ClientUrb,
         submitHeader("00000001 00000001 00010002 00000001 00000001",
                      "00000000 ffffffff 00000000 ffffffff 00000000 0000000000000000")},
        {"isochronous submit", Decoder::ClientUrb,
         submitHeader("00000001 00000001 00010002 00000001 00000001",
                      "00000000 00000001 00000000 00000005 00000000 0000000000000000")},
        {"return for no pending request", Decoder::ServerUrb,
         submitHeader("00000003 00000002 00000000 00000000 00000000",
                      "00000000 00000001 00000000 ffffffff 00000000 0000000000000000")},
        {"return longer than asked", Decoder::ServerUrb,
         submitHeader("00000003 00000001 00000000 00000000 00000000",
                      "00000000 00000040 00000000 ffffffff 00000000 0000000000000000")},
        {"return with a negative length", Decoder::ServerUrb,
         submitHeader("00000003 00000001 00000000 00000000 00000000",
                      "00000000 ffffffff 00000000 ffffffff 00000000 0000000000000000")},
        {"unknown return", Decoder::ServerUrb, cat({hex("00000009"), Bytes(44, 0)})},
    };
    // EXPECT lets the remaining cases run after a failure, and the name tells which one it was.
    for (const auto& c : cases)
        EXPECT_EQ(decodeWith(c.decoder, c.input), DecodeStatus::Malformed) << c.name;
}

TEST(UsbipCodec, CutShortInputWaitsForMoreAndNeverSucceeds)
{
    // What is present in these inputs is valid as far as it goes; only the length is wrong. The 47
    // zero bytes mark the boundary with the table above: a 48th makes the header complete and its
    // command unknown, but until then the decoder waits. The OUT submit announces 64 bytes and
    // brings two, and the IN return lacks its only one.
    const MalformedCase cases[] = {
        {"empty", Decoder::OpRequest, {}},
        {"short header", Decoder::OpRequest, hex("0111 80")},
        {"import without its bus id", Decoder::OpRequest, hex("0111 8003 00000000 312d")},
        {"device list missing its devices", Decoder::DevlistReply, hex("0111 0005 00000000 00000003")},
        {"import reply missing its record", Decoder::ImportReply, hex("0111 0003 00000000")},
        {"short URB header", Decoder::ClientUrb, Bytes(47, 0)},
        {"OUT submit missing its data", Decoder::ClientUrb,
         submitHeader("00000001 00000001 00010002 00000000 00000001",
                      "00000000 00000040 00000000 ffffffff 00000000 0000000000000000 0001")},
        {"IN return missing its data", Decoder::ServerUrb,
         submitHeader("00000003 00000001 00000000 00000000 00000000",
                      "00000000 00000001 00000000 ffffffff 00000000 0000000000000000")},
    };
    // Malformed would be as wrong here as Ok, because a receiver would then give up on a message
    // whose remaining bytes were still on their way.
    for (const auto& c : cases)
        EXPECT_EQ(decodeWith(c.decoder, c.input), DecodeStatus::NeedMore) << c.name;
}

}  // namespace
}  // namespace brenvo::usbip
