// The usbip:// source against a scripted server, for what brenvo-board never
// does: a board with other endpoints than ours, one that answers with a whole
// packet when one byte was asked for, one exported unconfigured, an import
// refused while the server is busy.

#include "BoardCommands.h"
#include "BoardDescriptors.h"
#include "LastError.h"
#include "ScriptedServer.h"
#include "UsbLibrary.h"
#include "sources/usbip/UsbipSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <unistd.h>
#include <iterator>
#include <optional>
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
    d.interfaces = {Interface{board::kInterfaceClass, board::kInterfaceSubClass,
                              board::kInterfaceProtocol}};
    return d;
}

// A configuration whose endpoint descriptors say what a case wants: the
// board's own, with the IN endpoint's max packet, the transfer type, or the
// IN endpoint itself changed, or class-specific descriptors of `extra` bytes
// in all between the interface and its endpoints.
struct Configuration {
    std::uint16_t inMaxPacket = board::kMaxPacket;
    std::uint8_t transferType = board::kTransferBulk;
    bool withIn = true;
    std::size_t extra = 0;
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
    constexpr std::uint8_t kClassSpecificInterface = 0x24;
    // Right after the interface descriptor, which follows the configuration's own.
    const auto endpoints = static_cast<std::ptrdiff_t>(2 * board::kConfigurationDescriptorSize);
    for (std::size_t left = c.extra; left > 0;) {
        const auto length = static_cast<std::uint8_t>(std::min<std::size_t>(left, 50));
        board::Descriptor padding(length, 0);
        padding[0] = length;
        padding[1] = kClassSpecificInterface;
        descriptor.insert(descriptor.begin() + endpoints, padding.begin(), padding.end());
        left -= length;
    }
    descriptor[2] = static_cast<std::uint8_t>(descriptor.size());
    descriptor[3] = static_cast<std::uint8_t>(descriptor.size() >> 8);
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
// hands the next transfer to `board`, with what has come after it.
std::vector<ScriptedServer::Script> scripts(const Configuration& configuration,
                                            std::function<void(const Socket&, Bytes&, const CmdSubmit&)> board)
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
                board(socket, buffer, *next);
            if (next)
                test::drain(socket);
        },
    };
}

std::unique_ptr<UsbLibrary> libraryFor(const ScriptedServer& server)
{
    return std::make_unique<UsbLibrary>(makeUsbipSource("127.0.0.1", server.port()));
}

