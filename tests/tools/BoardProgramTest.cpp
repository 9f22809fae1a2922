// brenvo-board as a program, with and without its window. Run with no
// display in the environment: the headless server must not need one.

#include "BoardCommands.h"
#include "BoardProtocol.h"
#include "ChildProcess.h"
#include "UsbLibrary.h"
#include "UsbipSource.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>

namespace {

using brenvo::child::BoardServerProcess;

struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* platform;   // QT_QPA_PLATFORM for the program; null: unset
    int signal;
};

// GoogleTest finds this by argument lookup and prints the case's name in its messages.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class BoardProgramTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        // A display inherited from the shell would let the cases pass without showing that the
        // server can do without one.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            ASSERT_EQ(std::getenv(name), nullptr) << name << " must be unset for these tests";
        // Set in this process before the test body starts the server, which inherits it.
        if (GetParam().platform != nullptr)
            ::setenv("QT_QPA_PLATFORM", GetParam().platform, 1);
    }
    // Runs even when the test failed, so the next SetUp finds the variable unset again.
    void TearDown() override { ::unsetenv("QT_QPA_PLATFORM"); }
};

// Serves both boards, then stops cleanly on the signal.
TEST_P(BoardProgramTest, ServesAndStopsOnSignal)
{
    BoardServerProcess server(GetParam().arguments);
    ASSERT_TRUE(server.running());
    brenvo::UsbLibrary library(brenvo::makeUsbipSource("127.0.0.1", server.port()));
    ASSERT_EQ(library.deviceCount(brenvo::board::kDeviceSelector), 2u);
    for (std::uint32_t instance = 0; instance < 2; ++instance) {
        const auto result = brenvo::additionCommand(library, instance, 40, 2);
        EXPECT_TRUE(result.ok()) << instance;
        EXPECT_EQ(result.sum, 42) << instance;
    }
    EXPECT_TRUE(server.waitForLine("board 1-2: 40 + 2 = 42"));
    // The wait status tells an exit from a death by signal: the program has to handle the signal
    // and exit with 0, not be ended by it.
    const int status = server.terminate(GetParam().signal);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(server.lines().back(), "stopped");
}

// The window cases give --window both after and before --boards, and each mode is stopped once by
// SIGINT and once by SIGTERM.
INSTANTIATE_TEST_SUITE_P(
    Modes, BoardProgramTest,
    ::testing::Values(Case{"HeadlessNoDisplay", {"--boards", "2"}, nullptr, SIGINT},
                      Case{"HeadlessSigterm", {"--boards", "2"}, nullptr, SIGTERM},
                      Case{"WindowOffscreen", {"--boards", "2", "--window"}, "offscreen", SIGINT},
                      Case{"WindowOffscreenSigterm", {"--window", "--boards", "2"}, "offscreen", SIGTERM}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoardProgram, WindowWithoutDisplayIsRefused)
{
    ASSERT_EQ(std::getenv("QT_QPA_PLATFORM"), nullptr);
    BoardServerProcess server({"--window"});
    EXPECT_FALSE(server.running());
    // Used here to get the wait status. An exit with status 2 shows that the program ended by
    // itself; had SIGKILL ended it, WIFEXITED would be false.
    const int status = server.terminate(SIGKILL);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
