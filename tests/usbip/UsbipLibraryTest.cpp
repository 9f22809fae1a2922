// The USB access library against brenvo-board running as its own process.

#include "ChildProcess.h"
#include "ClosedPort.h"

#include "BoardProtocol.h"
#include "BoardCommands.h"
#include "LastError.h"
#include "UsbLibrary.h"
#include "UsbipClient.h"
#include "CommandScope.h"
#include "sources/usbip/UsbipSource.h"
#include "UsbipSocket.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <cstdio>

namespace brenvo {
namespace {

using namespace std::chrono_literals;
using child::BoardServerProcess;
using Clock = std::chrono::steady_clock;

constexpr const char* kSelector = board::kDeviceSelector;
constexpr const char* kPipe = board::kPipeName;

std::unique_ptr<UsbLibrary> libraryFor(std::uint16_t port)
{
    return std::make_unique<UsbLibrary>(makeUsbipSource("127.0.0.1", port));
}

using test::closedPort;

// The pipes of one board share one import (the contract suite's case); the
// server hands that board to no one else meanwhile.
TEST(UsbipLibrary, ABoardImportedByOneProgramIsRefusedToAnotherUntilReleased)
{
    BoardServerProcess server;
    ASSERT_TRUE(server.running());
    auto library = libraryFor(server.port());
    ASSERT_EQ(library->deviceCount(kSelector), 1u);
    const auto probe = library->open(0, kSelector, nullptr, 0, 0);
    const auto out = library->open(0, kSelector, kPipe, 0, 0);
    const auto in = library->open(0, kSelector, kPipe, 1, 0);
    ASSERT_NE(probe, INVALID_HANDLE_VALUE);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);

