// The usbip:// source against a scripted server, for what brenvo-board never
// does: a board with other endpoints than ours, or one that answers with a
// whole packet when one byte was asked for.

#include "BoardDescriptors.h"
#include "LastError.h"
#include "ScriptedServer.h"
#include "UsbLibrary.h"
#include "UsbipSource.h"

#include <gtest/gtest.h>

#include <optional>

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
    d.interfaces = {Interface{board::kInterfaceClass, board::kInterfaceSubClass,
                              board::kInterfaceProtocol}};
    return d;
}

// A configuration whose endpoint descriptors say what a case wants: the
// board's own, with the IN endpoint's max packet, the transfer type, or the
// IN endpoint itself changed.
struct Configuration {
    std::uint16_t inMaxPacket = board::kMaxPacket;
    std::uint8_t transferType = board::kTransferBulk;
    bool withIn = true;
};

board::Descriptor descriptorOf(const Configuration& c)
{
    auto descriptor = board::configurationDescriptor(c.transferType);
    // The IN endpoint is the last descriptor of the configuration.
    const std::size_t in = descriptor.size() - board::kEndpointDescriptorSize;
    descriptor[in + 4] = static_cast<std::uint8_t>(c.inMaxPacket);
    descriptor[in + 5] = static_cast<std::uint8_t>(c.inMaxPacket >> 8);
    if (!c.withIn) {
        descriptor.resize(in);
        descriptor[2] = static_cast<std::uint8_t>(descriptor.size());
        descriptor[13] = 1;   // bNumEndpoints
    }
    return descriptor;
}

// Answers the control transfers that follow an import until the first
// transfer on another endpoint, which it returns; none if the client goes
// away first.
std::optional<CmdSubmit> answerSetup(const Socket& socket, Bytes& buffer,
                                     const board::Descriptor& configuration)
{
    for (;;) {
        const auto decoded = decodeClientUrb(ByteView(buffer));
        if (decoded.status == DecodeStatus::NeedMore) {
            if (receiveSome(socket, buffer, deadlineAfter(std::chrono::seconds(3))) != IoStatus::Ok)
                return std::nullopt;
            continue;
        }
        if (decoded.status == DecodeStatus::Malformed) {
            ADD_FAILURE() << "malformed message from the client: " << decoded.error;
            return std::nullopt;
        }
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(decoded.size));
        auto command = std::get<CmdSubmit>(decoded.message);
        if (command.basic.ep != 0)
            return command;
        const auto setup = decodeSetup(command.setup);
        RetSubmit ret;
        ret.basic.seqnum = command.basic.seqnum;
        if (setup.request == board::kRequestGetDescriptor &&
            setup.value >> 8 == board::kDescriptorConfiguration) {
            ret.data.assign(configuration.begin(),
                            configuration.begin() + std::min<std::size_t>(setup.length, configuration.size()));
            ret.actualLength = static_cast<std::uint32_t>(ret.data.size());
        } else {
            ret.status = kStatusStall;
        }
        send(socket, encode(ret));
    }
}

// Lists the board, then imports it: the import's script answers the set-up and
// hands the next transfer to `board`.
std::vector<ScriptedServer::Script> scripts(const Configuration& configuration,
                                            std::function<void(const Socket&, const CmdSubmit&)> board)
{
    return {
        [](const Socket& socket) {
            Bytes buffer;
            receive(socket, buffer, decodeOpRequest);
            DevlistReply list;
            list.devices = {exported()};
            send(socket, encode(list));
        },
        [=](const Socket& socket) {
            Bytes buffer;
            receive(socket, buffer, decodeOpRequest);
            ImportReply reply;
            reply.device = exported();
            reply.device->interfaces.clear();
            send(socket, encode(reply));
            const auto next = answerSetup(socket, buffer, descriptorOf(configuration));
            if (board && next)
                board(socket, *next);
            if (next)
                test::drain(socket);
        },
    };
}

std::unique_ptr<UsbLibrary> libraryFor(const ScriptedServer& server)
{
    std::vector<std::unique_ptr<BoardSource>> sources;
    sources.push_back(makeUsbipSource("127.0.0.1", server.port()));
    return std::make_unique<UsbLibrary>(std::move(sources));
}

// The board answers with a whole packet of its IN endpoint; only the first
// byte was asked for. The read must ask for whole packets of the size the
// board's descriptor gives, and copy out only what was asked.
TEST(UsbipSource, AReadGoesThroughWholePacketsOfTheSizeTheBoardDescribes)
{
    struct Case { std::uint16_t inMaxPacket; std::uint8_t transferType; };
    for (const auto c : {Case{board::kMaxPacket, board::kTransferBulk}, Case{8, board::kTransferBulk},
                         Case{512, board::kTransferBulk}, Case{16, board::kTransferInterrupt}}) {
        SCOPED_TRACE(c.inMaxPacket);
        std::uint32_t askedLength = 0;
        ScriptedServer server(scripts({c.inMaxPacket, c.transferType}, [&](const Socket& socket,
                                                                           const CmdSubmit& read) {
            askedLength = read.transferLength;
            RetSubmit ret;
            ret.basic.seqnum = read.basic.seqnum;
            ret.data = Bytes(read.transferLength, 9);
            ret.data[0] = 5;
            ret.actualLength = static_cast<std::uint32_t>(ret.data.size());
            send(socket, encode(ret));
        }));
        auto library = libraryFor(server);
        ASSERT_EQ(library->deviceCount(board::kDeviceSelector), 1u);
        const auto in = library->open(0, board::kDeviceSelector, board::kPipeName, kDirectionIn, 0);
        ASSERT_NE(in, INVALID_HANDLE_VALUE) << "last error " << GetLastError();
        std::uint8_t reply[board::kMaxPacket] = {};
        std::uint32_t received = 0;
        ASSERT_NE(library->read(in, reply, 1, &received, 1000), 0u) << "last error " << GetLastError();
        EXPECT_EQ(received, 1u);
        EXPECT_EQ(reply[0], 5);
        EXPECT_EQ(reply[1], 0) << "nothing past what was asked for is copied";
        library->close(in);
        EXPECT_EQ(askedLength, c.inMaxPacket);
    }
}

TEST(UsbipSource, AnEndpointTheBoardDoesNotDescribeDoesNotOpen)
{
    ScriptedServer server(scripts({board::kMaxPacket, board::kTransferBulk, false}, nullptr));
    auto library = libraryFor(server);
    ASSERT_EQ(library->deviceCount(board::kDeviceSelector), 1u);
    const auto out = library->open(0, board::kDeviceSelector, board::kPipeName, kDirectionOut, 0);
    EXPECT_NE(out, INVALID_HANDLE_VALUE) << "last error " << GetLastError();
    EXPECT_EQ(library->open(0, board::kDeviceSelector, board::kPipeName, kDirectionIn, 0),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    library->close(out);
}

}  // namespace
}  // namespace brenvo::usbip
