// The usbip:// source against a scripted server, for what brenvo-board never
// does: a board that answers with a whole packet when one byte was asked for.

#include "LastError.h"
#include "ScriptedServer.h"
#include "UsbLibrary.h"
#include "UsbipSource.h"

#include <gtest/gtest.h>

namespace brenvo::usbip {
namespace {

using test::receive;
using test::ScriptedServer;
using test::send;

// The scripted board as a device list describes it, interface and all.
Device exported()
{
    auto d = test::board();
    d.path = "/sys/devices/scripted/usb1/1-1";
    d.numConfigurations = 1;
    d.numInterfaces = 1;
    d.interfaces = {Interface{0xff, 0, 0}};
    return d;
}

TEST(UsbipSource, AReplyLongerThanAskedIsReadThroughAWholePacket)
{
    std::uint32_t askedLength = 0;
    ScriptedServer server({
        [](const Socket& socket) {
            Bytes buffer;
            receive(socket, buffer, decodeOpRequest);
            DevlistReply list;
            list.devices = {exported()};
            send(socket, encode(list));
        },
        [&](const Socket& socket) {
            Bytes buffer;
            receive(socket, buffer, decodeOpRequest);
            ImportReply reply;
            reply.device = exported();
            reply.device->interfaces.clear();
            send(socket, encode(reply));
            const auto read = std::get<CmdSubmit>(receive(socket, buffer, decodeClientUrb));
            askedLength = read.transferLength;
            // The board answers with a whole packet; only its first byte was asked for.
            RetSubmit ret;
            ret.basic.seqnum = read.basic.seqnum;
            ret.data = Bytes(std::min<std::uint32_t>(read.transferLength, 64), 9);
            ret.data[0] = 5;
            ret.actualLength = static_cast<std::uint32_t>(ret.data.size());
            send(socket, encode(ret));
            test::drain(socket);
        },
    });

    std::vector<std::unique_ptr<BoardSource>> sources;
    sources.push_back(makeUsbipSource("127.0.0.1", server.port()));
    UsbLibrary library(std::move(sources));
    ASSERT_EQ(library.deviceCount("vid_04d8&pid_0011"), 1u);
    const auto in = library.open(0, "vid_04d8&pid_0011", "\\MCHP_EP1", kDirectionIn, 0);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    std::uint8_t reply[64] = {};
    std::uint32_t received = 0;
    ASSERT_NE(library.read(in, reply, 1, &received, 1000), 0u) << "last error " << GetLastError();
    EXPECT_EQ(received, 1u);
    EXPECT_EQ(reply[0], 5);
    EXPECT_EQ(reply[1], 0) << "nothing past what was asked for is copied";
    library.close(in);
    EXPECT_EQ(askedLength, 64u);
}

}  // namespace
}  // namespace brenvo::usbip
