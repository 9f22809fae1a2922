// brenvo-board as a program, with and without its window. Run with no
// display in the environment: the headless server must not need one.

#include "BoardCommands.h"
#include "BrokenTlsParts.h"
#include "BoardProtocol.h"
#include "CaptureFiles.h"
#include "ChildProcess.h"
#include "TestPki.h"
#include "UsbLibrary.h"
#include "UsbipClient.h"
#include "sources/usbip/UsbipSource.h"
#include "ExportedBoard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <latch>
#include <regex>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>

namespace {

using brenvo::child::BoardServerProcess;

// One way to start the program and the signal that ends it. The arguments follow the address and
// port that BoardServerProcess puts first.
struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* platform;   // QT_QPA_PLATFORM for the program; null: unset
    int signal;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

// The program started as from a text console or over ssh: whatever display
// the test itself was started with (a desktop session, a package build's
// QT_QPA_PLATFORM), the program inherits none.
void withoutDisplay()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        ::unsetenv(name);
}

class BoardProgramTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        withoutDisplay();
        if (GetParam().platform != nullptr)
            ::setenv("QT_QPA_PLATFORM", GetParam().platform, 1);
    }
    void TearDown() override { ::unsetenv("QT_QPA_PLATFORM"); }
};

// Serves both boards, then stops cleanly on the signal.
TEST_P(BoardProgramTest, ServesAndStopsOnSignal)
{
    // The constructor returns once the program has announced its port, has ended, or ten seconds
    // have passed, so the port is known before a client connects.
    BoardServerProcess server(GetParam().arguments);
    ASSERT_TRUE(server.running());
    brenvo::UsbLibrary library(brenvo::makeUsbipSource("127.0.0.1", server.port()));
    ASSERT_EQ(library.deviceCount(brenvo::board::kDeviceSelector), 2u);
    for (std::uint32_t instance = 0; instance < 2; ++instance) {
        const auto result = brenvo::additionCommand(library, instance, 40, 2);
        EXPECT_TRUE(result.ok()) << instance;
        EXPECT_EQ(result.sum, 42) << instance;
    }
    // Polls instead of looking once, since the log line may appear after the client has its
    // answer.
    EXPECT_TRUE(server.waitForLine("board 1-2: 40 + 2 = 42"));
    // A program killed by the signal's default action would not count as exited, so WIFEXITED
    // shows that it handled the signal and left by itself.
    const int status = server.terminate(GetParam().signal);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The child has been reaped by now, so no later line can follow the one checked here.
    EXPECT_EQ(server.lines().back(), "stopped");
}

// Both signals are tried with and without the window, and the last case also swaps the options'
// order. The names become part of the test names, so they hold letters and digits and no spaces.
INSTANTIATE_TEST_SUITE_P(
    Modes, BoardProgramTest,
    ::testing::Values(Case{"HeadlessNoDisplay", {"--boards", "2"}, nullptr, SIGINT},
                      Case{"HeadlessSigterm", {"--boards", "2"}, nullptr, SIGTERM},
                      Case{"WindowOffscreen", {"--boards", "2", "--window"}, "offscreen", SIGINT},
                      Case{"WindowOffscreenSigterm", {"--window", "--boards", "2"}, "offscreen", SIGTERM}),
    [](const auto& info) { return std::string(info.param.name); });

