// A command's set-up has one deadline: a USB/IP server that is slow or silent
// at any one step of it (device list, import, configuration descriptor,
// SET_CONFIGURATION) costs the command its budget once, and the failure says
// which step ran out and how long it waited. A server that describes its board
// badly is told apart from one whose board went away.

#include "SetupStepServer.h"

#include "BoardDescriptors.h"
#include "BoardProtocol.h"
#include "CommandScope.h"
#include "Failure.h"
#include "LastError.h"
#include "UsbLibrary.h"
#include "sources/usbip/UsbipSource.h"

#include <gtest/gtest.h>

#include <thread>


namespace brenvo::usbip {
namespace {

using namespace std::chrono_literals;
using test::Delay;
using test::SetupStepServer;
using test::Step;

constexpr const char* kSelector = board::kDeviceSelector;
constexpr const char* kPipe = board::kPipeName;
// What a command may run past its budget: the unlink of a request given up on,
// and a shared machine's scheduling.
constexpr auto kOverrun = 300ms;

std::unique_ptr<UsbLibrary> libraryFor(std::uint16_t port)
{
    return std::make_unique<UsbLibrary>(makeUsbipSource("127.0.0.1", port));
}

std::int64_t ms(Clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

TEST(SetupDeadline, EachStepThatIsNeverAnsweredCostsTheCommandItsBudgetOnce)
{
    struct Case {
        const char* name;
        Step held;
        FailureStep reported;
    };
    const Case cases[] = {
        {"device list", Step::DeviceList, FailureStep::DeviceList},
        {"import", Step::Import, FailureStep::Import},
        {"configuration descriptor", Step::ReadConfiguration, FailureStep::ReadConfiguration},
        {"SET_CONFIGURATION", Step::SetConfiguration, FailureStep::SetConfiguration},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetupStepServer server({.held = c.held, .delay = Delay::Silent});
        auto library = libraryFor(server.port());
        testing::internal::CaptureStderr();
        const auto started = Clock::now();
        PipeHandle out = INVALID_HANDLE_VALUE;
        PipeHandle in = INVALID_HANDLE_VALUE;
        Failure outFailure;
        {
            const CommandScope command(1000ms);   // the window's Suma
            out = library->open(0, kSelector, kPipe, kDirectionOut, 0);
            outFailure = lastFailure();
            in = library->open(0, kSelector, kPipe, kDirectionIn, 0);
        }
        const auto took = Clock::now() - started;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, INVALID_HANDLE_VALUE);
        EXPECT_EQ(in, INVALID_HANDLE_VALUE);
        EXPECT_LT(took, 1000ms + kOverrun) << ms(took);
        if (c.held == Step::DeviceList) {
            // Nothing listed, nothing to open: the listing's own failure was said.
            EXPECT_EQ(outFailure.error, ERROR_DEVICE_NOT_CONNECTED);
            continue;
        }
        EXPECT_EQ(outFailure.error, ERROR_SEM_TIMEOUT);
        EXPECT_EQ(outFailure.reason, FailureReason::TimedOut);
        EXPECT_EQ(outFailure.step, c.reported);
        EXPECT_EQ(outFailure.budget, 1000ms);
        // It waited what was left, no more, and says so.
        EXPECT_GE(outFailure.waited, 500ms);
        EXPECT_LE(outFailure.waited, 1000ms + kOverrun);
        EXPECT_NE(describe(outFailure).find("no answer after " + std::to_string(outFailure.waited.count()) +
                                            " ms, when the command's 1000 ms for setting up ran out"),
                  std::string::npos)
            << describe(outFailure);
        // The in pipe learnt it from the out pipe: one import, not two.
        EXPECT_EQ(server.imports(), 1);
        EXPECT_EQ(library->openHandleCount(), 0u);
    }
}

TEST(SetupDeadline, AListingThatTimesOutIsReportedAsSuch)
{
    SetupStepServer server({.held = Step::DeviceList, .delay = Delay::Silent});
    auto library = libraryFor(server.port());
    std::vector<Failure> problems;
    const auto started = Clock::now();
    {
        const CommandScope command(200ms);
        EXPECT_TRUE(library->listBoards(kSelector, false, &problems).empty());
    }
    EXPECT_LT(Clock::now() - started, 200ms + kOverrun);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].error, ERROR_SEM_TIMEOUT);
    EXPECT_EQ(problems[0].step, FailureStep::DeviceList);
    EXPECT_EQ(problems[0].source, "usbip://127.0.0.1:" + std::to_string(server.port()));
}

// Every step answered after 1.9 s: each alone is within the old per-step
// time-outs; together they must not outlast the command's budget.
TEST(SetupDeadline, SlowAnswersAtEveryStepAddUpToNoMoreThanTheBudget)
{
    SetupStepServer server({.delay = Delay::Slow, .slowEverywhere = true});
    auto library = libraryFor(server.port());
    testing::internal::CaptureStderr();
    const auto started = Clock::now();
    PipeHandle out = INVALID_HANDLE_VALUE;
    {
        const CommandScope command(100ms);
        out = library->open(0, kSelector, kPipe, kDirectionOut, 0);
    }
    const auto took = Clock::now() - started;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, INVALID_HANDLE_VALUE);
    EXPECT_LT(took, 100ms + kOverrun) << ms(took);
}

