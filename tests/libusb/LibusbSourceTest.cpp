// The usb source through real libusb, against boards emulated on usbfs.
#include "UmockdevTest.h"

#include "LastError.h"
#include "LibusbSource.h"
#include "UdevRule.h"
#include "UsbLibrary.h"

#include <chrono>
#include <iostream>
#include <thread>

using namespace brenvo;
using namespace brenvo::test;
using namespace std::chrono;

namespace {

constexpr const char* kSelector = "vid_04d8&pid_0011";
constexpr const char* kPipe = "\\MCHP_EP1";
constexpr milliseconds kCloseWait{2000};

std::unique_ptr<UsbLibrary> usbLibrary()
{
    std::vector<std::unique_ptr<BoardSource>> sources;
    sources.push_back(makeLibusbSource());
    return std::make_unique<UsbLibrary>(std::move(sources));
}

struct Pipes {
    PipeHandle out = INVALID_HANDLE_VALUE;
    PipeHandle in = INVALID_HANDLE_VALUE;
};

Pipes openPipes(UsbLibrary& library, std::uint32_t instance = 0)
{
    return {library.open(instance, kSelector, kPipe, kDirectionOut, 0),
            library.open(instance, kSelector, kPipe, kDirectionIn, 0)};
}

void closePipes(UsbLibrary& library, const Pipes& pipes)
{
    library.close(pipes.out);
    library.close(pipes.in);
}

// Sends the addition packet and reads the one-byte answer; -1 on any failure.
int add(UsbLibrary& library, const Pipes& pipes, std::uint8_t a, std::uint8_t b)
{
    const std::uint8_t packet[3] = {0, a, b};
    std::uint32_t count = 0;
    if (library.write(pipes.out, packet, sizeof packet, &count, 1000) == 0 || count != 3)
        return -1;
    std::uint8_t reply[64] = {};
    if (library.read(pipes.in, reply, 1, &count, 1000) == 0 || count != 1)
        return -1;
    return reply[0];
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
        Pipes pipes;
    };
    OneBoard openOneBoard(bool interruptEndpoints = false)
    {
        auto& board = testbed().addBoard(1, interruptEndpoints);
        auto library = usbLibrary();
        EXPECT_EQ(library->deviceCount(kSelector), 1u);
        const Pipes pipes = openPipes(*library);
        EXPECT_NE(pipes.out, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_NE(pipes.in, INVALID_HANDLE_VALUE) << GetLastError();
        return {board, std::move(library), pipes};
    }
    void closeOneBoard(OneBoard& one)
    {
        closePipes(*one.library, one.pipes);
        expectAllLetGo(*one.library, one.board);
    }
};

// --- enumeration ----------------------------------------------------------

class BoardCountTest : public LibusbSourceTest, public testing::WithParamInterface<int> {};

TEST_P(BoardCountTest, CountsBoardsAndProbesEachInstance)
{
    const int boards = GetParam();
    std::vector<EmulatedBoard*> plugged;
    for (int port = 1; port <= boards; ++port)
        plugged.push_back(&testbed().addBoard(port));
    auto library = usbLibrary();

    // The root hub is on the bus too; only boards are counted.
    EXPECT_EQ(library->deviceCount(kSelector), static_cast<std::uint32_t>(boards));
    EXPECT_EQ(library->deviceCount("vid_1d6b&pid_0002"), 1u);
    for (int index = 0; index < boards; ++index) {
        const PipeHandle probe = library->open(index, kSelector, nullptr, kDirectionIn, 0);
        EXPECT_NE(probe, INVALID_HANDLE_VALUE) << "instance " << index << ", error " << GetLastError();
        library->close(probe);
    }
    EXPECT_EQ(library->open(boards, kSelector, nullptr, kDirectionIn, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    for (auto* board : plugged) {
        EXPECT_EQ(board->counters().claims, 1);
        expectAllLetGo(*library, *board);
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, BoardCountTest, testing::Values(0, 1, 2),
                         [](const auto& info) { return std::to_string(info.param) + "Boards"; });

TEST_F(LibusbSourceTest, InstancesFollowPortOrderNotPluggingOrder)
{
    // Plugged into port 3 first, so it has the lower device number.
    auto& onPort3 = testbed().addBoard(3);
    auto& onPort1 = testbed().addBoard(1);
    for (int run = 0; run < 2; ++run) {  // a new libusb context each run
        auto library = usbLibrary();
        ASSERT_EQ(library->deviceCount(kSelector), 2u);
        for (const auto& [instance, state] : {std::pair{0u, 1}, std::pair{1u, 2}}) {
            const PipeHandle out = library->open(instance, kSelector, kPipe, kDirectionOut, 0);
            const std::uint8_t packet[2] = {1, static_cast<std::uint8_t>(state)};
            std::uint32_t sent = 0;
            EXPECT_EQ(library->write(out, packet, 2, &sent, 1000), 1u) << GetLastError();
            library->close(out);
        }
        EXPECT_EQ(onPort1.firmware().leds(), (board::Leds{true, false})) << "run " << run;
        EXPECT_EQ(onPort3.firmware().leds(), (board::Leds{false, true})) << "run " << run;
        onPort1.firmware().receive(std::vector<std::uint8_t>{1, 0}.data(), 2);
        onPort3.firmware().receive(std::vector<std::uint8_t>{1, 0}.data(), 2);
    }
}

// --- exchanges ------------------------------------------------------------

class ExchangeTest : public LibusbSourceTest, public testing::WithParamInterface<bool> {};

TEST_P(ExchangeTest, AdditionThroughOneSharedConnection)
{
    auto one = openOneBoard(/*interruptEndpoints=*/GetParam());
    EXPECT_EQ(one.library->openConnectionCount(), 1u);
    EXPECT_EQ(one.board.counters().claims, 1);

    EXPECT_EQ(add(*one.library, one.pipes, 2, 3), 5);
    EXPECT_EQ(add(*one.library, one.pipes, 200, 100), 44);  // the board answers the low byte
    EXPECT_EQ(one.board.counters().wrongType, 0);
    closeOneBoard(one);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, ExchangeTest, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Interrupt" : "Bulk"; });

TEST_F(LibusbSourceTest, LedPacketReachesTheFirmware)
{
    auto& board = testbed().addBoard(1);
    auto library = usbLibrary();
    library->deviceCount(kSelector);
    const PipeHandle out = library->open(0, kSelector, kPipe, kDirectionOut, 0);
    const std::uint8_t packet[2] = {1, 1};
    std::uint32_t sent = 0;
    ASSERT_EQ(library->write(out, packet, 2, &sent, 1000), 1u) << GetLastError();
    EXPECT_EQ(sent, 2u);
    EXPECT_EQ(board.firmware().leds(), (board::Leds{true, false}));
    library->close(out);
    expectAllLetGo(*library, board);
}

TEST_F(LibusbSourceTest, BoardsAnswerIndependently)
{
    auto& first = testbed().addBoard(1);
    auto& second = testbed().addBoard(2);
    auto library = usbLibrary();
    ASSERT_EQ(library->deviceCount(kSelector), 2u);
    const Pipes a = openPipes(*library, 0);
    const Pipes b = openPipes(*library, 1);
    EXPECT_EQ(library->openConnectionCount(), 2u);
    // Both replies queue before either is read: each must come from its own board.
    const std::uint8_t packetA[3] = {0, 1, 1}, packetB[3] = {0, 10, 10};
    std::uint32_t count = 0;
    ASSERT_EQ(library->write(a.out, packetA, 3, &count, 1000), 1u);
    ASSERT_EQ(library->write(b.out, packetB, 3, &count, 1000), 1u);
    std::uint8_t reply[64] = {};
    ASSERT_EQ(library->read(b.in, reply, 1, &count, 1000), 1u) << GetLastError();
    EXPECT_EQ(reply[0], 20);
    ASSERT_EQ(library->read(a.in, reply, 1, &count, 1000), 1u) << GetLastError();
    EXPECT_EQ(reply[0], 2);
    // A fault on one board leaves the other alone.
    second.setFault(Fault::Stall);
    EXPECT_EQ(add(*library, b, 1, 2), -1);
    EXPECT_EQ(add(*library, a, 1, 2), 3);
    closePipes(*library, a);
    closePipes(*library, b);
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
    const std::uint8_t addition[3] = {0, 2, 3};
    board.firmware().receive(addition, 3);
    board.setFault(c.fault);

    std::uint8_t buffer[64] = {};
    std::uint32_t count = 0xdead;
    const auto start = steady_clock::now();
    const std::uint32_t result =
        c.step == Step::Write ? library->write(pipes.out, addition, 3, &count, c.timeoutMs)
                              : library->read(pipes.in, buffer, 1, &count, c.timeoutMs);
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
        FaultCase{"NeverAnsweredRead", Fault::NeverAnswer, Step::Read, 1000, ERROR_SEM_TIMEOUT, 0,
                  milliseconds(1000), milliseconds(1800)},
        FaultCase{"NeverAnsweredReadNoWait", Fault::NeverAnswer, Step::Read, 0, ERROR_SEM_TIMEOUT, 0,
                  milliseconds(0), milliseconds(500)},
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
    std::uint8_t buffer[64];
    std::uint32_t count = 0;
    EXPECT_EQ(library->read(pipes.in, buffer, 1, &count, 200), 0u);
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    EXPECT_EQ(board.counters().discards, 1);
    // The board answers again: the next exchange gets its own answer, not a stale one.
    board.setFault(Fault::None);
    EXPECT_EQ(add(*library, pipes, 7, 8), 15);
    closeOneBoard(one);
}

TEST_F(LibusbSourceTest, ReplyLongerThanAskedLeavesNothingBehind)
{
    auto one = openOneBoard();
    one.board.setFault(Fault::LongReply);
    EXPECT_EQ(add(*one.library, one.pipes, 1, 2), 3);
    EXPECT_EQ(add(*one.library, one.pipes, 4, 5), 9);
    closeOneBoard(one);
}

TEST_F(LibusbSourceTest, BoardVanishingDuringAReadEndsItAtOnce)
{
    auto one = openOneBoard();
    auto& [board, library, pipes] = one;
    board.setFault(Fault::NeverAnswer);
    std::thread unplug([&] {
        std::this_thread::sleep_for(milliseconds(200));
        board.setFault(Fault::Vanished);
    });
    std::uint8_t buffer[64];
    std::uint32_t count = 0;
    const auto start = steady_clock::now();
    EXPECT_EQ(library->read(pipes.in, buffer, 1, &count, 5000), 0u);
    const auto took = duration_cast<milliseconds>(steady_clock::now() - start);
    unplug.join();
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    std::cout << "[ measured ] VanishedDuringRead: last error " << GetLastError() << " after "
              << took.count() << " ms (unplugged at 200 ms)\n";
    EXPECT_GE(took, milliseconds(200));
    EXPECT_LT(took, milliseconds(2500));
    closeOneBoard(one);
}

TEST_F(LibusbSourceTest, VanishedBoardIsNotReusedAndDoesNotOpen)
{
    auto& board = testbed().addBoard(1);
    auto library = usbLibrary();
    library->deviceCount(kSelector);
    const PipeHandle out = library->open(0, kSelector, kPipe, kDirectionOut, 0);
    board.setFault(Fault::Vanished);
    const std::uint8_t packet[2] = {1, 1};
    std::uint32_t sent = 0;
    EXPECT_EQ(library->write(out, packet, 2, &sent, 1000), 0u);
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    // The dead connection is not handed to a new pipe; a fresh one cannot claim.
    EXPECT_EQ(library->open(0, kSelector, kPipe, kDirectionIn, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(library->openConnectionCount(), 1u);
    library->close(out);
    EXPECT_EQ(library->openHandleCount(), 0u);
    EXPECT_TRUE(board.waitUntilAllClosed(kCloseWait));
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
    EXPECT_NE(errors.find("denied; " + udevRuleAdvice(findInstalledUdevRule())), std::string::npos) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_EQ(board.counters().claims, 0);
    EXPECT_EQ(library->openHandleCount(), 0u);
    EXPECT_EQ(library->openConnectionCount(), 0u);
    // Which nodes are closed is not checked here: umockdev's preload connects
    // to the node's socket even when the open is refused, and from then on its
    // bookkeeping of that node's connections is off.

    // Once access is granted the same library opens the board.
    const Pipes pipes = openPipes(*library);
    EXPECT_EQ(add(*library, pipes, 1, 1), 2);
    closePipes(*library, pipes);
    EXPECT_EQ(library->openHandleCount(), 0u);
    EXPECT_EQ(library->openConnectionCount(), 0u);
    EXPECT_EQ(board.counters().claims, 1);
    EXPECT_EQ(board.counters().releases, 1);
}

}  // namespace
