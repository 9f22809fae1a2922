// The USB access library against brenvo-board running as its own process.

#include "BoardServerProcess.h"

#include "BoardProtocol.h"
#include "LastError.h"
#include "UsbLibrary.h"
#include "UsbipSource.h"
#include "UsbipSocket.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <thread>

namespace brenvo {
namespace {

using namespace std::chrono_literals;
using testing::BoardServerProcess;
using Clock = std::chrono::steady_clock;

constexpr const char* kSelector = board::kDeviceSelector;
constexpr const char* kPipe = board::kPipeName;

std::unique_ptr<UsbLibrary> libraryFor(std::uint16_t port)
{
    std::vector<std::unique_ptr<BoardSource>> sources;
    sources.push_back(makeUsbipSource("127.0.0.1", port));
    return std::make_unique<UsbLibrary>(std::move(sources));
}

// A port nothing listens on: bound once to find it, then let go.
std::uint16_t closedPort()
{
    std::string error;
    auto socket = usbip::listenTcp("127.0.0.1", 0, error);
    const auto port = usbip::localPort(socket);
    socket.reset();
    return port;
}

// One command as the window runs it: open the pipes, exchange, close.
struct Command {
    UsbLibrary& library;
    std::uint32_t instance = 0;

    bool led(std::uint8_t state)
    {
        const auto out = library.open(instance, kSelector, kPipe, 0, 0);
        if (out == INVALID_HANDLE_VALUE)
            return false;
        const std::uint8_t packet[] = {1, state};
        std::uint32_t sent = 0;
        const bool ok = library.write(out, packet, 2, &sent, 1000) != 0;
        library.close(out);
        return ok;
    }

    // The sum, or -1 and the last-error value in `error`.
    int add(std::uint8_t a, std::uint8_t b, std::uint32_t& error, std::uint32_t readTimeout = 1000)
    {
        const auto out = library.open(instance, kSelector, kPipe, 0, 0);
        const auto in = library.open(instance, kSelector, kPipe, 1, 0);
        int result = -1;
        error = GetLastError();
        if (out != INVALID_HANDLE_VALUE && in != INVALID_HANDLE_VALUE) {
            const std::uint8_t packet[] = {0, a, b};
            std::uint8_t reply[64] = {};
            std::uint32_t count = 0;
            if (library.write(out, packet, 3, &count, 1000) == 0)
                error = GetLastError();
            else if (library.read(in, reply, 1, &count, readTimeout) == 0)
                error = GetLastError();
            else if (count == 1)
                result = reply[0];
        }
        library.close(out);
        library.close(in);
        return result;
    }
};

TEST(UsbipLibrary, CountsAndDrivesTwoBoards)
{
    BoardServerProcess server({"--boards", "2"});
    ASSERT_TRUE(server.running());
    auto library = libraryFor(server.port());
    EXPECT_EQ(library->deviceCount(kSelector), 2u);
    EXPECT_EQ(library->deviceCount("vid_04d8&pid_0012"), 0u);

    Command board0{*library, 0};
    Command board1{*library, 1};
    EXPECT_TRUE(board0.led(1));
    EXPECT_TRUE(server.waitForLine("board 1-1: red LED on, green LED off"));
    EXPECT_TRUE(board1.led(2));
    EXPECT_TRUE(server.waitForLine("board 1-2: red LED off, green LED on"));
    std::uint32_t error = 0;
    EXPECT_EQ(board0.add(2, 3, error), 5) << error;
    EXPECT_TRUE(server.waitForLine("board 1-1: 2 + 3 = 5"));
    EXPECT_EQ(board1.add(250, 10, error), 4) << error;
    EXPECT_TRUE(server.waitForLine("board 1-2: 250 + 10 = 4"));

    EXPECT_EQ(library->open(2, kSelector, kPipe, 0, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(library->openConnectionCount(), 0u);
}

TEST(UsbipLibrary, PipesOfOneBoardShareOneImport)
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
    EXPECT_EQ(library->openConnectionCount(), 1u);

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
    std::uint32_t error = 0;
    EXPECT_EQ((Command{*other, 0}.add(1, 2, error)), 3) << error;
}

TEST(UsbipLibrary, ABoardTheServerNoLongerExportsIsNotConnected)
{
    // Listed a moment ago, gone when opened: the server answers "no such device".
    BoardServerProcess server;
    ASSERT_TRUE(server.running());
    auto source = makeUsbipSource("127.0.0.1", server.port());
    std::uint32_t error = ERROR_SUCCESS;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(source->open(BoardInfo{"1-2", board::kVendorId, board::kProductId}, error));
    const auto complaint = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_NE(complaint.find("1-2"), std::string::npos) << complaint;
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
    std::uint32_t error = 0;
    const auto started = Clock::now();
    EXPECT_EQ((Command{*library, 0}.add(2, 3, error, 500)), -1);
    const auto took = Clock::now() - started;
    EXPECT_EQ(error, ERROR_SEM_TIMEOUT);
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 2500ms);
    EXPECT_TRUE(server.waitForLine("board 1-1: 2 + 3 = 5"));
    EXPECT_TRUE(server.waitForLine("unlinked"));
}

TEST(UsbipLibrary, AServerKilledMidReadFailsTheReadAtOnce)
{
    auto server = std::make_unique<BoardServerProcess>(std::vector<std::string>{"--mute-replies"});
    ASSERT_TRUE(server->running());
    auto library = libraryFor(server->port());
    ASSERT_EQ(library->deviceCount(kSelector), 1u);
    const auto out = library->open(0, kSelector, kPipe, 0, 0);
    const auto in = library->open(0, kSelector, kPipe, 1, 0);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);

