// brenvo-board --replay: a capture played back to a client over USB/IP, as a
// golden trace for the program under test.

#include "BoardCommands.h"
#include "CaptureFiles.h"
#include "ChildProcess.h"
#include "UsbLibrary.h"
#include "sources/usbip/UsbipSource.h"
#include "sources/virtual/VirtualSource.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace brenvo::capturetest {
namespace {

using child::ChildProcess;

// A capture of `boards` virtual boards, each set red and asked 2 + 3.
std::string recordSession(unsigned boards)
{
    // The number of boards is part of the name, so the captures for one and for two boards have
    // different paths.
    const auto path = tempCapturePath("replay-golden-" + std::to_string(boards));
    std::vector<std::unique_ptr<BoardSource>> sources;
    for (unsigned i = 0; i < boards; ++i)
        sources.push_back(std::make_unique<VirtualSource>(std::make_shared<board::BoardFirmware>(), i));
    // The library is local: it is destroyed on return, before a caller hands the path to the
    // replay program.
    UsbLibrary library(std::move(sources));
    std::string error;
    EXPECT_TRUE(library.captureTo(path, error)) << error;
    // The boards are used one after the other, LED first and then the addition. With one board the
    // LED command is at frame 5, the addition at frame 7 and the answer at frame 10, the numbers
    // that the expected differences name.
    for (unsigned i = 0; i < boards; ++i) {
        EXPECT_TRUE(ledCommand(library, i, board::LedState::Red).ok());
        EXPECT_TRUE(additionCommand(library, i, 2, 3).ok());
    }
    return path;
}

class Replay {
public:
    // Port 0 lets the system choose a free port, so replays can't clash over a fixed one. The
    // constructor then waits up to ten seconds for the program to announce the port it got.
    explicit Replay(const std::string& capture)
        : process_(ChildProcess::Options{{BRENVO_BOARD_PROGRAM, "--port", "0", "--replay", capture}, {}})
    {
        // 0 stands for a program that announced no port; tests check for it before they connect.
        port_ = child::announcedPort(process_, std::chrono::seconds(10)).value_or(0);
    }
    std::uint16_t port() const { return port_; }
    ChildProcess& process() { return process_; }

