/*
 * The same cases run against each source that is instantiated with them, so that all sources
 * behave alike behind UsbLibrary. SetUp makes the source's fixture, a case calls start once with
 * the number of boards it needs, and then works through handles, pipes or whole commands. What
 * reached a board is checked through the fixture or through the board's answer. TearDown looks for
 * leftovers before it destroys the library and then the fixture, so a case must have closed its
 * handles by its end.
 */
#include "SourceContract.h"

#include "BoardCommands.h"
#include "BoardProtocol.h"
#include "LastError.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <thread>

namespace brenvo::contract {

using namespace std::chrono;
using board::LedState;
using board::Leds;

namespace {

constexpr const char* kSelector = board::kDeviceSelector;
constexpr const char* kPipe = board::kPipeName;
// Generous: a loaded two-core machine may be slow to wake a thread.
constexpr milliseconds kSlack{1500};

// A failed write gives 0 even if it stored a count, so one comparison with the packet size checks
// both success and completeness.
std::uint32_t writePacket(UsbApi& usb, PipeHandle pipe, const std::uint8_t* data, std::uint32_t length)
{
    std::uint32_t sent = 0;
    return usb.write(pipe, data, length, &sent, 1000) != 0 ? sent : 0;
}

template <std::size_t N>
std::uint32_t writePacket(UsbApi& usb, PipeHandle pipe, const std::array<std::uint8_t, N>& packet)
{
    return writePacket(usb, pipe, packet.data(), N);
}

}  // namespace

// The value must be exactly "true"; CI unset, "1" or "TRUE" does not count.
bool sourceRequired()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

void SourceContract::SetUp()
{
    std::string problem;
    fixture_ = GetParam().make(problem);
    if (fixture_)
        return;
    // A source that cannot run is skipped on a developer's machine but fails under CI, where a
    // skip could go unnoticed. FAIL returns, so the skip below is not reached then.
    if (sourceRequired())
        FAIL() << GetParam().name << " cannot be driven here, and under CI that is a failure: " << problem;
    GTEST_SKIP() << GetParam().name << " cannot be driven here: " << problem;
}

void SourceContract::TearDown()
{
    // No case leaves anything open: no handle, no connection, and nothing the
    // source holds on the board's side.
    if (library_) {
        // The counts must be read while the library still exists, as destroying it could hide a
        // leak. There is no library when SetUp skipped or failed.
        EXPECT_EQ(library_->openHandleCount(), 0u);
        EXPECT_EQ(library_->openConnectionCount(), 0u);
        fixture_->expectNothingHeld();
    }
    // The library goes first because its source works against boards that the fixture provides.
    library_.reset();
    fixture_.reset();
}

// The reference stays valid until TearDown. A second call in one case would destroy the first
// library and leave references to it dangling.
UsbLibrary& SourceContract::start(int boards)
{
    library_ = fixture_->start(boards);
    return *library_;
}

// --- counts and instances ---------------------------------------------------

TEST_P(SourceContract, CountsTheBoardsAndOpensAProbeOfEachInstance)
{
    auto& usb = start(3);
    EXPECT_EQ(usb.deviceCount(kSelector), 3u);
    // Upper case selects the same boards. Another product ID matches none, and a selector without
    // a product ID counts 0 rather than all boards of that vendor.
    EXPECT_EQ(usb.deviceCount("VID_04D8&PID_0011"), 3u);
    EXPECT_EQ(usb.deviceCount("vid_04d8&pid_0012"), 0u);
    EXPECT_EQ(usb.deviceCount("vid_04d8"), 0u);
    EXPECT_EQ(attachedInstances(usb), (std::vector<std::uint32_t>{0, 1, 2}));
    // A null pipe name asks for a probe. With three boards the instances are 0 to 2, so 3 is the
    // first one past the end.
    EXPECT_EQ(usb.open(3, kSelector, nullptr, kDirectionIn, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
}

TEST_P(SourceContract, InstancesAreNumberedInTheSourcesOrder)
{
    auto& usb = start(2);
    ASSERT_EQ(usb.deviceCount(kSelector), 2u);
    // The two boards get different colours, so swapped numbering would show in the checks below.
    // Leds lists red first, then green.
    EXPECT_TRUE(ledCommand(usb, 0, LedState::Green).ok());
    EXPECT_TRUE(ledCommand(usb, 1, LedState::Red).ok());
    EXPECT_TRUE(fixture().showsLeds(0, Leds{false, true}));
    EXPECT_TRUE(fixture().showsLeds(1, Leds{true, false}));
    const auto instance2 = ledCommand(usb, 2, LedState::Red);
    EXPECT_EQ(instance2.failure, CommandResult::Failure::Open);
    EXPECT_EQ(instance2.lastError, ERROR_DEVICE_NOT_CONNECTED);
}

TEST_P(SourceContract, ProbeHandleShowsTheInstanceAndCarriesNoData)
{
    auto& usb = start(1);
    ASSERT_EQ(usb.deviceCount(kSelector), 1u);
    const auto probe = usb.open(0, kSelector, nullptr, kDirectionIn, 0);
    ASSERT_NE(probe, INVALID_HANDLE_VALUE) << GetLastError();
    std::uint8_t byte = 0;
    std::uint32_t count = 0;
    // The probe is an open handle, yet both directions refuse it as invalid instead of timing out
    // or reaching the board.
    EXPECT_EQ(usb.read(probe, &byte, 1, &count, 10), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(usb.write(probe, &byte, 1, &count, 10), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    usb.close(probe);
    EXPECT_EQ(usb.openHandleCount(), 0u);
    EXPECT_EQ(usb.open(1, kSelector, nullptr, kDirectionIn, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
}

// --- pipes and their connection -----------------------------------------------

TEST_P(SourceContract, PipesOfOneBoardShareOneConnectionReleasedWithTheLast)
{
    auto& usb = start(2);
    ASSERT_EQ(usb.deviceCount(kSelector), 2u);
    const auto probe = usb.open(0, kSelector, nullptr, kDirectionIn, 0);
    BoardPipes first(usb, 0);
    ASSERT_TRUE(first.opened().ok()) << first.opened().lastError;
    EXPECT_NE(first.out(), first.in());
    // The probe and both pipes of instance 0 are open here, yet there is one connection: the pipes
    // share it and the probe adds none.
    EXPECT_EQ(usb.openConnectionCount(), 1u);
    {
        BoardPipes second(usb, 1);
        ASSERT_TRUE(second.opened().ok()) << second.opened().lastError;
        EXPECT_EQ(usb.openConnectionCount(), 2u);
    }
    EXPECT_EQ(usb.openConnectionCount(), 1u);
    // Closing the probe must not take the connection away from the pipes, which the addition then
    // proves.
    usb.close(probe);
    EXPECT_EQ(first.add(2, 3).sum, 5);
}

TEST_P(SourceContract, HandlesAreDistinctAndNeverTheInvalidValue)
{
    auto& usb = start(1);
    std::vector<PipeHandle> handles;
    // Directions alternate, giving 25 handles each way on one board. All stay open while later
    // ones are compared with them, so a value in use cannot be handed out again unnoticed.
    for (int i = 0; i < 50; ++i) {
        const auto h = usb.open(0, kSelector, kPipe, i % 2 ? kDirectionIn : kDirectionOut, 0);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_EQ(std::count(handles.begin(), handles.end(), h), 0);
        handles.push_back(h);
    }
    EXPECT_EQ(usb.openConnectionCount(), 1u);
    for (auto h : handles)
        usb.close(h);
}

TEST_P(SourceContract, CloseOfInvalidOrUnknownHandlesDoesNothing)
{
    auto& usb = start(1);
    const auto out = usb.open(0, kSelector, kPipe, kDirectionOut, 0);
    ASSERT_NE(out, INVALID_HANDLE_VALUE) << GetLastError();
    // None of these three values belongs to the open handle, so the count stays at 1 and the LED
    // packet still goes through.
    usb.close(INVALID_HANDLE_VALUE);
    usb.close(out + 1000);
    usb.close(0);
    EXPECT_EQ(usb.openHandleCount(), 1u);
    EXPECT_EQ(writePacket(usb, out, board::ledPacket(LedState::Red)), board::kLedPacketSize);
    EXPECT_TRUE(fixture().showsLeds(0, Leds{true, false}));
    usb.close(out);
    // The second close finds the handle already gone; TearDown then expects a count of 0, not one
    // that has wrapped below it.
    usb.close(out);
}

TEST_P(SourceContract, OpenRejectsBadArguments)
{
    auto& usb = start(1);
    // The remainder and the added 1 give a different number within 1 to 15 for any endpoint in
    // that range: 1 gives 2, 14 gives 15, and 15 wraps to 1.
    const std::string otherEndpoint = "\\MCHP_EP" + std::to_string(board::kEndpointNumber % 15 + 1);
    struct Case { const char* selector; const char* pipe; std::uint32_t direction; std::uint32_t error; };
    // A selector that is malformed or null is a bad parameter, while a well-formed one that
    // matches no board is a device not connected.
    const Case cases[] = {
        {kSelector, otherEndpoint.c_str(), kDirectionOut, ERROR_INVALID_PARAMETER},  // no such endpoint
        {kSelector, "\\PIPE", kDirectionOut, ERROR_INVALID_PARAMETER},
        {kSelector, kPipe, 2, ERROR_INVALID_PARAMETER},
        {"vid_04d8", kPipe, kDirectionOut, ERROR_INVALID_PARAMETER},
        {nullptr, kPipe, kDirectionOut, ERROR_INVALID_PARAMETER},
        {"vid_04d8&pid_0012", kPipe, kDirectionOut, ERROR_DEVICE_NOT_CONNECTED},
    };
    for (const auto& c : cases) {
        // Cleared for each row, so an error left by the row before cannot pass for this one's.
        SetLastError(0);
        EXPECT_EQ(usb.open(0, c.selector, c.pipe, c.direction, 0), INVALID_HANDLE_VALUE) << c.pipe;
        EXPECT_EQ(GetLastError(), c.error) << c.pipe;
    }
    EXPECT_EQ(usb.openHandleCount(), 0u);
}

TEST_P(SourceContract, ReadAndWriteRejectBadHandlesAndArguments)
{
    auto& usb = start(1);
    BoardPipes pipes(usb, 0);
    ASSERT_TRUE(pipes.opened().ok()) << pipes.opened().lastError;
    // Opened and closed while the pipes hold the board, so the value is stale although its
    // connection lives on. Nothing is opened afterwards that could be given the same value.
    const auto closed = usb.open(0, kSelector, kPipe, kDirectionOut, 0);
    usb.close(closed);
    // An addition, should any of these reach the board.
    std::uint8_t buffer[4] = {board::kCommandAdd, 1, 2, 0};
    std::uint32_t count = 0;
    const auto out = pipes.out(), in = pipes.in();

    struct Case { const char* what; std::function<std::uint32_t()> call; std::uint32_t error; };
    const Case cases[] = {
        {"write on the in pipe", [&] { return usb.write(in, buffer, 3, &count, 10); }, ERROR_INVALID_HANDLE},
        {"read on the out pipe", [&] { return usb.read(out, buffer, 1, &count, 10); }, ERROR_INVALID_HANDLE},
        {"write on the invalid value", [&] { return usb.write(INVALID_HANDLE_VALUE, buffer, 3, &count, 10); }, ERROR_INVALID_HANDLE},
        {"read on a closed handle", [&] { return usb.read(closed, buffer, 1, &count, 10); }, ERROR_INVALID_HANDLE},
        {"write on a closed handle", [&] { return usb.write(closed, buffer, 3, &count, 10); }, ERROR_INVALID_HANDLE},
        {"write with no count", [&] { return usb.write(out, buffer, 3, nullptr, 10); }, ERROR_INVALID_PARAMETER},
        {"read with no buffer", [&] { return usb.read(in, nullptr, 1, &count, 10); }, ERROR_INVALID_PARAMETER},
        {"write with no buffer", [&] { return usb.write(out, nullptr, 3, &count, 10); }, ERROR_INVALID_PARAMETER},
    };
    // Had one of the writes got through, its answer 1 + 2 = 3 would be waiting, and the closing
    // addition would read 3 instead of 42.
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(c.call(), 0u) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // Nothing reached the board: the next addition gets its own answer.
    EXPECT_EQ(pipes.add(20, 22).sum, 42);
}

// --- exchanges ----------------------------------------------------------------

TEST_P(SourceContract, LedCommandsReachTheBoard)
{
    auto& usb = start(1);
    const struct { LedState state; Leds leds; } cases[] = {
        {LedState::Red, {true, false}}, {LedState::Green, {false, true}}, {LedState::Off, {false, false}}};
    for (const auto& c : cases) {
        const auto result = ledCommand(usb, 0, c.state);
        EXPECT_TRUE(result.ok()) << result.lastError;
        EXPECT_TRUE(fixture().showsLeds(0, c.leds)) << static_cast<int>(c.state);
    }
}

TEST_P(SourceContract, AdditionAnswersTheLowByteOfTheSum)
{
    auto& usb = start(1);
    // The sum is kept modulo 256: 200 + 100 = 300 leaves 44, 250 + 10 = 260 leaves 4, and 255 + 1
    // = 256 leaves 0.
    const struct { std::uint8_t a, b, sum; } cases[] = {{2, 3, 5}, {200, 100, 44}, {250, 10, 4}, {0, 0, 0}, {255, 1, 0}};
    for (const auto& c : cases) {
        const auto result = additionCommand(usb, 0, c.a, c.b);
        EXPECT_TRUE(result.ok()) << int(c.a) << " + " << int(c.b) << ": " << result.lastError;
        EXPECT_EQ(result.sum, c.sum) << int(c.a) << " + " << int(c.b);
    }
}

TEST_P(SourceContract, BoardsAnswerIndependently)
{
    auto& usb = start(2);
    ASSERT_EQ(usb.deviceCount(kSelector), 2u);
    BoardPipes a(usb, 0), b(usb, 1);
    ASSERT_TRUE(a.opened().ok() && b.opened().ok());
    // Both replies wait on their boards before either is read: each must come
    // from its own board.
    ASSERT_EQ(writePacket(usb, a.out(), board::additionPacket(1, 1)), board::kAdditionPacketSize);
    ASSERT_EQ(writePacket(usb, b.out(), board::additionPacket(10, 10)), board::kAdditionPacketSize);
    std::uint8_t reply = 0;
    std::uint32_t count = 0;
    // The second board is read first, against the order of the writes. If replies shared one
    // queue, this read would get 2 instead of 20.
    ASSERT_NE(usb.read(b.in(), &reply, 1, &count, 1000), 0u) << GetLastError();
    EXPECT_EQ(reply, 20);
    ASSERT_NE(usb.read(a.in(), &reply, 1, &count, 1000), 0u) << GetLastError();
    EXPECT_EQ(reply, 2);
}

TEST_P(SourceContract, AnEmptyReadReturnsAtOnceAndTakesNothing)
{
    auto& usb = start(1);
    BoardPipes pipes(usb, 0);
    ASSERT_TRUE(pipes.opened().ok()) << pipes.opened().lastError;
    std::uint8_t reply[board::kMaxPacket] = {};
    // 99 is a marker: it shows that the empty read itself stores the 0.
    std::uint32_t received = 99;

    // Nothing waits on the board: the empty read does not wait for a reply.
    auto started = steady_clock::now();
    // The timeout of 5000 ms is far above kSlack, so a read that waited it out would fail the time
    // check.
    EXPECT_NE(usb.read(pipes.in(), reply, 0, &received, 5000), 0u) << GetLastError();
    EXPECT_EQ(received, 0u);
    EXPECT_LT(steady_clock::now() - started, kSlack);

    // A reply waits: the empty read leaves it for the read that asks for it.
    ASSERT_EQ(writePacket(usb, pipes.out(), board::additionPacket(2, 3)), board::kAdditionPacketSize);
    received = 99;
    EXPECT_NE(usb.read(pipes.in(), reply, 0, &received, 1000), 0u) << GetLastError();
    EXPECT_EQ(received, 0u);
    // The reply 5 is still there after the empty read, which shows that it was not consumed.
    ASSERT_NE(usb.read(pipes.in(), reply, 1, &received, 1000), 0u) << GetLastError();
    EXPECT_EQ(received, 1u);
    EXPECT_EQ(reply[0], 5);
}

TEST_P(SourceContract, AReadWithNoReplyTimesOutAndLeavesNothingStale)
{
    auto& usb = start(1);
    BoardPipes pipes(usb, 0);
    ASSERT_TRUE(pipes.opened().ok()) << pipes.opened().lastError;
    // A timeout of 0 must mean no waiting, not waiting without end. With 300 the read has to take
    // at least 300 ms and less than 1800 ms.
    for (const std::uint32_t timeoutMs : {300u, 0u}) {
        std::uint8_t reply[board::kMaxPacket] = {};
        std::uint32_t count = 77;
        const auto started = steady_clock::now();
        EXPECT_EQ(usb.read(pipes.in(), reply, 1, &count, timeoutMs), 0u) << timeoutMs;
        const auto took = steady_clock::now() - started;
        EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT) << timeoutMs;
        EXPECT_EQ(count, 77u) << "a failed read stores no count";
        EXPECT_GE(took, milliseconds(timeoutMs));
        EXPECT_LT(took, milliseconds(timeoutMs) + kSlack);
        // The read given up on takes no later reply away from the next one.
        const auto result = pipes.add(7, 8);
        EXPECT_TRUE(result.ok()) << result.lastError;
        // 7 + 8 = 15 must arrive on the same pipes, so the timeout leaves them usable.
        EXPECT_EQ(result.sum, 15);
    }
}

// --- a board gone -------------------------------------------------------------

TEST_P(RemovableSourceContract, ABoardGoneEndsAReadAtOnceAndEveryCallAfter)
{
    auto& usb = start(1);
    ASSERT_EQ(usb.deviceCount(kSelector), 1u);
    BoardPipes pipes(usb, 0);
    ASSERT_TRUE(pipes.opened().ok()) << pipes.opened().lastError;
    // The board vanishes about 200 ms into a read that may wait 10 s. An end before 1700 ms
    // therefore comes from the unplugging and not from the timeout.
    std::thread unplug([&] {
        std::this_thread::sleep_for(milliseconds(200));
        fixture().unplug();
    });
    std::uint8_t reply = 0;
    std::uint32_t count = 0;
    const auto started = steady_clock::now();
    const auto read = usb.read(pipes.in(), &reply, 1, &count, 10000);
    // The error is saved before any further call can replace it.
    const auto error = GetLastError();
    const auto took = steady_clock::now() - started;
    // The join comes before the checks, and nothing between the thread's start and here may leave
    // the test early: destroying a thread that is still joinable ends the program.
    unplug.join();
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(error, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_GE(took, milliseconds(200));
    EXPECT_LT(took, milliseconds(200) + kSlack);

    // The pipes stay open, but every further call fails the same way, and the
    // dead connection is not handed to a new pipe.
    EXPECT_EQ(usb.write(pipes.out(), &reply, 1, &count, 1000), 0u);
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(usb.open(0, kSelector, kPipe, kDirectionIn, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    // The dead connection still counts as long as the two pipes hold it. They close at the end of
    // this scope, before TearDown expects no connection.
    EXPECT_EQ(usb.openConnectionCount(), 1u);
}

}  // namespace brenvo::contract