// With a descriptor limit as low as 64, every one of 40 clients importing at
// once is answered.
TEST(BoardProgram, ALowDescriptorLimitStillAnswersConcurrentImporters)
{
    constexpr unsigned kImporters = 40;
    // If all 40 connections are open at once, 24 of the 64 descriptors are left for everything
    // else the server holds.
    BoardServerProcess server({"--boards", std::to_string(kImporters)}, 0, BoardServerProcess::Output::Read, 64);
    ASSERT_TRUE(server.running());
    std::latch start(kImporters);
    std::atomic<unsigned> answered{0};
    std::vector<std::thread> importers;
    // The index is captured by value because the loop changes it while earlier threads still run;
    // the rest is shared by reference and outlives the joins below.
    for (unsigned i = 0; i < kImporters; ++i)
        importers.emplace_back([&, i] {
            // Holds each thread until the fortieth arrives, so that the imports start together.
            start.arrive_and_wait();
            auto error = brenvo::usbip::ImportedDevice::ImportError::None;
            std::string message;
            const auto device = brenvo::usbip::ImportedDevice::import("127.0.0.1", server.port(),
                                                                      brenvo::usbip::boardBusId(i), error, message);
            if (device)
                ++answered;
            else
                ADD_FAILURE() << brenvo::usbip::boardBusId(i) << ": " << message;
        });
    // Joining first makes the count final and ends the use of the locals the threads refer to.
    for (auto& importer : importers)
        importer.join();
    EXPECT_EQ(answered.load(), kImporters);
}

struct StopCase {
    const char* name;
    BoardServerProcess::Output output;
};

void PrintTo(const StopCase& c, std::ostream* out)
{
    *out << c.name;
}

class BoardProgramStop : public ::testing::TestWithParam<StopCase> {};