board::Descriptor withEndpoints(std::uint8_t out, std::uint8_t in)
{
    auto configuration = board::configurationDescriptor();
    constexpr std::size_t kFirstEndpoint = board::kConfigurationDescriptorSize + board::kInterfaceDescriptorSize;
    constexpr std::size_t kAddress = 2;   // bEndpointAddress
    configuration[kFirstEndpoint + kAddress] = out;
    configuration[kFirstEndpoint + board::kEndpointDescriptorSize + kAddress] = in;
    return configuration;
}

board::Descriptor withTotalLength(std::uint16_t total)
{
    auto configuration = board::configurationDescriptor();
    configuration[2] = static_cast<std::uint8_t>(total & 0xff);
    configuration[3] = static_cast<std::uint8_t>(total >> 8);
    return configuration;
}

board::Descriptor withoutInterface()
{
    auto configuration = board::configurationDescriptor();
    configuration.resize(board::kConfigurationDescriptorSize);
    configuration[2] = board::kConfigurationDescriptorSize;
    configuration[3] = 0;
    return configuration;
}

TEST(SetupDeadline, ABoardThatDescribesItselfBadlyIsNotCalledGone)
{
    struct Case {
        const char* name;
        board::Descriptor configuration;
        std::uint32_t error;
        FailureReason reason;
        const char* says;
    };
    const Case cases[] = {
        {"total length 4", withTotalLength(4), ERROR_GEN_FAILURE, FailureReason::BadDescriptor,
         "reading the board's configuration: the board's descriptor cannot be used"},
        {"no interface", withoutInterface(), ERROR_GEN_FAILURE, FailureReason::BadDescriptor,
         "has no interface 0"},
        {"endpoints 2 and 0x82", withEndpoints(0x02, 0x82), ERROR_INVALID_PARAMETER, FailureReason::NoSuchEndpoint,
         "the board has no such data endpoint (no bulk or interrupt endpoint 0x01)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetupStepServer server({.configuration = c.configuration});
        auto library = libraryFor(server.port());
        testing::internal::CaptureStderr();
        const CommandScope command(1000ms);
        EXPECT_EQ(library->open(0, kSelector, kPipe, kDirectionOut, 0), INVALID_HANDLE_VALUE);
        const Failure failure = lastFailure();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(failure.reason, c.reason);
        EXPECT_NE(describe(failure).find(c.says), std::string::npos) << describe(failure);
    }
}

// Commands back to back reuse the import of the one before for a moment, so
// a server that resets a board after each release does not slow them down.
TEST(ImportedBoards, AReleasedImportIsKeptForItsLingerThenLetGo)
{
    SetupStepServer server({});
    auto library = libraryFor(server.port());
    const auto openAndClose = [&] {
        const auto out = library->open(0, kSelector, kPipe, kDirectionOut, 0);
        EXPECT_NE(out, INVALID_HANDLE_VALUE);
        library->close(out);
    };
    openAndClose();
    openAndClose();
    EXPECT_EQ(server.imports(), 1);
    std::this_thread::sleep_for(kUsbipImportLinger + 200ms);
    openAndClose();
    EXPECT_EQ(server.imports(), 2);
}

// A program whose work on a board is its last use of it lets each board go
// as that work ends: nothing is kept for an open that will not come.
TEST(ImportedBoards, ABoardNotToBeReopenedIsLetGoAtItsLastClose)
{
    SetupStepServer server({});
    auto library = libraryFor(server.port());
    const auto command = std::make_shared<const Command>(1000ms);
    for (int i = 0; i < 2; ++i) {
        const CommandScope lastUse(command, Reopening::Never);
        const auto out = library->open(0, kSelector, kPipe, kDirectionOut, 0);
        const auto in = library->open(0, kSelector, kPipe, kDirectionIn, 0);
        EXPECT_NE(out, INVALID_HANDLE_VALUE);
        EXPECT_NE(in, INVALID_HANDLE_VALUE);
        library->close(out);
        EXPECT_EQ(library->openConnectionCount(), 1u) << "the board's other pipe still holds it";
        library->close(in);
    }
    EXPECT_EQ(server.imports(), 2);
}

// A choice by serial number asks every board of a USB/IP server for it over
// a connection of its own: those connections are made side by side, not one
// board after another (the server answers none until all have come).
TEST(SerialListing, TheBoardsOfAServerAreConnectedSideBySide)
{
    constexpr unsigned kBoards = 8;
    SetupStepServer server({.boards = kBoards, .importsTogether = kBoards});
    auto library = libraryFor(server.port());
    const CommandScope command(10s);
    std::vector<Failure> problems;
    const auto boards = library->listBoards(kSelector, true, &problems, true);
    ASSERT_EQ(boards.size(), kBoards);
    for (const auto& problem : problems)
        ADD_FAILURE() << problem.board << ": " << describe(problem);
    EXPECT_EQ(server.imports(), static_cast<int>(kBoards));
}

// usbipd leaves a board it is resetting after a release out of its list; a
// board this program released a moment ago still counts, for a while.
TEST(ImportedBoards, ABoardReleasedAMomentAgoStillCountsWhenTheServerLeavesItOut)
{
    SetupStepServer server({.listedTimes = 1});
    auto library = libraryFor(server.port());
    ASSERT_EQ(library->deviceCount(kSelector), 1u);
    const auto out = library->open(0, kSelector, kPipe, kDirectionOut, 0);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    library->close(out);
    std::this_thread::sleep_for(kUsbipImportLinger + 200ms);   // released now
    EXPECT_EQ(library->deviceCount(kSelector), 1u);
    std::this_thread::sleep_for(kUsbipResetAllowance);
    EXPECT_EQ(library->deviceCount(kSelector), 0u);
}

}  // namespace
}  // namespace brenvo::usbip
