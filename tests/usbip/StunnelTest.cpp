// What people already run in front of USB/IP: stunnel (Debian's stunnel4).
// A server-side stunnel before a plain USB/IP server serves our usbips://
// client; a client-side stunnel lets the Linux usbip tool reach our TLS
// brenvo-board. Both with certificates made for the run.

#include "BoardDescriptors.h"
#include "BoardProtocol.h"
#include "ChildProcess.h"
#include "CommandScope.h"
#include "TestPki.h"
#include "UsbLibrary.h"
#include "UsbipSocket.h"
#include "sources/usbip/UsbipSource.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace brenvo::usbip {
namespace {

using namespace std::chrono_literals;
using child::BoardServerProcess;
using child::ChildProcess;

// A port free at the moment, for stunnel to listen on.
std::uint16_t freePort()
{
    std::string error;
    const auto socket = listenTcp("127.0.0.1", 0, error);
    return localPort(socket);
}

// stunnel in the foreground with one service, until this goes.
class Stunnel {
public:
    Stunnel(const std::string& directory, const std::string& service)
    {
        const auto config = directory + "/stunnel.conf";
        std::ofstream(config) << "foreground = yes\npid =\ndebug = notice\n" << service;
        process_ = std::make_unique<ChildProcess>(ChildProcess::Options{{STUNNEL_PATH, config}, {}});
    }

    // Whether stunnel said it is ready within the wait; a probe connection
    // would be a connection of its own to the server behind it.
    bool listening()
    {
        const auto until = deadlineAfter(5s);
        while (Clock::now() < until) {
            if (process_->errors().find("Configuration successful") != std::string::npos)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::string errors() const { return process_->errors(); }

private:
    std::unique_ptr<ChildProcess> process_;
};

std::string run(const std::string& command)
{
    return brenvo::child::runShell(command + " 2>&1").output;
}

class StunnelInterop : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_STRNE(STUNNEL_PATH, "") << "stunnel is missing: install the Debian package stunnel4 (scripts/deps test)";
    }
    test::TestPki pki;
};

TEST_F(StunnelInterop, AServerSideStunnelServesTheUsbipsClient)
{
    BoardServerProcess board;   // plain USB/IP behind stunnel, as usbipd would be
    ASSERT_TRUE(board.running());
    const auto identity = pki.server();
    const auto port = freePort();
    Stunnel stunnel(pki.directory(), "[usbip]\naccept = 127.0.0.1:" + std::to_string(port) +
                                         "\nconnect = 127.0.0.1:" + std::to_string(board.port()) +
                                         "\ncert = " + identity.cert + "\nkey = " + identity.key + "\n");
    ASSERT_TRUE(stunnel.listening()) << stunnel.errors();

    UsbLibrary library(makeUsbipSource("localhost", port, TlsClientSettings{pki.caFile(), "", ""}));
    const CommandScope command(2000ms);
    const auto out = library.open(0, board::kDeviceSelector, board::kPipeName, kDirectionOut, 0);
    const auto in = library.open(0, board::kDeviceSelector, board::kPipeName, kDirectionIn, 0);
    ASSERT_NE(out, INVALID_HANDLE_VALUE) << describe(lastFailure());
    ASSERT_NE(in, INVALID_HANDLE_VALUE) << describe(lastFailure());
    const std::uint8_t packet[] = {board::kCommandAdd, 200, 100};
    std::uint32_t count = 0;
    std::uint8_t answer = 0;
    EXPECT_NE(library.write(out, packet, sizeof packet, &count, 1000), 0u);
    EXPECT_NE(library.read(in, &answer, 1, &count, 1000), 0u);
    EXPECT_EQ(answer, 44);
    library.close(out);
    library.close(in);
    EXPECT_TRUE(board.waitForLine("board 1-1: 200 + 100 = 44"));
}

// A TLS brenvo-board that wants client certificates, a client-side stunnel
// in front of it (showing `certificate` if given), and `usbip list` through
// stunnel; returns what usbip printed.
std::string listThroughClientStunnel(test::TestPki& pki, const test::Issued* certificate,
                                     std::unique_ptr<BoardServerProcess>& board)
{
    const auto identity = pki.server();
    board = std::make_unique<BoardServerProcess>(std::vector<std::string>{
        "--tls-cert", identity.cert, "--tls-key", identity.key, "--tls-client-ca", pki.caFile()});
    if (!board->running())
        return "brenvo-board did not start";
    const auto port = freePort();
    // stunnel checks the board's certificate and name, and shows its own.
    std::string service = "[usbip]\nclient = yes\naccept = 127.0.0.1:" + std::to_string(port) +
                          "\nconnect = 127.0.0.1:" + std::to_string(board->port()) +
                          "\nverifyChain = yes\nCAfile = " + pki.caFile() + "\ncheckHost = localhost\n";
    if (certificate != nullptr)
        service += "cert = " + certificate->cert + "\nkey = " + certificate->key + "\n";
    Stunnel stunnel(pki.directory(), service);
    if (!stunnel.listening())
        return "stunnel did not start: " + stunnel.errors();
    return run(std::string(USBIP_TOOL_PATH) + " --tcp-port " + std::to_string(port) + " list -r 127.0.0.1");
}

TEST_F(StunnelInterop, AClientSideStunnelLetsTheUsbipToolReachTheTlsBoard)
{
    ASSERT_STRNE(USBIP_TOOL_PATH, "") << "the usbip tool is missing: install the Debian package usbip (scripts/deps test)";
    const auto client = pki.client();
    std::unique_ptr<BoardServerProcess> board;
    const auto output = listThroughClientStunnel(pki, &client, board);
    for (const char* text : {"1-1:", "(04d8:0011)"})
        EXPECT_NE(output.find(text), std::string::npos) << text << " missing in:\n" << output;
}

TEST_F(StunnelInterop, AClientSideStunnelWithoutACertificateIsTurnedAway)
{
    ASSERT_STRNE(USBIP_TOOL_PATH, "") << "the usbip tool is missing: install the Debian package usbip (scripts/deps test)";
    std::unique_ptr<BoardServerProcess> board;
    const auto output = listThroughClientStunnel(pki, nullptr, board);
    EXPECT_EQ(output.find("(04d8:0011)"), std::string::npos) << output;
    ASSERT_TRUE(board);
    EXPECT_TRUE(board->waitForLine("TLS handshake failed"));
}

}  // namespace
}  // namespace brenvo::usbip
