// brenvo-cli's --timeout bounds a command's whole set-up, against servers
// that are silent, slow or lend their boards to someone else, and the message
// says which step ran out and how long it waited.
#include "CliRun.h"

#include "ChildProcess.h"
#include "ClosedPort.h"
#include "SetupStepServer.h"
#include "TestPki.h"

#include "BoardProtocol.h"
#include "UsbLibrary.h"
#include "sources/usbip/UsbipSource.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenvo::clitest {

namespace {

using namespace std::chrono_literals;
using usbip::test::Delay;
using usbip::test::SetupStepServer;
using usbip::test::Step;

// A child process's start and end, past the command's own bound.
constexpr auto kOverrun = 300ms;

std::string url(std::uint16_t port)
{
    return "usbip://127.0.0.1:" + std::to_string(port);
}

// The server lists its board but holds back the answer to the import, so only the client's own
// time-out can end the command. With 1000 ms given, the whole run has to take less than 1300 ms.
TEST(CliDeadline, AnImportThatIsNeverAnsweredEndsWithinTheTimeoutAndSaysSo)
{
    SetupStepServer server({.held = Step::Import, .delay = Delay::Silent});
    const auto run = runCli({"--boards", url(server.port()), "--json", "--timeout", "1000", "add", "2", "3"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_LT(run.took, 1000ms + kOverrun);
    EXPECT_NE(run.out.find("\"code\": 121, \"name\": \"timeout\", \"reason\": \"timed_out\", \"step\": \"import\""),
              std::string::npos)
        << run.out;
    // The time actually waited varies from run to run, so the message is checked in two parts,
    // before and after that number.
    EXPECT_NE(run.out.find("opening the pipes: importing the board: no answer after "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(", when the command's 1000 ms for setting up ran out (error 121)"), std::string::npos)
        << run.out;
}

// Over TLS: the same commands with the entry's CA; a certificate the entry
// does not trust is its own failure, named in JSON, well within the time-out.
TEST(CliDeadline, UsbipsEntriesServeAndNameTheirHandshakeFailures)
{
    // Declared before the server, so it is destroyed after it: the server is started with the
    // certificate and key paths that come from here.
    test::TestPki pki;
    const auto identity = pki.server();
    child::BoardServerProcess server({"--tls-cert", identity.cert, "--tls-key", identity.key});
    ASSERT_TRUE(server.running());
    const auto entry = "usbips://127.0.0.1:" + std::to_string(server.port());
    // The board adds in eight bits: 200 + 100 is 300, and 300 - 256 leaves the 44 expected below.
    const auto served = runCli({"--boards", entry + "?ca=" + pki.caFile(), "add", "200", "100"});
    EXPECT_EQ(served.exitCode, 0) << served.err;
    EXPECT_EQ(served.out, "44\n");
    // The server and its certificate are the same as in the run that succeeded. Only the CA
    // differs, so the refusal can come from nothing but the missing trust.
    const auto refused = runCli({"--boards", entry + "?ca=" + pki.strangerCaFile(), "--json", "--timeout", "1000",
                                 "add", "2", "3"});
    EXPECT_EQ(refused.exitCode, 1) << refused.err;
    EXPECT_LT(refused.took, 1000ms + kOverrun);
    EXPECT_NE(refused.out.find("\"reason\": \"untrusted\", \"step\": \"handshake\""), std::string::npos)
        << refused.out;
    EXPECT_NE(refused.out.find("securing the connection (TLS): the server's certificate is not trusted"),
              std::string::npos)
        << refused.out;
}

// Every answer is slow here, so the budget has to cover the steps together; a fresh 100 ms for
// each would let the total grow. The listing comes before any board is opened, which is why the
// error names that step.
TEST(CliDeadline, SlowAnswersAtEveryStepFailWithATimeoutWithinTheBudget)
{
    SetupStepServer server({.delay = Delay::Slow, .slowEverywhere = true});
    const auto run = runCli({"--boards", url(server.port()), "--timeout", "100", "led", "red"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_LT(run.took, 700ms);
    EXPECT_NE(run.err.find("listing the server's boards: no answer after "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("(error 121)"), std::string::npos) << run.err;
}

using test::closedPort;

// A command meant for every board, or a listing of all, that could not ask
// one of its sources: the source is in the output, and the command failed.
TEST(CliDeadline, ASourceThatCannotBeAskedIsInTheOutputAndFailsTheCommand)
{
    const auto lost = url(closedPort());
    const std::string setting = "virtual " + lost;
    const std::string entry = "{\"source\": \"" + lost + "\", \"error\": {\"code\": 1167, \"name\": \"not_connected\", "
                              "\"reason\": \"unreachable\", \"step\": \"connect\"";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string out;    // in standard output, beside the board's own result
        std::string board;
        bool onStderr;      // --all reports it with the boards, as their failures
    };
    const Case cases[] = {
        {"all json", {"--all", "--json", "add", "1", "1"}, entry, "{\"instance\": 0, \"sum\": 2}, ", false},
        {"all", {"--all", "add", "1", "1"}, "error: " + lost + ": connecting to the server: ", "0: 2\n", false},
        {"list json", {"--json", "list"}, entry, "\"where\": \"virtual:0\"", true},
        {"list", {"list"}, "", "virtual:0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto arguments = c.arguments;
        arguments.insert(arguments.begin(), {"--boards", setting});
        const auto run = runCli(arguments);
        EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
        EXPECT_NE(run.out.find(c.board), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        EXPECT_EQ(run.err.find(lost + ": connecting to the server") != std::string::npos, c.onStderr) << run.err;
    }
}

// A choice by serial number reads the serials of USB/IP boards too, from the
// boards themselves; two boards of one serial are ambiguous, and the message
// names only the choices that tell the candidates apart.
TEST(CliDeadline, SerialNumbersAreReadOverUsbipWhereAChoiceNeedsThem)
{
    child::BoardServerProcess board({"--boards", "2"});
    ASSERT_TRUE(board.running());
    const auto server = url(board.port());
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int exitCode;
        std::string says;   // in standard output and error together
    };
    const Case cases[] = {
        {"the second board", {"--boards", server, "--serial", "BRENVO0002", "--json", "add", "2", "3"}, 0,
         "{\"instance\": 1, \"sum\": 5}"},
        {"one serial twice", {"--boards", "virtual " + server, "--serial", "BRENVO0001", "add", "2", "3"}, 3,
         "2 boards match; choose one with --index or --path, or use --all"},
        {"serials unread", {"--boards", server, "add", "2", "3"}, 3,
         "2 boards match; choose one with --index or --path, or use --all"},
        {"serials read", {"--boards", "virtual virtual", "add", "2", "3"}, 3,
         "2 boards match; choose one with --index, --serial or --path, or use --all"},
        {"no such serial", {"--boards", server, "--serial", "BRENVO0003", "add", "2", "3"}, 3,
         "no board matches --serial BRENVO0003"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = runCli(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << run.out << run.err;
    }
    EXPECT_TRUE(board.waitForLine("board 1-2: 2 + 3 = 5"));

    // A board another client holds is reported as held, within the time-out.
    UsbLibrary holder(makeUsbipSource("127.0.0.1", board.port()));
    ASSERT_EQ(holder.deviceCount(board::kDeviceSelector), 2u);
    const PipeHandle held = holder.open(1, board::kDeviceSelector, nullptr, 0, 0);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // A second of budget: an emulated brenvo-cli (the cross lane) spends a
    // few hundred milliseconds starting before it reaches the server.
    const auto run = runCli({"--boards", server, "--timeout", "1000", "--serial", "BRENVO0002", "add", "2", "3"});
    EXPECT_EQ(run.exitCode, 5) << run.err;
    EXPECT_LT(run.took, 1000ms + kOverrun);
    EXPECT_NE(run.err.find("in use by another client of the server"), std::string::npos) << run.err;
    holder.close(held);
}

TEST(CliDeadline, AllOnManyBoardsOfASilentServerTakesOneTimeout)
{
    // One after another, 1024 boards with 500 ms each would take 512 seconds. The limit below is
    // 1300 ms, so the boards must share the time-out instead of queueing for it.
    SetupStepServer server({.held = Step::Import, .delay = Delay::Silent, .boards = 1024});
    const auto run = runCli({"--boards", url(server.port()), "--timeout", "500", "--all", "add", "2", "3"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_LT(run.took, 2 * 500ms + kOverrun);
    // Every board is reported, each with the time-out.
    std::size_t lines = 0;
    // Moving on by one character after a match keeps the search from finding the same one again.
    // The newline in the pattern ties it to the end of a line, so one board counts once.
    for (std::size_t at = 0; (at = run.out.find("(error 121)\n", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 1024u) << run.out.substr(0, 400);
}

// A choice by serial number connects every board of the server to ask it:
// side by side, and all of them within the one time-out.
TEST(CliDeadline, ASerialChoiceOnManyBoardsOfASilentServerTakesOneTimeout)
{
    SetupStepServer server({.held = Step::Import, .delay = Delay::Silent, .boards = 1024});
    const auto run =
        runCli({"--boards", url(server.port()), "--timeout", "500", "--serial", "BRENVO0001", "add", "2", "3"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_LT(run.took, 2 * 500ms + kOverrun);
    // Said once for all of them: why no board matched.
    EXPECT_EQ(run.err,
              "brenvo-cli: no board matches --serial BRENVO0001: " + url(server.port()) +
                  ": importing the board: no answer after " + run.err.substr(run.err.find("after ") + 6, 3) +
                  " ms, when the command's 500 ms for setting up ran out (error 121)\n");
}

// Another client holds the boards of a real brenvo-board.
TEST(CliDeadline, ABoardHeldByAnotherClientIsItsOwnFailureWithinTheTimeout)
{
    child::BoardServerProcess board({"--boards", "32"});
    ASSERT_TRUE(board.running());
    // The holder is a second client inside the test itself. It opens a pipe on all 32 boards and
    // keeps them open until the commands have run, so that the imports made by brenvo-cli are
    // turned down.
    UsbLibrary holder(makeUsbipSource("127.0.0.1", board.port()));
    ASSERT_EQ(holder.deviceCount(board::kDeviceSelector), 32u);
    std::vector<PipeHandle> held;
    for (std::uint32_t i = 0; i < 32; ++i)
        held.push_back(holder.open(i, board::kDeviceSelector, nullptr, 0, 0));

    // Both ends of the range, boards 0 and 31, are tried. With only 100 ms to spend, the failure
    // must still say that the board is in use and not that time ran out.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* says;
    };
    const Case cases[] = {
        {"add", {"--index", "0", "--timeout", "100", "add", "2", "3"},
         "opening the pipes: importing the board: in use by another client of the server (error 5)"},
        {"led", {"--index", "31", "--timeout", "100", "led", "red"},
         "opening the OUT pipe: importing the board: in use by another client of the server (error 5)"},
        {"json", {"--index", "0", "--timeout", "100", "--json", "add", "2", "3"},
         "\"code\": 5, \"name\": \"in_use\", \"reason\": \"held_by_client\", \"step\": \"import\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto arguments = c.arguments;
        // The server's address goes in front of the case's own words, as its port is known only
        // once the server runs.
        arguments.insert(arguments.begin(), {"--boards", url(board.port())});
        const auto run = runCli(arguments);
        // A board in use has an exit code of its own, 5, where the time-outs above end with 1.
        EXPECT_EQ(run.exitCode, 5) << run.err;
        EXPECT_LT(run.took, 700ms);
        // Plain errors and JSON do not go to the same stream, so both are searched together.
        EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << run.out << run.err;
    }
    for (const auto handle : held)
        holder.close(handle);
}

}  // namespace

}  // namespace brenvo::clitest
