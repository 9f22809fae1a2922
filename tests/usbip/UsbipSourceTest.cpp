// The usbip:// source against a scripted server, for what brenvo-board never
// does: a board that answers with a whole packet when one byte was asked for,
// a board exported unconfigured, an import refused while the server is busy.

#include "LastError.h"
#include "ScriptedServer.h"
#include "UsbLibrary.h"
#include "UsbipSource.h"

#include <gtest/gtest.h>

#include <thread>

namespace brenvo::usbip {
namespace {

using namespace std::chrono_literals;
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

constexpr char kSelector[] = "vid_04d8&pid_0011";
constexpr char kPipe[] = "\\MCHP_EP1";

ScriptedServer::Script listing()
{
    return [](const Socket& socket) {
        Bytes buffer;
        receive(socket, buffer, decodeOpRequest);
        DevlistReply list;
        list.devices = {exported()};
        send(socket, encode(list));
    };
}

// Answers one import with `device`, then takes every submit: OUT ones are
// recorded and answered, IN ones answered with `inReply`.
ScriptedServer::Script importing(Device device, std::vector<CmdSubmit>& submits, Bytes inReply = {})
{
    return [device = std::move(device), &submits, inReply](const Socket& socket) {
        Bytes buffer;
        receive(socket, buffer, decodeOpRequest);
        ImportReply reply;
        reply.device = device;
        reply.device->interfaces.clear();
        send(socket, encode(reply));
        for (;;) {
            const auto decoded = decodeClientUrb(ByteView(buffer));
            if (decoded.status == DecodeStatus::NeedMore) {
                if (receiveSome(socket, buffer, deadlineAfter(3s)) != IoStatus::Ok)
                    return;   // the client released the board
                continue;
            }
            ASSERT_EQ(decoded.status, DecodeStatus::Ok);
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(decoded.size));
            const auto command = std::get<CmdSubmit>(decoded.message);
            submits.push_back(command);
            RetSubmit ret;
            ret.basic.seqnum = command.basic.seqnum;
            if (command.basic.direction == kDirIn && command.basic.ep != 0)
                ret.data = inReply;
            ret.actualLength = static_cast<std::uint32_t>(
                command.basic.direction == kDirIn ? ret.data.size() : command.data.size());
            send(socket, encode(ret));
        }
    };
}

std::unique_ptr<UsbLibrary> libraryFor(std::uint16_t port)
{
    std::vector<std::unique_ptr<BoardSource>> sources;
    sources.push_back(makeUsbipSource("127.0.0.1", port));
    return std::make_unique<UsbLibrary>(std::move(sources));
}

bool writeLed(UsbApi& library, std::uint8_t state)
{
    const auto out = library.open(0, kSelector, kPipe, kDirectionOut, 0);
    if (out == INVALID_HANDLE_VALUE)
        return false;
    const std::uint8_t packet[] = {1, state};
    std::uint32_t sent = 0;
    const bool ok = library.write(out, packet, sizeof packet, &sent, 1000) != 0 && sent == sizeof packet;
    library.close(out);
    return ok;
}

TEST(UsbipSource, AnUnconfiguredBoardIsBroughtToItsConfigurationAndAConfiguredOneIsLeftAlone)
{
    struct Case {
        std::uint8_t exportedConfiguration;
        bool setConfigurationExpected;
    };
    for (const auto c : {Case{0, true}, Case{1, false}}) {
        SCOPED_TRACE("exported with configuration " + std::to_string(c.exportedConfiguration));
        std::vector<CmdSubmit> submits;
        auto device = exported();
        device.configurationValue = c.exportedConfiguration;
        {
            ScriptedServer server({listing(), importing(device, submits)});
            auto library = libraryFor(server.port());
            ASSERT_EQ(library->deviceCount(kSelector), 1u);
            EXPECT_TRUE(writeLed(*library, 2));
            library.reset();   // releases the lingering import, and the script ends
        }
        ASSERT_EQ(submits.size(), c.setConfigurationExpected ? 2u : 1u);
        if (c.setConfigurationExpected) {
            const auto& set = submits.front();
            EXPECT_EQ(set.basic.ep, 0u);
            EXPECT_EQ(set.basic.direction, kDirOut);
            EXPECT_EQ(set.transferLength, 0u);
            EXPECT_EQ(decodeSetup(set.setup), (SetupPacket{0x00, 9, 1, 0, 0}));
        }
        const auto& led = submits.back();
        EXPECT_EQ(led.basic.ep, 1u);
        EXPECT_EQ(led.data, (Bytes{1, 2}));
    }
}

TEST(UsbipSource, AnImportRefusedAsBusyIsAskedAgain)
{
    // usbip-host refuses imports while it resets the device after a release.
    const auto busy = [](const Socket& socket) {
        Bytes buffer;
        receive(socket, buffer, decodeOpRequest);
        ImportReply reply;
        reply.status = kStatusDeviceBusy;
        send(socket, encode(reply));
    };
    std::vector<CmdSubmit> submits;
    ScriptedServer server({listing(), busy, busy, importing(exported(), submits)});
    auto library = libraryFor(server.port());
    ASSERT_EQ(library->deviceCount(kSelector), 1u);
    EXPECT_TRUE(writeLed(*library, 1)) << "last error " << GetLastError();
    library.reset();
    ASSERT_EQ(submits.size(), 1u);
    EXPECT_EQ(submits[0].data, (Bytes{1, 1}));
}

TEST(UsbipSource, CommandsBackToBackShareOneImportThatIsReleasedSoonAfter)
{
    std::vector<CmdSubmit> submits;
    bool released = false;
    const auto started = Clock::now();
    auto releasedAfter = Clock::duration::zero();
    ScriptedServer server({listing(), [&](const Socket& socket) {
                               importing(exported(), submits, Bytes{7})(socket);
                               released = true;
                               releasedAfter = Clock::now() - started;
                           }});
    auto library = libraryFor(server.port());
    ASSERT_EQ(library->deviceCount(kSelector), 1u);
    // The scripted server takes one import only: each command after the first
    // must go over the import the first one made.
    for (std::uint8_t state = 0; state < 3; ++state) {
        EXPECT_TRUE(writeLed(*library, state));
        const auto in = library->open(0, kSelector, kPipe, kDirectionIn, 0);
        ASSERT_NE(in, INVALID_HANDLE_VALUE);
        std::uint8_t answer = 0;
        std::uint32_t received = 0;
        EXPECT_NE(library->read(in, &answer, 1, &received, 1000), 0u);
        EXPECT_EQ(answer, 7);
        library->close(in);
        EXPECT_EQ(library->openConnectionCount(), 0u);
    }
    // Released on its own while the library lives on, within a few hundred ms.
    for (int i = 0; i < 300 && !released; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(released);
    EXPECT_LT(releasedAfter, 5s);
    EXPECT_EQ(submits.size(), 6u);
}

}  // namespace
}  // namespace brenvo::usbip