    // The lines that tell a difference.
    std::vector<std::string> differences() const
    {
        std::vector<std::string> found;
        for (const auto& line : process_.lines())
            if (line.find("differs") != std::string::npos)
                found.push_back(line);
        return found;
    }

private:
    ChildProcess process_;
    std::uint16_t port_ = 0;
};

struct ClientCase {
    const char* name;
    // What the client does with board 0; the answers it got, for the checks.
    std::function<void(UsbApi& usb)> client;
    // The texts of the difference lines in full. A client that strays several times still gets one
    // line, as only its first difference is reported.
    std::vector<std::string> differences;
    // 0 when the client did as captured, 1 when it differed.
    int exitStatus;
};

const ClientCase kClients[] = {
    {"the captured session is answered as captured",
     [](UsbApi& usb) {
         EXPECT_TRUE(ledCommand(usb, 0, board::LedState::Red).ok());
         const auto sum = additionCommand(usb, 0, 2, 3);
         EXPECT_TRUE(sum.ok());
         EXPECT_EQ(sum.sum, 5);
     },
     {}, 0},
    {"another LED state is the difference",
     [](UsbApi& usb) {
         // Green is [01 02] where the capture has red, [01 01]. The command still succeeds and so
         // does the addition after it, because the replay steps over a difference and goes on.
         EXPECT_TRUE(ledCommand(usb, 0, board::LedState::Green).ok());
         EXPECT_TRUE(additionCommand(usb, 0, 2, 3).ok());
     },
     {"board 1-1: differs from the capture at frame 5: expected OUT 0x01 [01 01], got OUT 0x01 [01 02]"}, 1},
    {"another operand still gets the captured answer",
     [](UsbApi& usb) {
         EXPECT_TRUE(ledCommand(usb, 0, board::LedState::Red).ok());
         // A board would answer 2 + 4 with 6; the replay does not compute and returns the captured
         // 5.
         const auto sum = additionCommand(usb, 0, 2, 4);
         EXPECT_TRUE(sum.ok());
         EXPECT_EQ(sum.sum, 5) << "the board's answer is the capture's";
     },
     {"board 1-1: differs from the capture at frame 7: expected OUT 0x01 [00 02 03], got OUT 0x01 [00 02 04]"}, 1},
    {"a command the capture does not hold",
     [](UsbApi& usb) {
         EXPECT_TRUE(ledCommand(usb, 0, board::LedState::Red).ok());
         EXPECT_TRUE(additionCommand(usb, 0, 2, 3).ok());
         // The captured steps are used up here, yet the transfer still succeeds; the surplus shows
         // only as a difference after the last frame.
         EXPECT_TRUE(ledCommand(usb, 0, board::LedState::Off).ok());
     },
     {"board 1-1: differs from the capture after frame 10: expected the end of the capture, got OUT 0x01 [01 00]"},
     1},
};

TEST(ReplayProgram, AnswersAMatchingClientAndReportsTheFirstDifference)
{
    const auto golden = recordSession(1);
    for (const auto& c : kClients) {
        SCOPED_TRACE(c.name);
        // One client plays a replay to its end, so each case starts a new process on the same
        // capture.
        Replay replay(golden);
        ASSERT_NE(replay.port(), 0) << replay.process().errors();
        {
            // The inner block destroys the library, and with it the connection, before the wait
            // below. Inside the same scope the client would still be there and the wait would run
            // out.
            UsbLibrary library(makeUsbipSource("127.0.0.1", replay.port()));
            c.client(library);
        }
        // The client has gone: the replay ends by itself.
        EXPECT_EQ(replay.process().waitForExitStatus(std::chrono::seconds(10)), c.exitStatus);
        // Read after the exit, when the program can print nothing more.
        EXPECT_EQ(replay.differences(), c.differences);
    }
    std::filesystem::remove(golden);
}

TEST(ReplayProgram, ExportsOneBoardPerCapturedDevice)
{
    const auto golden = recordSession(2);
    Replay replay(golden);
    ASSERT_NE(replay.port(), 0) << replay.process().errors();
    {
        UsbLibrary library(makeUsbipSource("127.0.0.1", replay.port()));
        // An assertion, because the loop addresses boards 0 and 1 by index.
        ASSERT_EQ(library.deviceCount(board::kDeviceSelector), 2u);
        for (std::uint32_t i = 0; i < 2; ++i) {
            EXPECT_TRUE(ledCommand(library, i, board::LedState::Red).ok());
            EXPECT_EQ(additionCommand(library, i, 2, 3).sum, 5);
        }
    }
    // Status 0 needs both boards to match, each against its own part of the capture.
    EXPECT_EQ(replay.process().waitForExitStatus(std::chrono::seconds(10)), 0);
    EXPECT_EQ(replay.differences(), std::vector<std::string>{});
    std::filesystem::remove(golden);
}

TEST(ReplayProgram, RefusesAFileThatIsNoUsbCapture)
{
    const auto path = tempCapturePath("replay-not-a-capture");
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the program starts.
    std::ofstream(path) << "hello\n";
    // Started directly, since the Replay class would first wait for a port that a refused file
    // never brings.
    ChildProcess board({{BRENVO_BOARD_PROGRAM, "--port", "0", "--replay", path}, {}});
    // 2 tells an unusable capture from a client that differed, which gives 1.
    EXPECT_EQ(board.waitForExitStatus(std::chrono::seconds(10)), 2);
    EXPECT_NE(board.errors().find("link type 220"), std::string::npos) << board.errors();
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace brenvo::capturetest