    // Another program cannot import the board meanwhile.
    auto other = libraryFor(server.port());
    ASSERT_EQ(other->deviceCount(kSelector), 1u);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(other->open(0, kSelector, kPipe, 0, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    const auto complaint = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(complaint.find("in use"), std::string::npos) << complaint;

    library->close(probe);
    library->close(out);
    library->close(in);
    // Released with its last pipe: now the other one gets it.
    const auto result = additionCommand(*other, 0, 1, 2);
    EXPECT_TRUE(result.ok()) << result.lastError;
    EXPECT_EQ(result.sum, 3);
}

// A board another client really holds is refused within the time-out: the
// busy retry, meant for a moment's hold, does not keep an open past it.
TEST(UsbipLibrary, AnOpenOfABoardHeldByAnotherClientEndsWithinTheTimeout)
{
    BoardServerProcess server;
    ASSERT_TRUE(server.running());
    auto holder = libraryFor(server.port());
    ASSERT_EQ(holder->deviceCount(kSelector), 1u);
    const auto held = holder->open(0, kSelector, nullptr, 0, 0);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    auto other = libraryFor(server.port());
    ASSERT_EQ(other->deviceCount(kSelector), 1u);
    ::testing::internal::CaptureStderr();
    const auto started = Clock::now();
    const auto out = other->open(0, kSelector, kPipe, kDirectionOut, 0);
    const auto error = GetLastError();
    const auto elapsed = Clock::now() - started;
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
    // The window's time-out is 1000 ms; the bound leaves a margin.
    EXPECT_LT(elapsed, 1300ms) << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    holder->close(held);
}

TEST(UsbipLibrary, ABoardTheServerNoLongerExportsIsNotConnected)
{
    // Listed a moment ago, gone when opened: the server answers "no such device".
    BoardServerProcess server;
    ASSERT_TRUE(server.running());
    auto source = makeUsbipSource("127.0.0.1", server.port());
    Failure failure;
    EXPECT_FALSE(source->open(BoardInfo{"1-2", board::kVendorId, board::kProductId},
                              SetupTime{deadlineAfter(kDefaultSetupBudget), kDefaultSetupBudget}, failure));
    EXPECT_EQ(failure.error, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(failure.reason, FailureReason::Gone);
    EXPECT_EQ(failure.step, FailureStep::Import);
    EXPECT_NE(failure.detail.find("1-2"), std::string::npos) << failure.detail;
}

TEST(UsbipLibrary, AnUnreachableServerIsOneLineAndNoBoards)
{
    const auto port = closedPort();
    auto library = libraryFor(port);
    ::testing::internal::CaptureStderr();
    const auto started = Clock::now();
    EXPECT_EQ(library->deviceCount(kSelector), 0u);
    EXPECT_LT(Clock::now() - started, 3s);
    const auto output = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(output.find("usbip://127.0.0.1:" + std::to_string(port)), std::string::npos) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
}

TEST(UsbipLibrary, AReadThatGetsNoReplyTimesOutAndIsUnlinked)
{
    BoardServerProcess server({"--mute-replies"});
    ASSERT_TRUE(server.running());
    auto library = libraryFor(server.port());
    ASSERT_EQ(library->deviceCount(kSelector), 1u);
    const auto started = Clock::now();
    const auto result = additionCommand(*library, 0, 2, 3, {1000, 500});
    const auto took = Clock::now() - started;
    EXPECT_EQ(result.failure, CommandResult::Failure::Read);
    EXPECT_EQ(result.lastError, ERROR_SEM_TIMEOUT);
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 2500ms);
    // The log tells what was answered: the sum never was.
    EXPECT_TRUE(server.waitForLine("board 1-1: 2 + 3 not answered (--mute-replies)"));
    EXPECT_TRUE(server.waitForLine("unlinked"));
    for (const auto& line : server.lines())
        EXPECT_EQ(line.find("= 5"), std::string::npos) << line;
}

TEST(UsbipLibrary, ACommandAfterTheServerRestartedWorks)
{
    auto server = std::make_unique<BoardServerProcess>();
    ASSERT_TRUE(server->running());
    const auto port = server->port();
    auto library = libraryFor(port);
    ASSERT_EQ(library->deviceCount(kSelector), 1u);
    // A probe handle held across the restart keeps the old connection referenced.
    const auto probe = library->open(0, kSelector, nullptr, 0, 0);
    ASSERT_NE(probe, INVALID_HANDLE_VALUE);
    EXPECT_EQ(additionCommand(*library, 0, 4, 5).sum, 9);

    server->kill();
    server = std::make_unique<BoardServerProcess>(std::vector<std::string>{}, port);
    ASSERT_TRUE(server->running());
    ::testing::internal::CaptureStderr();
    const auto result = additionCommand(*library, 0, 6, 7);
    EXPECT_TRUE(result.ok()) << result.lastError;
    EXPECT_EQ(result.sum, 13);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(server->waitForLine("board 1-1: 6 + 7 = 13"));
    library->close(probe);
}

TEST(UsbipLibrary, StopsCleanlyOnSigint)
{
    BoardServerProcess server;
    ASSERT_TRUE(server.running());
    const int status = server.terminate(SIGINT);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(server.waitForLine("stopped", 0ms));
}

TEST(UsbipLibrary, AServerWhoseOutputNobodyReadsServesEveryClient)
{
    BoardServerProcess server({}, 0, BoardServerProcess::Output::Unread);
    ASSERT_TRUE(server.running());
    auto failure = usbip::ImportedDevice::ImportError::None;
    std::string message;
    auto device = usbip::ImportedDevice::import("127.0.0.1", server.port(), "1-1", failure, message);
    ASSERT_TRUE(device) << message;
    // Each addition is a log line: far more than the pipe and the queue hold.
    constexpr int kAdditions = 6000;
    for (int i = 0; i < kAdditions; ++i) {
        const std::uint8_t packet[] = {0, static_cast<std::uint8_t>(i), 1};
        std::uint8_t reply[64] = {};
        std::uint32_t actual = 0;
        ASSERT_EQ(device->transferOut(1, packet, 3, actual, 1000ms), usbip::TransferResult::Ok) << i;
        ASSERT_EQ(device->transferIn(1, reply, 64, actual, 1000ms), usbip::TransferResult::Ok) << i;
        ASSERT_EQ(reply[0], static_cast<std::uint8_t>(i + 1)) << i;
    }
    const auto list = usbip::listDevices("127.0.0.1", server.port());
    EXPECT_TRUE(list.ok) << list.error;
    // Once output moves again, the log says what it left out, and goes on.
    server.resumeReading();
    EXPECT_TRUE(server.waitForLine("log lines dropped"));
    device.reset();
    EXPECT_TRUE(server.waitForLine("board 1-1: released by"));
}

TEST(UsbipLibrary, ListensOnAnIpv6AddressInBrackets)
{
    std::string error;
    if (!usbip::listenTcp("::1", 0, error))
        GTEST_SKIP() << "no IPv6 loopback here: " << error;
    BoardServerProcess server({"--address", "[::1]"});
    ASSERT_TRUE(server.running());
    const auto list = usbip::listDevices("::1", server.port());
    EXPECT_TRUE(list.ok) << list.error;

    for (const char* bad : {"[abc]", "[::1", "[]"}) {
        BoardServerProcess refused({"--address", bad});
        EXPECT_FALSE(refused.running()) << bad;
        const int status = refused.terminate(SIGTERM);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << bad;
    }
}

// The Linux usbip tool as a real peer.
TEST(UsbipTool, ListsTheExportedBoards)
{
    ASSERT_STRNE(USBIP_TOOL_PATH, "") << "the usbip tool is missing: install the Debian package usbip (scripts/deps test)";
    BoardServerProcess server({"--boards", "2"});
    ASSERT_TRUE(server.running());
    const auto command = std::string(USBIP_TOOL_PATH) + " --tcp-port " + std::to_string(server.port()) +
                         " list -r 127.0.0.1 2>&1";
    const auto [output, status] = brenvo::child::runShell(command);
    EXPECT_EQ(status, 0) << output;
    // Vendor and product names depend on the installed usb.ids; the numbers do not.
    for (const char* text : {"1-1:", "1-2:", "(04d8:0011)", "/sys/devices/platform/brenvo-board/usb1/1-1",
                             "(ff/00/00)"})
        EXPECT_NE(output.find(text), std::string::npos) << text << " missing in:\n" << output;
}

}  // namespace
}  // namespace brenvo