// The board answers with a whole packet of its IN endpoint; only the first
// byte was asked for. The read must ask for whole packets of the size the
// board's descriptor gives, and copy out only what was asked. A configuration
// longer than the first request for it is read whole: its endpoints come last.
TEST(UsbipSource, AReadGoesThroughWholePacketsOfTheSizeTheBoardDescribes)
{
    struct Case { std::uint16_t inMaxPacket; std::uint8_t transferType; std::size_t extra; };
    for (const auto c : {Case{board::kMaxPacket, board::kTransferBulk, 0}, Case{8, board::kTransferBulk, 0},
                         Case{512, board::kTransferBulk, 0}, Case{16, board::kTransferInterrupt, 0},
                         Case{8, board::kTransferBulk, 240}, Case{8, board::kTransferBulk, 600}}) {
        SCOPED_TRACE(std::to_string(c.inMaxPacket) + ", " + std::to_string(c.extra) + " bytes more");
        std::uint32_t askedLength = 0;
        ScriptedServer server(scripts({c.inMaxPacket, c.transferType, true, c.extra}, [&](const Socket& socket, Bytes&,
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

// The addition through the library, its two submits written together: an OUT
// that fails is the command's write failure, with its record; an answer the
// server gives for a request never sent is the read's, the connection gone,
// and never a sum.
TEST(UsbipSource, AnAdditionsFailuresAreTheCallsTheyBelongTo)
{
    struct Case {
        const char* name;
        bool outStalls;
        CommandResult::Failure failure;
        FailureReason reason;
        FailureStep step;
    };
    for (const auto c : {Case{"the OUT stalls", true, CommandResult::Failure::Write, FailureReason::IoError,
                              FailureStep::Write},
                         Case{"an answer for a request never sent", false, CommandResult::Failure::Read,
                              FailureReason::Gone, FailureStep::Read}}) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(scripts({}, [&](const Socket& socket, Bytes& buffer, const CmdSubmit& out) {
            const auto in = std::get<CmdSubmit>(receive(socket, buffer, decodeClientUrb));
            RetSubmit outRet;
            outRet.basic.seqnum = out.basic.seqnum;
            outRet.status = c.outStalls ? kStatusStall : 0;
            outRet.actualLength = c.outStalls ? 0 : out.transferLength;
            send(socket, encode(outRet));
            RetSubmit sum;
            sum.basic.seqnum = c.outStalls ? in.basic.seqnum : in.basic.seqnum + 100;
            sum.data = {5};
            sum.actualLength = 1;
            send(socket, encode(sum));
        }));
        auto library = libraryFor(server);
        ASSERT_EQ(library->deviceCount(board::kDeviceSelector), 1u);
        ::testing::internal::CaptureStderr();
        const auto result = additionCommand(*library, 0, 2, 3);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(result.failure, c.failure);
        EXPECT_EQ(result.why.reason, c.reason);
        EXPECT_EQ(result.why.step, c.step);
        EXPECT_EQ(result.sum, 0);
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

constexpr const char* kSelector = board::kDeviceSelector;
constexpr const char* kPipe = board::kPipeName;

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

// Answers one import with `device`, then takes every submit and records it:
// the configuration descriptor is given, SET_CONFIGURATION taken, other
// control requests refused; OUT transfers are taken, IN ones answered with
// `inReply`.
constexpr std::uint8_t kSetConfiguration = 9;

// The submits after the set-up: those on endpoint 1.
std::vector<CmdSubmit> onEndpoint1(const std::vector<CmdSubmit>& submits)
{
    std::vector<CmdSubmit> found;
    std::copy_if(submits.begin(), submits.end(), std::back_inserter(found),
                 [](const CmdSubmit& c) { return c.basic.ep == board::kEndpointNumber; });
    return found;
}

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
            if (command.basic.ep == 0) {
                const auto setup = decodeSetup(command.setup);
                if (setup.request == board::kRequestGetDescriptor) {
                    const auto configuration = board::configurationDescriptor();
                    ret.data.assign(configuration.begin(),
                                    configuration.begin() + std::min<std::size_t>(setup.length, configuration.size()));
                } else if (setup.request != kSetConfiguration) {
                    ret.status = kStatusStall;
                }
            } else if (command.basic.direction == kDirIn) {
                ret.data = inReply;
            }
            ret.actualLength = static_cast<std::uint32_t>(
                command.basic.direction == kDirIn ? ret.data.size() : command.data.size());
            send(socket, encode(ret));
        }
    };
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
            auto library = libraryFor(server);
            ASSERT_EQ(library->deviceCount(kSelector), 1u);
            EXPECT_TRUE(ledCommand(*library, 0, board::LedState::Green).ok());
            library.reset();   // releases the lingering import, and the script ends
        }
        // SET_CONFIGURATION, if sent, comes before the first transfer on the board's pipes.
        std::vector<CmdSubmit> configurations;
        for (const auto& submit : submits) {
            if (submit.basic.ep == board::kEndpointNumber)
                break;
            if (decodeSetup(submit.setup).request == kSetConfiguration)
                configurations.push_back(submit);
        }
        ASSERT_EQ(configurations.size(), c.setConfigurationExpected ? 1u : 0u);
        if (c.setConfigurationExpected) {
            const auto& set = configurations.front();
            EXPECT_EQ(set.basic.direction, kDirOut);
            EXPECT_EQ(set.transferLength, 0u);
            EXPECT_EQ(decodeSetup(set.setup), (SetupPacket{0x00, kSetConfiguration, board::kConfigurationValue, 0, 0}));
        }
        const auto pipes = onEndpoint1(submits);
        ASSERT_EQ(pipes.size(), 1u);
        EXPECT_EQ(pipes[0].data, (Bytes{1, 2}));
    }
}

// A server that breaks the connection when a request comes behind the import,
// before its reply: the board is imported again, waiting for the reply, and
// the command works.
TEST(UsbipSource, AServerThatTakesNoRequestBehindTheImportIsAskedInTurn)
{
    std::vector<CmdSubmit> submits;
    const ScriptedServer::Script breaks = [](const Socket& socket) {
        Bytes buffer;
        receive(socket, buffer, decodeOpRequest);
        receive(socket, buffer, decodeClientUrb);   // the early request: hung up on
    };
    ScriptedServer server({listing(), breaks, importing(exported(), submits)});
    auto library = libraryFor(server);
    ASSERT_EQ(library->deviceCount(kSelector), 1u);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(ledCommand(*library, 0, board::LedState::Green).ok());
    ::testing::internal::GetCapturedStderr();
    library.reset();
    EXPECT_EQ(onEndpoint1(submits).size(), 1u);
}

// Within a command the configuration descriptor is read once per board: the
// capture's description of the board takes the one the set-up read, and asks
// only for the device descriptor.
TEST(UsbipSource, ACaptureAsksTheBoardForNoDescriptorTheSetUpRead)
{
    std::vector<CmdSubmit> submits;
    {
        ScriptedServer server({listing(), importing(exported(), submits, Bytes{5})});
        auto library = libraryFor(server);
        const auto path = (std::filesystem::temp_directory_path() /
                           ("brenvo-descriptors-" + std::to_string(::getpid()) + ".pcap"))
                              .string();
        std::string error;
        ASSERT_TRUE(library->captureTo(path, error)) << error;
        ASSERT_EQ(library->deviceCount(kSelector), 1u);
        EXPECT_TRUE(additionCommand(*library, 0, 2, 3).ok());
        library.reset();
        std::filesystem::remove(path);
    }
    std::map<std::uint8_t, int> asked;   // by descriptor type
    for (const auto& submit : submits)
        if (const auto setup = decodeSetup(submit.setup); submit.basic.ep == 0 && setup.request == board::kRequestGetDescriptor)
            ++asked[static_cast<std::uint8_t>(setup.value >> 8)];
    EXPECT_EQ(asked[board::kDescriptorConfiguration], 1);
    EXPECT_EQ(asked[board::kDescriptorDevice], 1);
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
    {
        ScriptedServer server({listing(), busy, busy, importing(exported(), submits)});
        auto library = libraryFor(server);
        ASSERT_EQ(library->deviceCount(kSelector), 1u);
        EXPECT_TRUE(ledCommand(*library, 0, board::LedState::Red).ok()) << "last error " << GetLastError();
        library.reset();   // releases the kept import, and the script ends
    }
    const auto pipes = onEndpoint1(submits);
    ASSERT_EQ(pipes.size(), 1u);
    EXPECT_EQ(pipes[0].data, (Bytes{1, 1}));
}

TEST(UsbipSource, CommandsBackToBackShareOneImportThatIsReleasedSoonAfter)
{
    std::vector<CmdSubmit> submits;
    std::atomic<bool> released{false};
    ScriptedServer server({listing(), [&](const Socket& socket) {
                               importing(exported(), submits, Bytes{7})(socket);
                               released = true;
                           }});
    auto library = libraryFor(server);
    ASSERT_EQ(library->deviceCount(kSelector), 1u);
    // The scripted server takes one import only: each command after the first
    // must go over the import the first one made.
    for (std::uint8_t state = 0; state < 3; ++state) {
        EXPECT_TRUE(ledCommand(*library, 0, static_cast<board::LedState>(state)).ok());
        const auto in = library->open(0, kSelector, kPipe, kDirectionIn, 0);
        ASSERT_NE(in, INVALID_HANDLE_VALUE);
        std::uint8_t answer = 0;
        std::uint32_t received = 0;
        EXPECT_NE(library->read(in, &answer, 1, &received, 1000), 0u);
        EXPECT_EQ(answer, 7);
        library->close(in);
        EXPECT_EQ(library->openConnectionCount(), 0u);
    }
    // Released on its own while the library lives on (within a few hundred ms;
    // the bound here is generous).
    for (int i = 0; i < 300 && !released; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(released);
    EXPECT_EQ(onEndpoint1(submits).size(), 6u);
}

TEST(UsbipSource, ABoardTheServerHidesWhileThisSourceHoldsItStillCounts)
{
    // usbipd leaves an imported board out of its device list, and one it is
    // still resetting after a release.
    const auto emptyList = [](const Socket& socket) {
        Bytes buffer;
        receive(socket, buffer, decodeOpRequest);
        send(socket, encode(DevlistReply{}));
    };
    std::vector<CmdSubmit> submits;
    ScriptedServer server({listing(), importing(exported(), submits), emptyList, emptyList, emptyList},
                          ScriptedServer::Connections::Overlapping);
    auto library = libraryFor(server);
    ASSERT_EQ(library->deviceCount(kSelector), 1u);
    const auto out = library->open(0, kSelector, kPipe, kDirectionOut, 0);
    ASSERT_NE(out, INVALID_HANDLE_VALUE) << "last error " << GetLastError();
    EXPECT_EQ(library->deviceCount(kSelector), 1u) << "while its pipe is open";
    library->close(out);
    EXPECT_EQ(library->deviceCount(kSelector), 1u) << "just released";
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(library->deviceCount(kSelector), 0u) << "long after the release, the server's word counts";
}

}  // namespace
}  // namespace brenvo::usbip
