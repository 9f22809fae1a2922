// brenvo-cli --wait: a command whose selection finds no board looks again
// until one comes or the wait is over, each look with the whole --timeout.
#include "CliRun.h"

#include "ChildProcess.h"
#include "SetupStepServer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brenvo::clitest {

namespace {

using namespace std::chrono_literals;
using child::BoardServerProcess;
using usbip::test::Delay;
using usbip::test::SetupStepServer;
using usbip::test::Step;

using child::boardUrl;
using child::freeBoardPort;

TEST(CliWait, FindsABoardWhoseServerStartsLate)
{
    const auto port = freeBoardPort();
    ASSERT_NE(port, 0);
    // Without --wait, nothing there is the command's end.
    const auto now = runCli({"--boards", boardUrl(port), "add", "2", "3"});
    EXPECT_EQ(now.exitCode, 1) << now.err;
    EXPECT_NE(now.err.find("the server cannot be reached"), std::string::npos) << now.err;

    const auto cli = startCli({"--boards", boardUrl(port), "--wait", "10000", "add", "2", "3"});
    std::this_thread::sleep_for(300ms);
    const BoardServerProcess late({}, port);
    ASSERT_TRUE(late.running());
    EXPECT_EQ(cli->waitForExitStatus(20s), 0) << cli->errors();
    EXPECT_EQ(cli->output(), "5\n");
    // What could not be asked on the way is not the command's failure.
    EXPECT_EQ(cli->errors(), "");
}

// As usbipd does while it resets a board that another client let go: the
// server answers, but lists no board for a while.
TEST(CliWait, FindsABoardTheServerListsOnlyAfterAWhile)
{
    SetupStepServer without({.hiddenTimes = 3});
    const auto now = runCli({"--boards", boardUrl(without.port()), "add", "2", "3"});
    EXPECT_EQ(now.exitCode, 3) << now.err;
    EXPECT_EQ(without.listings(), 1u);

    SetupStepServer server({.hiddenTimes = 3});
    const auto run = runCli({"--boards", boardUrl(server.port()), "--wait", "5000", "add", "2", "3"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "5\n");
    EXPECT_EQ(server.listings(), 4u);
    EXPECT_EQ(server.imports(), 1);
}

// A silent server costs every look its --timeout: one look's silence is not
// the next look's verdict.
TEST(CliWait, EachLookHasTheWholeTimeout)
{
    SetupStepServer server({.held = Step::DeviceList, .delay = Delay::Silent});
    const auto run = runCli({"--boards", boardUrl(server.port()), "--json", "--timeout", "150", "--wait", "600",
                             "add", "2", "3"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_GE(run.took, 600ms);
    EXPECT_GE(server.listings(), 3u);
    EXPECT_NE(run.out.find("\"reason\": \"timed_out\", \"step\": \"device_list\""), std::string::npos) << run.out;
}

TEST(CliWait, GivesUpAfterItsTimeAsWithoutIt)
{
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string out;
        std::string errContains;
    };
    const Case cases[] = {
        {{"--index", "3", "add", "2", "3"}, 3, "", "no board matches --index 3 (boards from: virtual)"},
        {{"--index", "3", "--json", "led", "red"}, 3,
         "{\"error\": {\"code\": 1167, \"name\": \"no_board\", \"message\": \"no board matches --index 3 "
         "(boards from: virtual)\"}}\n",
         "no board matches --index 3"},
        {{"--serial", "NOSUCH", "list"}, 1, "", "no board matches --serial NOSUCH"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments{"--boards", "virtual", "--wait", "300"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto run = runCli(arguments);
        SCOPED_TRACE(c.errContains);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_NE(run.err.find(c.errContains), std::string::npos) << run.err;
        EXPECT_GE(run.took, 300ms);
    }
}

TEST(CliWait, ABoardThereAtOnceIsNotWaitedFor)
{
    // Well below the wait, the run's limit catches a wait that was not needed.
    const auto run = runCli({"--boards", "virtual", "--wait", "60000", "add", "2", "3"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "5\n");
}

}  // namespace

}  // namespace brenvo::clitest
