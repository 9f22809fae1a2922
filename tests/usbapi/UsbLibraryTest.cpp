#include "UsbLibrary.h"

#include "BoardProtocol.h"
#include "LastError.h"
#include "VirtualSource.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>

using namespace brenvo;
using namespace std::chrono;

namespace {

constexpr const char* kSelector = board::kDeviceSelector;
constexpr const char* kPipe = board::kPipeName;

// A source whose boards and connection results a case scripts, and which
// records how it is used.
struct Script {
    std::vector<BoardInfo> boards{{"a", board::kVendorId, board::kProductId}};
    std::uint32_t openError = ERROR_SUCCESS;   // nonzero: open fails with it
    std::deque<std::uint32_t> ioErrors;        // consumed by each read or write
    int enumerations = 0;
    int opens = 0;
    int liveConnections = 0;
    bool connectionAlive = true;
};

class ScriptedConnection final : public BoardConnection {
public:
    explicit ScriptedConnection(Script& script) : script_(script) { ++script_.liveConnections; }
    ~ScriptedConnection() override { --script_.liveConnections; }
    bool alive() const override { return script_.connectionAlive; }
    bool hasEndpoint(std::uint8_t endpoint) const override { return endpoint == 0x01 || endpoint == 0x81; }
    std::uint32_t write(std::uint8_t, const std::uint8_t*, std::uint32_t length, std::uint32_t& sent,
                        std::uint32_t) override
    {
        sent = length;
        return next();
    }

private:
    std::uint32_t maxPacket(std::uint8_t) const override { return board::kMaxPacket; }
    std::uint32_t transferIn(std::uint8_t, std::uint8_t*, std::uint32_t, std::uint32_t& actual,
                             std::uint32_t) override
    {
        actual = 0;
        return next();
    }

