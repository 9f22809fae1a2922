// The usb source through real libusb, against boards emulated on usbfs.
#include "UmockdevTest.h"

#include "BoardProtocol.h"
#include "LastError.h"
#include "BoardCommands.h"
#include "sources/libusb/LibusbSource.h"
#include "access/UdevRule.h"
#include "UsbLibrary.h"

#include <chrono>
#include <iostream>
#include <thread>

using namespace brenvo;
using namespace brenvo::test;
using namespace std::chrono;

namespace {

constexpr const char* kSelector = board::kDeviceSelector;
constexpr const char* kPipe = board::kPipeName;
constexpr milliseconds kCloseWait{2000};

std::unique_ptr<UsbLibrary> usbLibrary()
{
    return std::make_unique<UsbLibrary>(makeLibusbSource());
}

// The addition's answer over both pipes; -1 on any failure.
int add(BoardPipes& pipes, std::uint8_t a, std::uint8_t b)
{
    const auto result = pipes.add(a, b);
    return result.ok() ? result.sum : -1;
}

class LibusbSourceTest : public UmockdevTest {
protected:
    // Nothing held after a command: no handle or connection in the library,
    // every claim of the interface released and every node closed again.
    void expectAllLetGo(const UsbLibrary& library, const EmulatedBoard& board)
    {
        EXPECT_EQ(library.openHandleCount(), 0u);
        EXPECT_EQ(library.openConnectionCount(), 0u);
        const auto counters = board.counters();
        EXPECT_EQ(counters.releases, counters.claims);
        EXPECT_TRUE(board.waitUntilAllClosed(kCloseWait))
            << board.openNodes() << " of " << counters.opens << " opens not closed";
    }