    std::thread killer([&] {
        std::this_thread::sleep_for(300ms);
        server->kill();
    });
    std::uint8_t reply[64];
    std::uint32_t count = 0;
    const auto started = Clock::now();
    EXPECT_EQ(library->read(in, reply, 1, &count, 10000), 0u);
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_LT(Clock::now() - started, 3s);
    killer.join();

    // The pipes stay, but every further call fails at once the same way.
    const std::uint8_t packet[] = {1, 1};
    EXPECT_EQ(library->write(out, packet, 2, &count, 10000), 0u);
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    library->close(out);
    library->close(in);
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
    std::uint32_t error = 0;
    EXPECT_EQ((Command{*library, 0}.add(4, 5, error)), 9) << error;

    server->kill();
    server = std::make_unique<BoardServerProcess>(std::vector<std::string>{}, port);
    ASSERT_TRUE(server->running());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ((Command{*library, 0}.add(6, 7, error)), 13) << error;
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

// The Linux usbip tool as a real peer.
TEST(UsbipTool, ListsTheExportedBoards)
{
    ASSERT_STRNE(USBIP_TOOL_PATH, "") << "the usbip tool is missing: install the Debian package usbip (scripts/deps)";
    BoardServerProcess server({"--boards", "2"});
    ASSERT_TRUE(server.running());
    const auto command = std::string(USBIP_TOOL_PATH) + " --tcp-port " + std::to_string(server.port()) +
                         " list -r 127.0.0.1 2>&1";
    std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(command.c_str(), "r"), &::pclose);
    ASSERT_TRUE(pipe);
    std::string output;
    char chunk[512];
    while (const auto n = std::fread(chunk, 1, sizeof chunk, pipe.get()))
        output.append(chunk, n);
    EXPECT_EQ(::pclose(pipe.release()), 0) << output;
    // Vendor and product names depend on the installed usb.ids; the numbers do not.
    for (const char* text : {"1-1:", "1-2:", "(04d8:0011)", "/sys/devices/platform/brenvo-board/usb1/1-1",
                             "(ff/00/00)"})
        EXPECT_NE(output.find(text), std::string::npos) << text << " missing in:\n" << output;
}

}  // namespace
}  // namespace brenvo