// Stopped with more log than its output took: the lines it wrote and the
// count of those it dropped add up to all it had to say, the count last.
TEST_P(BoardProgramStop, EveryLogLineIsWrittenOrCounted)
{
    constexpr int kAdditions = 600;
    // With Unread the program writes to a small pipe that is left undrained after the port has
    // been read, so its log soon has nowhere to go.
    BoardServerProcess server({}, 0, GetParam().output);
    ASSERT_TRUE(server.running());
    {
        // The inner scope releases the device before the signal is sent, so the release is among
        // the lines counted below.
        auto error = brenvo::usbip::ImportedDevice::ImportError::None;
        std::string message;
        auto device = brenvo::usbip::ImportedDevice::import("127.0.0.1", server.port(), "1-1", error, message);
        ASSERT_TRUE(device) << message;
        for (int i = 0; i < kAdditions; ++i) {
            // The cast wraps at 256, so step 256 sends 0 + 1 again. The test counts lines and not
            // sums, so repeats do no harm.
            const auto packet = brenvo::board::additionPacket(static_cast<std::uint8_t>(i), 1);
            std::uint8_t reply[brenvo::board::kMaxPacket] = {};
            std::uint32_t actual = 0;
            ASSERT_EQ(device->transferOut(brenvo::board::kEndpointNumber, packet.data(), packet.size(), actual,
                                          std::chrono::seconds(1)),
                      brenvo::usbip::TransferResult::Ok);
            // Taking each reply before the next request keeps one addition under way at a time.
            ASSERT_EQ(device->transferIn(brenvo::board::kEndpointNumber, reply, sizeof reply, actual,
                                         std::chrono::seconds(1)),
                      brenvo::usbip::TransferResult::Ok);
        }
    }
    const int status = server.terminate(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // What the pipe held when the program ended is still there; reading must be allowed again
    // before lines() can collect it.
    server.resumeReading();
    const auto lines = server.lines();
    ASSERT_FALSE(lines.empty());
    // Listening, exported, imported, the additions, released, stopped.
    const std::size_t said = 2 + kAdditions + 3;
    const std::regex dropped(R"(\.\.\. (\d+) log lines dropped)");
    std::size_t written = 0, counted = 0;
    for (const auto& line : lines) {
        std::smatch match;
        // A line such as "... 12 log lines dropped" adds 12 to the counted lines and is not itself
        // a written one. With nothing dropped, written alone must reach 2 + 600 + 3 = 605.
        if (std::regex_match(line, match, dropped))
            counted += std::stoul(match[1]);
        else
            ++written;
    }
    EXPECT_EQ(written + counted, said);
    // A pipe of about 4096 bytes cannot take 600 additions' lines, so some must be dropped here,
    // whereas a memory file takes them all.
    if (GetParam().output == BoardServerProcess::Output::Unread) {
        EXPECT_GT(counted, 0u);
        EXPECT_TRUE(std::regex_match(lines.back(), dropped)) << lines.back();
    } else {
        EXPECT_EQ(counted, 0u);
        EXPECT_EQ(lines.back(), "stopped");
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, BoardProgramStop,
                         ::testing::Values(StopCase{"Read", BoardServerProcess::Output::Read},
                                           StopCase{"Unread", BoardServerProcess::Output::Unread}),
                         [](const auto& info) { return std::string(info.param.name); });

// One addition on an imported board; whether it was answered right.
bool added(brenvo::usbip::ImportedDevice& device, std::uint8_t a)
{
    const auto packet = brenvo::board::additionPacket(a, 1);
    std::uint8_t reply[brenvo::board::kMaxPacket] = {};
    std::uint32_t actual = 0;
    return device.transferOut(brenvo::board::kEndpointNumber, packet.data(), packet.size(), actual,
                              std::chrono::seconds(1)) == brenvo::usbip::TransferResult::Ok &&
           device.transferIn(brenvo::board::kEndpointNumber, reply, sizeof reply, actual, std::chrono::seconds(1)) ==
               brenvo::usbip::TransferResult::Ok &&
           actual >= 1 && reply[0] == brenvo::board::additionAnswer(a, 1);
}

// Far above how long any of it takes, for a program that hangs.
constexpr auto kHung = std::chrono::seconds(5);

// A capture whose reader stops reading (a paused tshark) holds up no client,
// and the server still stops on SIGTERM, telling what the reader missed.
TEST(BoardProgram, AStalledCaptureReaderHoldsUpNoClientAndSigtermStillEndsIt)
{
    brenvo::capturetest::TempFifo fifo("board-stalled");
    const auto reader = fifo.openReader();
    ASSERT_TRUE(reader);
    brenvo::child::ChildProcess board(
        {{BRENVO_BOARD_PROGRAM, "--boards", "2", "--port", "0", "--capture", fifo.path()}});
    const auto port = brenvo::child::announcedPort(board, std::chrono::seconds(10));
    ASSERT_TRUE(port) << board.errors();
    // More than the pipe and the server's old inline flush took together.
    constexpr int kAdditions = 6000;
    const auto import = [&](const char* busId) {
        auto error = brenvo::usbip::ImportedDevice::ImportError::None;
        std::string message;
        auto device = brenvo::usbip::ImportedDevice::import("127.0.0.1", *port, busId, error, message);
        EXPECT_TRUE(device) << busId << ": " << message;
        return device;
    };
    {
        auto device = import("1-1");
        ASSERT_TRUE(device);
        int answered = 0;
        while (answered < kAdditions && added(*device, static_cast<std::uint8_t>(answered)))
            ++answered;
        EXPECT_EQ(answered, kAdditions);
    }
    {
        auto device = import("1-2");
        ASSERT_TRUE(device);
        EXPECT_TRUE(added(*device, 40));
    }
    ::kill(board.pid(), SIGTERM);
    ASSERT_TRUE(board.waitForEnd(kHung)) << "still running after SIGTERM";
    const int status = board.terminate(SIGKILL);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(std::regex_search(board.errors(),
                                  std::regex(R"(brenvo-board: capture: \d+ records dropped, the reader is not keeping up)")))
        << board.errors();
}

// A FIFO nobody reads yet is waited for, as tcpdump -w does: said first, and
// SIGTERM still ends the wait; a reader that comes starts the serving.
TEST(BoardProgram, ACaptureFifoWithoutAReaderIsWaitedForAndSaidSo)
{
    brenvo::capturetest::TempFifo fifo("board-unread");
    const std::string waiting = "brenvo-board: --capture: waiting for a program to read " + fifo.path();
    const auto toldWaiting = [&](brenvo::child::ChildProcess& board) {
        const auto giveUp = std::chrono::steady_clock::now() + kHung;
        while (board.errors().find(waiting) == std::string::npos && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return board.errors().rfind(waiting, 0) == 0;
    };
    {
        brenvo::child::ChildProcess board({{BRENVO_BOARD_PROGRAM, "--port", "0", "--capture", fifo.path()}});
        ASSERT_TRUE(toldWaiting(board)) << board.errors();
        ::kill(board.pid(), SIGTERM);
        EXPECT_TRUE(board.waitForEnd(kHung)) << "SIGTERM did not end the wait";
    }
    brenvo::child::ChildProcess board({{BRENVO_BOARD_PROGRAM, "--port", "0", "--capture", fifo.path()}});
    ASSERT_TRUE(toldWaiting(board)) << board.errors();
    EXPECT_TRUE(board.lines().empty()) << "listening before the capture has its reader";
    const auto reader = fifo.openReader();
    ASSERT_TRUE(reader);
    EXPECT_TRUE(brenvo::child::announcedPort(board, std::chrono::seconds(10))) << board.errors();
}

TEST(BoardProgram, WindowWithoutDisplayIsRefused)
{
    withoutDisplay();
    BoardServerProcess server({"--window"});
    EXPECT_FALSE(server.running());
    const int status = server.terminate(SIGKILL);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

// --window where the board view part cannot be used (brenvo-board installed
// without the package that holds it): refused before anything else is tried,
// the display included, exit status 2, naming the package and the loader's words.
TEST(BoardProgram, WindowWithoutItsPartNamesThePackage)
{
    const std::string folder = ::testing::TempDir();
    const auto text = folder + "/text-board-view.so";
    std::ofstream(text) << std::string(256, 'x') << "\n";
    const auto missing = folder + "/none/libbrenvo-board-view.so";
    const std::string other = BRENVO_TLS_PART_BUILT;   // a shared object, but another part
    struct PartCase {
        const char* name;
        std::string path;
        std::string words;
    };
    const std::vector<PartCase> cases = {
        {"missing", missing, missing + ": cannot open shared object file: No such file or directory"},
        {"not a shared object", text, text + ": invalid ELF header"},
        {"without the entry point", other, other + ": undefined symbol: brenvo_board_view_part"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Inherited by the server started next.
        ::setenv("BRENVO_BOARD_VIEW_PART", c.path.c_str(), 1);
        BoardServerProcess server({"--window"});
        ::unsetenv("BRENVO_BOARD_VIEW_PART");
        EXPECT_FALSE(server.running());
        const int status = server.terminate(SIGKILL);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_NE(server.errors().find("brenvo-board: --window: the board view is not installed (package " +
                                       std::string(BRENVO_BOARD_VIEW_PACKAGE) + "): " + c.words),
                  std::string::npos)
            << server.errors();
    }
}

// TLS and allow-list options that cannot be served are refused before the
// server listens, each with its exit status and words.
TEST(BoardProgram, RefusesTlsAndAllowOptionsItCannotServe)
{
    brenvo::test::TestPki pki;
    const auto identity = pki.server();
    const auto missing = pki.directory() + "/missing.pem";
    struct Refusal {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        const char* words;
    };
    const Refusal cases[] = {
        {"certificate without key", {"--tls-cert", identity.cert}, 2, "both --tls-cert and --tls-key"},
        {"key without certificate", {"--tls-key", identity.key}, 2, "both --tls-cert and --tls-key"},
        {"client CA without TLS", {"--tls-client-ca", pki.caFile()}, 2, "--tls-client-ca only with them"},
        {"missing certificate file", {"--tls-cert", missing, "--tls-key", identity.key}, 1, "missing.pem"},
        {"key of another certificate", {"--tls-cert", identity.cert, "--tls-key", pki.client().key}, 1,
         "key values mismatch"},
        {"missing client CA file",
         {"--tls-cert", identity.cert, "--tls-key", identity.key, "--tls-client-ca", missing}, 1, "missing.pem"},
        {"allow without a range", {"--allow", "lab.example"}, 2, "--allow needs an address or a range"},
        {"allow with bits past the prefix", {"--allow", "192.0.2.1/24"}, 2, "--allow needs an address or a range"},
        // The same refusals whatever shape the option comes in.
        {"allow inline", {"--allow=lab.example"}, 2, "--allow needs an address or a range"},
        {"allow abbreviated", {"--allo", "lab.example"}, 2, "--allow needs an address or a range"},
        {"allow last", {"--allow"}, 2, "--allow needs an address or a range"},
        {"allow after --", {"--", "--allow", "192.0.2.0/24"}, 2, "unknown option --allow"},
        {"TLS option ambiguous", {"--tls", identity.cert}, 2, "ambiguous option --tls"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoardServerProcess server(c.arguments);
        EXPECT_FALSE(server.running());
        const int status = server.terminate(SIGKILL);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_NE(server.errors().find(c.words), std::string::npos) << server.errors();
    }
}

// TLS options with a TLS part that cannot be used: refused before the server
// listens, exit status 1, the loader's words.
TEST(BoardProgram, RefusesTlsWithAPartItCannotUse)
{
    brenvo::test::TestPki pki;
    const auto identity = pki.server();
    for (const auto& part : brenvo::usbip::test::brokenTlsParts(pki.directory())) {
        if (part.unreadable)
            continue;   // the server starts with the test's rights: root reads anything
        SCOPED_TRACE(part.name);
        // Inherited by the server started next; this process makes no TLS context.
        ::setenv(brenvo::usbip::test::kTlsPartVariable, part.path.c_str(), 1);
        BoardServerProcess server({"--tls-cert", identity.cert, "--tls-key", identity.key});
        ::unsetenv(brenvo::usbip::test::kTlsPartVariable);
        EXPECT_FALSE(server.running());
        const int status = server.terminate(SIGKILL);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_NE(server.errors().find("brenvo-board: TLS support is not installed: " + part.words), std::string::npos)
            << server.errors();
    }
}

// Options that cannot go together are a usage error naming both, whichever
// comes first, before the capture is even opened.
TEST(BoardProgram, RefusesAReplayWithABoardCount)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--replay", "/nonexistent/capture.pcap", "-n", "4"},
        {"--boards", "2", "--replay", "/nonexistent/capture.pcap"},
    };
    for (const auto& arguments : cases) {
        BoardServerProcess server(arguments);
        EXPECT_FALSE(server.running());
        const int status = server.terminate(SIGKILL);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_NE(server.errors().find("--replay and --boards conflict"), std::string::npos) << server.errors();
    }
}

// With TLS and an allow-list on loopback: served over usbips:// only.
TEST(BoardProgram, ServesOverTlsWithAnAllowList)
{
    brenvo::test::TestPki pki;
    const auto identity = pki.server();
    BoardServerProcess server({"--tls-cert", identity.cert, "--tls-key", identity.key, "--allow", "127.0.0.0/8",
                               "--allow", "::1"});
    ASSERT_TRUE(server.running()) << server.errors();
    brenvo::UsbLibrary secure(brenvo::makeUsbipSource("127.0.0.1", server.port(),
                                                      brenvo::usbip::TlsClientSettings{pki.caFile(), "", ""}));
    const auto result = brenvo::additionCommand(secure, 0, 40, 2);
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.sum, 42);
    // Keeps what the failing plain client may print out of the test's own output; the captured
    // text is dropped below.
    testing::internal::CaptureStderr();
    brenvo::UsbLibrary plain(brenvo::makeUsbipSource("127.0.0.1", server.port()));
    // A client without TLS gets an empty device list, not an exception, and the server's log must
    // then name the handshake as the cause.
    EXPECT_EQ(plain.deviceCount(brenvo::board::kDeviceSelector), 0u);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(server.waitForLine("TLS handshake failed"));
}

}  // namespace