    std::uint32_t next()
    {
        if (script_.ioErrors.empty())
            return ERROR_SUCCESS;
        const auto error = script_.ioErrors.front();
        script_.ioErrors.pop_front();
        if (error == ERROR_DEVICE_NOT_CONNECTED)
            script_.connectionAlive = false;
        return error;
    }
    Script& script_;
};

class ScriptedSource final : public BoardSource {
public:
    explicit ScriptedSource(Script& script) : script_(script) {}
    std::string name() const override { return "scripted"; }
    std::vector<BoardInfo> enumerate() override
    {
        ++script_.enumerations;
        return script_.boards;
    }
    std::unique_ptr<BoardConnection> open(const BoardInfo&, std::uint32_t& error) override
    {
        ++script_.opens;
        if (script_.openError != ERROR_SUCCESS) {
            error = script_.openError;
            return nullptr;
        }
        script_.connectionAlive = true;
        return std::make_unique<ScriptedConnection>(script_);
    }

private:
    Script& script_;
};

struct VirtualBoards {
    std::vector<std::shared_ptr<board::BoardFirmware>> firmware;
    std::unique_ptr<UsbLibrary> library;
};

VirtualBoards virtualBoards(int count)
{
    VirtualBoards boards;
    std::vector<std::unique_ptr<BoardSource>> sources;
    for (int i = 0; i < count; ++i) {
        boards.firmware.push_back(std::make_shared<board::BoardFirmware>());
        sources.push_back(std::make_unique<VirtualSource>(boards.firmware.back()));
    }
    boards.library = std::make_unique<UsbLibrary>(std::move(sources));
    return boards;
}

std::unique_ptr<UsbLibrary> scriptedLibrary(Script& script)
{
    std::vector<std::unique_ptr<BoardSource>> sources;
    sources.push_back(std::make_unique<ScriptedSource>(script));
    return std::make_unique<UsbLibrary>(std::move(sources));
}

bool writeBytes(UsbApi& api, PipeHandle pipe, std::vector<std::uint8_t> bytes, std::uint32_t* sent = nullptr)
{
    std::uint32_t count = 0;
    const bool ok = api.write(pipe, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &count, 1000) != 0;
    if (sent)
        *sent = count;
    return ok;
}

TEST(UsbLibrary, VersionReadsOneZeroZeroZero)
{
    auto boards = virtualBoards(0);
    const auto v = boards.library->version();
    EXPECT_EQ(v & 0xff, 1u);
    EXPECT_EQ(v >> 8, 0u);
}

TEST(UsbLibrary, CountsOnlyMatchingBoards)
{
    Script script;
    script.boards = {{"a", board::kVendorId, board::kProductId}, {"b", 0x1234, 0x0011}, {"c", board::kVendorId, board::kProductId}, {"d", 0x04d8, 0x0012}};
    auto library = scriptedLibrary(script);
    struct Case { const char* selector; std::uint32_t count; };
    const Case cases[] = {
        {kSelector, 2}, {"VID_04D8&PID_0011", 2}, {"vid_1234&pid_0011", 1}, {"vid_04d8&pid_0012", 1},
        {"vid_04d8&pid_0013", 0}, {"vid_04d8", 0}, {"", 0}, {nullptr, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(library->deviceCount(c.selector), c.count) << (c.selector ? c.selector : "(null)");
}

TEST(UsbLibrary, InstancesAreNumberedAcrossSourcesInOrder)
{
    auto boards = virtualBoards(3);
    auto& api = *boards.library;
    EXPECT_EQ(api.deviceCount(kSelector), 3u);
    for (std::uint8_t instance = 0; instance < 3; ++instance) {
        const auto out = api.open(instance, kSelector, kPipe, kDirectionOut, 0);
        ASSERT_NE(out, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(writeBytes(api, out, {1, static_cast<std::uint8_t>(instance == 1 ? 1 : 2)}));
        api.close(out);
    }
    EXPECT_EQ(boards.firmware[0]->leds(), (board::Leds{false, true}));
    EXPECT_EQ(boards.firmware[1]->leds(), (board::Leds{true, false}));
    EXPECT_EQ(boards.firmware[2]->leds(), (board::Leds{false, true}));
    EXPECT_EQ(api.open(3, kSelector, kPipe, kDirectionOut, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
}

TEST(UsbLibrary, AdditionExchangeOverTwoPipesOfOneConnection)
{
    auto boards = virtualBoards(1);
    auto& api = *boards.library;
    const auto out = api.open(0, kSelector, kPipe, kDirectionOut, 0);
    const auto in = api.open(0, kSelector, kPipe, kDirectionIn, 0);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    EXPECT_NE(out, in);
    EXPECT_EQ(boards.library->openConnectionCount(), 1u);

    std::uint32_t sent = 0;
    ASSERT_TRUE(writeBytes(api, out, {0, 200, 100}, &sent));
    EXPECT_EQ(sent, 3u);
    std::uint8_t reply[64] = {};
    std::uint32_t received = 0;
    ASSERT_NE(api.read(in, reply, 1, &received, 1000), 0u);
    EXPECT_EQ(received, 1u);
    EXPECT_EQ(reply[0], 44);

    api.close(out);
    api.close(in);
    EXPECT_EQ(boards.library->openHandleCount(), 0u);
}

TEST(UsbLibrary, AnEmptyReadTakesNoReplyOffTheBoard)
{
    auto boards = virtualBoards(1);
    auto& api = *boards.library;
    const auto out = api.open(0, kSelector, kPipe, kDirectionOut, 0);
    const auto in = api.open(0, kSelector, kPipe, kDirectionIn, 0);
    ASSERT_TRUE(writeBytes(api, out, {0, 2, 3}));
    std::uint8_t reply[64] = {};
    std::uint32_t received = 99;
    EXPECT_NE(api.read(in, reply, 0, &received, 1000), 0u);
    EXPECT_EQ(received, 0u);
    ASSERT_NE(api.read(in, reply, 1, &received, 1000), 0u);
    EXPECT_EQ(received, 1u);
    EXPECT_EQ(reply[0], 5);
    api.close(out);
    api.close(in);
}

TEST(UsbLibrary, ProbeHandleShowsTheInstanceAndCarriesNoData)
{
    auto boards = virtualBoards(1);
    auto& api = *boards.library;
    const auto probe = api.open(0, kSelector, nullptr, kDirectionIn, 0);
    ASSERT_NE(probe, INVALID_HANDLE_VALUE);
    std::uint8_t byte = 0;
    std::uint32_t count = 0;
    EXPECT_EQ(api.read(probe, &byte, 1, &count, 10), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(api.write(probe, &byte, 1, &count, 10), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    api.close(probe);
    EXPECT_EQ(boards.library->openHandleCount(), 0u);
    EXPECT_EQ(api.open(1, kSelector, nullptr, kDirectionIn, 0), INVALID_HANDLE_VALUE);
}

TEST(UsbLibrary, OpenRejectsBadArguments)
{
    auto boards = virtualBoards(1);
    auto& api = *boards.library;
    struct Case { const char* selector; const char* pipe; std::uint32_t direction; std::uint32_t error; };
    const Case cases[] = {
        {kSelector, "\\MCHP_EP2", kDirectionOut, ERROR_INVALID_PARAMETER},  // no such endpoint
        {kSelector, "\\PIPE", kDirectionOut, ERROR_INVALID_PARAMETER},
        {kSelector, kPipe, 2, ERROR_INVALID_PARAMETER},
        {"vid_04d8", kPipe, kDirectionOut, ERROR_INVALID_PARAMETER},
        {nullptr, kPipe, kDirectionOut, ERROR_INVALID_PARAMETER},
        {"vid_04d8&pid_0012", kPipe, kDirectionOut, ERROR_DEVICE_NOT_CONNECTED},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(api.open(0, c.selector, c.pipe, c.direction, 0), INVALID_HANDLE_VALUE) << c.pipe;
        EXPECT_EQ(GetLastError(), c.error) << c.pipe;
    }
    EXPECT_EQ(boards.library->openHandleCount(), 0u);
    EXPECT_EQ(boards.library->openConnectionCount(), 0u);
}

TEST(UsbLibrary, ReadAndWriteRejectBadHandlesAndArguments)
{
    auto boards = virtualBoards(1);
    auto& api = *boards.library;
    const auto out = api.open(0, kSelector, kPipe, kDirectionOut, 0);
    const auto in = api.open(0, kSelector, kPipe, kDirectionIn, 0);
    const auto closed = api.open(0, kSelector, kPipe, kDirectionOut, 0);
    api.close(closed);
    std::uint8_t buffer[4] = {0, 1, 2, 0};
    std::uint32_t count = 0;

    struct Case { const char* what; std::function<std::uint32_t()> call; std::uint32_t error; };
    const Case cases[] = {
        {"write on the in pipe", [&] { return api.write(in, buffer, 3, &count, 10); }, ERROR_INVALID_HANDLE},
        {"read on the out pipe", [&] { return api.read(out, buffer, 1, &count, 10); }, ERROR_INVALID_HANDLE},
        {"write on the invalid value", [&] { return api.write(INVALID_HANDLE_VALUE, buffer, 3, &count, 10); }, ERROR_INVALID_HANDLE},
        {"read on a closed handle", [&] { return api.read(closed, buffer, 1, &count, 10); }, ERROR_INVALID_HANDLE},
        {"write on a closed handle", [&] { return api.write(closed, buffer, 3, &count, 10); }, ERROR_INVALID_HANDLE},
        {"write with no count", [&] { return api.write(out, buffer, 3, nullptr, 10); }, ERROR_INVALID_PARAMETER},
        {"read with no buffer", [&] { return api.read(in, nullptr, 1, &count, 10); }, ERROR_INVALID_PARAMETER},
        {"write with no buffer", [&] { return api.write(out, nullptr, 3, &count, 10); }, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(c.call(), 0u) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // Nothing reached the board.
    EXPECT_EQ(boards.firmware[0]->leds(), (board::Leds{}));
    EXPECT_FALSE(boards.firmware[0]->hasReply());
    api.close(out);
    api.close(in);
}

TEST(UsbLibrary, ReadWithNoReplyFailsAfterItsTimeOut)
{
    auto boards = virtualBoards(1);
    auto& api = *boards.library;
    const auto in = api.open(0, kSelector, kPipe, kDirectionIn, 0);
    std::uint8_t byte = 0;
    std::uint32_t count = 0;
    const auto start = steady_clock::now();
    EXPECT_EQ(api.read(in, &byte, 1, &count, 300), 0u);
    const auto elapsed = steady_clock::now() - start;
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    EXPECT_GE(elapsed, milliseconds(300));
    EXPECT_LT(elapsed, milliseconds(300 + 700));
    api.close(in);
}

TEST(UsbLibrary, ErrorsOfTheSourceReachTheCaller)
{
    for (const auto error : {ERROR_ACCESS_DENIED, ERROR_GEN_FAILURE, ERROR_DEVICE_NOT_CONNECTED}) {
        Script script;
        script.openError = error;
        auto library = scriptedLibrary(script);
        SetLastError(0);
        EXPECT_EQ(library->open(0, kSelector, kPipe, kDirectionOut, 0), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), error);
        EXPECT_EQ(library->openHandleCount(), 0u);
    }
    for (const auto error : {ERROR_GEN_FAILURE, ERROR_SEM_TIMEOUT, ERROR_DEVICE_NOT_CONNECTED}) {
        Script script;
        script.ioErrors = {error, error};
        auto library = scriptedLibrary(script);
        const auto out = library->open(0, kSelector, kPipe, kDirectionOut, 0);
        const auto in = library->open(0, kSelector, kPipe, kDirectionIn, 0);
        std::uint8_t byte = 1;
        std::uint32_t count = 77;
        EXPECT_EQ(library->write(out, &byte, 1, &count, 10), 0u);
        EXPECT_EQ(GetLastError(), error);
        EXPECT_EQ(library->read(in, &byte, 1, &count, 10), 0u);
        EXPECT_EQ(GetLastError(), error);
        EXPECT_EQ(count, 77u) << "a failed call must not store a count";
        library->close(out);
        library->close(in);
    }
}

TEST(UsbLibrary, PipesShareOneConnectionReleasedWithTheLast)
{
    Script script;
    auto library = scriptedLibrary(script);
    const auto out = library->open(0, kSelector, kPipe, kDirectionOut, 0);
    const auto in = library->open(0, kSelector, kPipe, kDirectionIn, 0);
    const auto probe = library->open(0, kSelector, nullptr, kDirectionIn, 0);
    EXPECT_EQ(script.opens, 1);
    EXPECT_EQ(script.liveConnections, 1);
    library->close(out);
    library->close(probe);
    EXPECT_EQ(script.liveConnections, 1);
    library->close(in);
    EXPECT_EQ(script.liveConnections, 0);
    EXPECT_EQ(library->openHandleCount(), 0u);
}

TEST(UsbLibrary, ADroppedConnectionIsNotReusedByTheNextCommand)
{
    Script script;
    script.ioErrors = {ERROR_DEVICE_NOT_CONNECTED};
    auto library = scriptedLibrary(script);
    const auto out = library->open(0, kSelector, kPipe, kDirectionOut, 0);
    std::uint8_t byte = 1;
    std::uint32_t count = 0;
    EXPECT_EQ(library->write(out, &byte, 1, &count, 10), 0u);
    // A pipe of the dropped connection is still open, yet a new pipe connects afresh.
    const auto again = library->open(0, kSelector, kPipe, kDirectionOut, 0);
    EXPECT_EQ(script.opens, 2);
    EXPECT_NE(library->write(again, &byte, 1, &count, 10), 0u);
    library->close(out);
    library->close(again);
    EXPECT_EQ(script.liveConnections, 0);
}

TEST(UsbLibrary, CloseOfInvalidOrUnknownHandlesDoesNothing)
{
    auto boards = virtualBoards(1);
    auto& api = *boards.library;
    const auto out = api.open(0, kSelector, kPipe, kDirectionOut, 0);
    api.close(INVALID_HANDLE_VALUE);
    api.close(out + 1000);
    api.close(0);
    EXPECT_EQ(boards.library->openHandleCount(), 1u);
    EXPECT_TRUE(writeBytes(api, out, {1, 1}));
    api.close(out);
    api.close(out);
    EXPECT_EQ(boards.library->openHandleCount(), 0u);
}

TEST(UsbLibrary, ProbingAfterACountUsesItsSnapshot)
{
    Script script;
    script.openError = ERROR_ACCESS_DENIED;  // counted, but does not open
    auto library = scriptedLibrary(script);
    ASSERT_EQ(library->deviceCount(kSelector), 1u);
    for (std::uint32_t index = 0; index < 127; ++index)
        EXPECT_EQ(library->open(index, kSelector, nullptr, kDirectionIn, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(script.enumerations, 1);
    EXPECT_EQ(script.opens, 1);  // only index 0 exists
}

TEST(UsbLibrary, HandlesAreDistinctAndNeverTheInvalidValue)
{
    auto boards = virtualBoards(1);
    auto& api = *boards.library;
    std::vector<PipeHandle> handles;
    for (int i = 0; i < 50; ++i) {
        const auto h = api.open(0, kSelector, kPipe, i % 2 ? kDirectionIn : kDirectionOut, 0);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(std::count(handles.begin(), handles.end(), h), 0);
        handles.push_back(h);
    }
    for (auto h : handles)
        api.close(h);
    EXPECT_EQ(boards.library->openHandleCount(), 0u);
    EXPECT_EQ(boards.library->openConnectionCount(), 0u);
}

TEST(UsbLibrary, EnvironmentNamesTheSourcesAndSkipsMalformedEntries)
{
    ASSERT_EQ(setenv("BRENVO_BOARDS", "virtual bogus://x virtual", 1), 0);
    testing::internal::CaptureStderr();
    auto library = UsbLibrary::fromEnvironment();
    const auto errors = testing::internal::GetCapturedStderr();
    unsetenv("BRENVO_BOARDS");
    EXPECT_EQ(library->deviceCount(kSelector), 2u);
    EXPECT_NE(errors.find("'bogus://x'"), std::string::npos) << errors;
}

}  // namespace