    // One board on port 1, a library that has counted it, and both pipes of
    // instance 0 open.
    struct OneBoard {
        EmulatedBoard& board;
        std::unique_ptr<UsbLibrary> library;
        std::unique_ptr<BoardPipes> pipes;
    };
    OneBoard openOneBoard(bool interruptEndpoints = false)
    {
        auto& board = testbed().addBoard(1, interruptEndpoints);
        auto library = usbLibrary();
        EXPECT_EQ(library->deviceCount(kSelector), 1u);
        auto pipes = std::make_unique<BoardPipes>(*library, 0);
        EXPECT_TRUE(pipes->opened().ok()) << pipes->opened().lastError;
        return {board, std::move(library), std::move(pipes)};
    }
    void closeOneBoard(OneBoard& one)
    {
        one.pipes.reset();
        expectAllLetGo(*one.library, one.board);
    }
};

// --- enumeration ----------------------------------------------------------

TEST_F(LibusbSourceTest, TheRootHubIsOnTheBusButOnlyBoardsAreCounted)
{
    auto library = usbLibrary();
    EXPECT_EQ(library->deviceCount(kSelector), 0u);
    EXPECT_EQ(library->deviceCount("vid_1d6b&pid_0002"), 1u);
    EXPECT_EQ(library->open(0, kSelector, nullptr, kDirectionIn, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(LibusbSourceTest, InstancesFollowPortOrderNotPluggingOrder)
{
    // Plugged into port 3 first, so it has the lower device number.
    auto& onPort3 = testbed().addBoard(3);
    auto& onPort1 = testbed().addBoard(1);
    for (int run = 0; run < 2; ++run) {  // a new libusb context each run
        auto library = usbLibrary();
        ASSERT_EQ(library->deviceCount(kSelector), 2u);
        EXPECT_TRUE(ledCommand(*library, 0, board::LedState::Red).ok()) << "run " << run;
        EXPECT_TRUE(ledCommand(*library, 1, board::LedState::Green).ok()) << "run " << run;
        EXPECT_EQ(onPort1.firmware().leds(), (board::Leds{true, false})) << "run " << run;
        EXPECT_EQ(onPort3.firmware().leds(), (board::Leds{false, true})) << "run " << run;
        const auto off = board::ledPacket(board::LedState::Off);
        onPort1.firmware().receive(off.data(), off.size());
        onPort3.firmware().receive(off.data(), off.size());
    }
}

TEST_F(LibusbSourceTest, EachCountSeesBoardsPluggedInOrPulledOutSinceTheLast)
{
    auto& first = testbed().addBoard(1);
    auto library = usbLibrary();
    EXPECT_EQ(library->deviceCount(kSelector), 1u);
    auto& second = testbed().addBoard(2);
    EXPECT_EQ(library->deviceCount(kSelector), 2u);
    testbed().removeBoard(first);
    EXPECT_EQ(library->deviceCount(kSelector), 1u);
    // What is left is the board on port 2, now instance 0.
    EXPECT_TRUE(ledCommand(*library, 0, board::LedState::Red).ok());
    EXPECT_EQ(second.firmware().leds(), (board::Leds{true, false}));
    expectAllLetGo(*library, second);
}

// The usb source tells of boards coming and going (libusb's hotplug events,
// from the testbed's uevents), so that a watcher need not list it on a timer;
// a wait in which nothing happens says so.
TEST_F(LibusbSourceTest, TellsOfBoardsComingAndGoing)
{
    auto library = usbLibrary();
    ASSERT_TRUE(library->changesReported());
    EXPECT_EQ(library->deviceCount(kSelector), 0u);
    EXPECT_FALSE(library->waitForChange(milliseconds(100)));

    auto& board = testbed().addBoard(1);
    EXPECT_TRUE(library->waitForChange(seconds(10)));
    EXPECT_EQ(library->deviceCount(kSelector), 1u);
    EXPECT_FALSE(library->waitForChange(milliseconds(100)));

    testbed().removeBoard(board);
    EXPECT_TRUE(library->waitForChange(seconds(10)));
    EXPECT_EQ(library->deviceCount(kSelector), 0u);
}

// --- exchanges ------------------------------------------------------------

// Bulk endpoints are the contract suite's; a board with interrupt ones is
// driven with interrupt transfers.
TEST_F(LibusbSourceTest, InterruptEndpointsCarryTheExchange)
{
    auto one = openOneBoard(/*interruptEndpoints=*/true);
    EXPECT_EQ(one.library->openConnectionCount(), 1u);
    EXPECT_EQ(one.board.counters().claims, 1);

    EXPECT_EQ(add(*one.pipes, 2, 3), 5);
    EXPECT_EQ(add(*one.pipes, 200, 100), 44);  // the board answers the low byte
    EXPECT_EQ(one.board.counters().wrongType, 0);
    closeOneBoard(one);
}

TEST_F(LibusbSourceTest, AFaultOnOneBoardLeavesTheOtherAlone)
{
    auto& first = testbed().addBoard(1);
    auto& second = testbed().addBoard(2);
    auto library = usbLibrary();
    ASSERT_EQ(library->deviceCount(kSelector), 2u);
    {
        BoardPipes a(*library, 0), b(*library, 1);
        second.setFault(Fault::Stall);
        EXPECT_EQ(add(b, 1, 2), -1);
        EXPECT_EQ(add(a, 1, 2), 3);
    }
    expectAllLetGo(*library, first);
    expectAllLetGo(*library, second);
}

// --- faults ---------------------------------------------------------------

enum class Step { Write, Read };

struct FaultCase {
    const char* name;
    Fault fault;
    Step step;
    std::uint32_t timeoutMs;
    std::uint32_t lastError;  // ERROR_SUCCESS: the call succeeds
    std::uint32_t count;      // bytes moved when it succeeds
    milliseconds atLeast;
    milliseconds atMost;      // generous: a loaded 2-core CI machine
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultTest : public LibusbSourceTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, GivesItsLastErrorInTime)
{
    const FaultCase& c = GetParam();
    auto one = openOneBoard();
    auto& [board, library, pipes] = one;
    // The answer to 2 + 3 waits on the board, so a read has something to get.
    const auto addition = board::additionPacket(2, 3);
    board.firmware().receive(addition.data(), addition.size());
    board.setFault(c.fault);

    std::uint8_t buffer[board::kMaxPacket] = {};
    std::uint32_t count = 0xdead;
    const auto start = steady_clock::now();
    const std::uint32_t result =
        c.step == Step::Write ? library->write(pipes->out(), addition.data(), addition.size(), &count, c.timeoutMs)
                              : library->read(pipes->in(), buffer, 1, &count, c.timeoutMs);
    const std::uint32_t error = GetLastError();
    const auto took = duration_cast<milliseconds>(steady_clock::now() - start);
    std::cout << "[ measured ] " << c.name << ": last error " << error << " after " << took.count()
              << " ms\n";

    EXPECT_EQ(error, c.lastError);
    EXPECT_EQ(result != 0, c.lastError == ERROR_SUCCESS);
    if (c.lastError == ERROR_SUCCESS) {
        EXPECT_EQ(count, c.count);
        if (c.step == Step::Read && c.count == 1) {
            EXPECT_EQ(buffer[0], 5);
        }
    }
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
    closeOneBoard(one);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    testing::Values(
        FaultCase{"StalledWrite", Fault::Stall, Step::Write, 1000, ERROR_GEN_FAILURE, 0,
                  milliseconds(0), milliseconds(500)},
        FaultCase{"StalledRead", Fault::Stall, Step::Read, 1000, ERROR_GEN_FAILURE, 0,
                  milliseconds(0), milliseconds(500)},
        FaultCase{"ShortReply", Fault::ShortReply, Step::Read, 1000, ERROR_SUCCESS, 0,
                  milliseconds(0), milliseconds(500)},
        FaultCase{"LongerReplyThanAsked", Fault::LongReply, Step::Read, 1000, ERROR_SUCCESS, 1,
                  milliseconds(0), milliseconds(500)},
        FaultCase{"VanishedOnWrite", Fault::Vanished, Step::Write, 1000, ERROR_DEVICE_NOT_CONNECTED,
                  0, milliseconds(0), milliseconds(500)},
        FaultCase{"VanishedOnRead", Fault::Vanished, Step::Read, 1000, ERROR_DEVICE_NOT_CONNECTED,
                  0, milliseconds(0), milliseconds(500)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LibusbSourceTest, NeverAnsweredReadIsCancelledOnTheBoard)
{
    auto one = openOneBoard();
    auto& [board, library, pipes] = one;
    board.setFault(Fault::NeverAnswer);
    std::uint8_t buffer[board::kMaxPacket];
    std::uint32_t count = 0;
    EXPECT_EQ(library->read(pipes->in(), buffer, 1, &count, 200), 0u);
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    EXPECT_EQ(board.counters().discards, 1);
    // The board answers again: the next exchange gets its own answer, not a stale one.
    board.setFault(Fault::None);
    EXPECT_EQ(add(*pipes, 7, 8), 15);
    closeOneBoard(one);
}

TEST_F(LibusbSourceTest, ReplyLongerThanAskedLeavesNothingBehind)
{
    auto one = openOneBoard();
    one.board.setFault(Fault::LongReply);
    EXPECT_EQ(add(*one.pipes, 1, 2), 3);
    EXPECT_EQ(add(*one.pipes, 4, 5), 9);
    closeOneBoard(one);
}

TEST_F(LibusbSourceTest, AccessDeniedNamesTheUdevRuleOnce)
{
    auto& board = testbed().addBoard(1);
    auto library = usbLibrary();
    ASSERT_EQ(library->deviceCount(kSelector), 1u);  // counted from sysfs, without opening
    testing::internal::CaptureStderr();
    PipeHandle out = INVALID_HANDLE_VALUE, in = INVALID_HANDLE_VALUE;
    std::uint32_t outError = 0, inError = 0;
    {
        DeniedAccess denied(testbed(), board);
        if (!denied.active()) {
            testing::internal::GetCapturedStderr();
            GTEST_SKIP() << "cannot deny access here: " << denied.problem();
        }
        out = library->open(0, kSelector, kPipe, kDirectionOut, 0);
        outError = GetLastError();
        in = library->open(0, kSelector, kPipe, kDirectionIn, 0);
        inError = GetLastError();
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, INVALID_HANDLE_VALUE);
    EXPECT_EQ(in, INVALID_HANDLE_VALUE);
    EXPECT_EQ(outError, ERROR_ACCESS_DENIED);
    EXPECT_EQ(inError, ERROR_ACCESS_DENIED);
    // The hint names the node that was refused and what installs the rule.
    EXPECT_NE(errors.find("access to /dev/bus/usb/001/002 was denied; "), std::string::npos) << errors;
    EXPECT_NE(errors.find(udevRuleAdvice(findInstalledUdevRule())), std::string::npos) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_EQ(board.counters().claims, 0);
    EXPECT_EQ(library->openHandleCount(), 0u);
    EXPECT_EQ(library->openConnectionCount(), 0u);
    // Which nodes are closed is not checked here: umockdev's preload connects
    // to the node's socket even when the open is refused, and from then on its
    // bookkeeping of that node's connections is off.

    // Once access is granted the same library opens the board.
    {
        BoardPipes pipes(*library, 0);
        EXPECT_EQ(add(pipes, 1, 1), 2);
    }
    EXPECT_EQ(library->openHandleCount(), 0u);
    EXPECT_EQ(library->openConnectionCount(), 0u);
    EXPECT_EQ(board.counters().claims, 1);
    EXPECT_EQ(board.counters().releases, 1);
}

}  // namespace
