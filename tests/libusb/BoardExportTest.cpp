// brenvo-board exporting boards emulated by umockdev (--export usb): the
// server inherits the preload and the testbed from this process, so its
// libusb talks to the boards' handlers here; brenvo-cli and the Linux usbip
// tool are its clients over loopback.
#include "CliRun.h"
#include "ChildProcess.h"
#include "TestPki.h"
#include "UmockdevTest.h"
#include "UsbipClient.h"

#include "Replay.h"

#include <libusb.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brenvo::test {

namespace {

using namespace std::chrono_literals;
using child::BoardServerProcess;
using clitest::CliRun;
using clitest::runCli;

class BoardExportTest : public UmockdevTest {
protected:
    // brenvo-board exporting the testbed's boards, plain or over TLS with
    // client certificates.
    void serve(bool tls = false, std::vector<std::string> extra = {})
    {
        std::vector<std::string> arguments{"--export", "usb"};
        if (tls) {
            pki_ = std::make_unique<TestPki>();
            const auto server = pki_->server();
            client_ = pki_->client();
            arguments.insert(arguments.end(), {"--tls-cert", server.cert, "--tls-key", server.key, "--tls-client-ca",
                                               pki_->caFile()});
        }
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        server_ = std::make_unique<BoardServerProcess>(arguments);
        ASSERT_TRUE(server_->running()) << server_->errors();
        entry_ = (tls ? "usbips://127.0.0.1:" : "usbip://127.0.0.1:") + std::to_string(server_->port());
        if (tls)
            entry_ += "?ca=" + pki_->caFile() + "&cert=" + client_.cert + "&key=" + client_.key;
    }

    CliRun cli(std::vector<std::string> arguments) const
    {
        arguments.insert(arguments.begin(), {"--boards", entry_});
        return runCli(arguments);
    }

    // The device list once `shown` holds for it: uevents reach the server's
    // libusb a moment after the testbed sent them. The last one if never.
    template <typename Shown>
    CliRun listUntil(Shown shown) const
    {
        const auto until = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            auto run = cli({"list"});
            if (shown(run.out) || std::chrono::steady_clock::now() >= until)
                return run;
            std::this_thread::sleep_for(50ms);
        }
    }

    std::string log() const
    {
        std::string text;
        for (const auto& line : server_->lines())
            text += line + "\n";
        return text + server_->errors();
    }

    std::unique_ptr<BoardServerProcess> server_;
    std::string entry_;

private:
    std::unique_ptr<TestPki> pki_;
    Issued client_;
};

class EveryCommand : public BoardExportTest, public testing::WithParamInterface<bool> {};

TEST_P(EveryCommand, ReachTheChosenRealBoard)
{
    auto& first = testbed().addBoard(4);
    auto& second = testbed().addBoard(2);
    ASSERT_NO_FATAL_FAILURE(serve(GetParam()));
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string out;
    };
    const auto where = entry_.substr(0, entry_.find('?'));
    const Case cases[] = {
        // By bus and port path.
        {{"list"}, 0, "0  " + where + "  " + where + "/1-2  -  04d8:0011\n1  " + where + "  " + where +
                          "/1-4  -  04d8:0011\n"},
        {{"--path", where + "/1-4", "led", "red"}, 0, ""},
        // The serial number is read from the board itself, through the server.
        {{"--serial", "BRENVO0002", "--json", "led", "green"}, 0, "{\"instance\": 0, \"led\": \"green\"}\n"},
        {{"--index", "0", "add", "2", "3"}, 0, "5\n"},
        {{"--all", "add", "200", "100"}, 0, "0: 44\n1: 44\n"},
        {{"add", "1", "1"}, 3, ""},
    };
    for (const auto& c : cases) {
        const auto run = cli(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments.back() << ": " << run.err << "\n" << log();
        EXPECT_EQ(run.out, c.out) << c.arguments.back();
    }
    EXPECT_EQ(first.firmware().leds(), (board::Leds{true, false}));
    EXPECT_EQ(second.firmware().leds(), (board::Leds{false, true}));
    // Each import claimed the board and let it go again.
    EXPECT_TRUE(first.waitUntilAllClosed(5s));
    EXPECT_EQ(first.counters().claims, first.counters().releases);
}

INSTANTIATE_TEST_SUITE_P(Transport, EveryCommand, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_F(BoardExportTest, FaultsOfTheBoardReachTheClient)
{
    struct Case {
        Fault fault;
        std::vector<std::string> arguments;
        int exitCode;
        std::string message;   // in brenvo-cli's standard error
    };
    const Case cases[] = {
        // A stall is -EPIPE to the client, the server goes on serving.
        {Fault::Stall, {"led", "off"}, 1, "sending the LED command: I/O error"},
        {Fault::Stall, {"add", "1", "2"}, 1, "sending the addition: I/O error"},
        // The client's time-out unlinks the read, which the server cancels.
        {Fault::NeverAnswer, {"--timeout", "800", "add", "2", "3"}, 1, "reading the answer: no answer within 800 ms (error 121)"},
        {Fault::None, {"add", "2", "3"}, 0, ""},
    };
    auto& board = testbed().addBoard(1);
    ASSERT_NO_FATAL_FAILURE(serve());
    for (const auto& c : cases) {
        board.setFault(c.fault);
        const auto run = cli(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.message << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        if (c.fault != Fault::NeverAnswer)
            continue;
        // The server cancels the read after brenvo-cli has gone: wait for it
        // before the next case lets the board answer that read instead.
        EXPECT_TRUE(server_->waitForLine("unlinked", 2s)) << log();
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (board.counters().discards < 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_GE(board.counters().discards, 1);
    }
}

// Pulled out with a read in flight: the read comes back as the board gone,
// the importer's connection ends, and the next import is refused.
TEST_F(BoardExportTest, BoardUnpluggedMidTransferEndsTheImport)
{
    auto& board = testbed().addBoard(1);
    board.setFault(Fault::NeverAnswer);
    ASSERT_NO_FATAL_FAILURE(serve());
    std::thread unplug([&board] {
        std::this_thread::sleep_for(500ms);
        board.setFault(Fault::Vanished);
    });
    const auto run = cli({"--timeout", "5000", "--json", "add", "2", "3"});
    unplug.join();
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.out.find("\"code\": 1167"), std::string::npos) << run.out << run.err;
    EXPECT_LT(run.took, 4000ms);
    EXPECT_TRUE(server_->waitForLine("board 1-1: unplugged; ending the connection", 2s)) << log();
    const auto again = cli({"add", "2", "3"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_TRUE(server_->waitForLine("board 1-1: refused to", 2s)) << log();
}

// Refused imports: a board another program holds is busy (not exported
// twice), and one pulled out after the list is no longer there.
TEST_F(BoardExportTest, ImportsOfBoardsElsewhereOrGoneAreRefused)
{
    auto& held = testbed().addBoard(1);
    auto& pulled = testbed().addBoard(2);
    ASSERT_NO_FATAL_FAILURE(serve());

    libusb_context* context = nullptr;
    ASSERT_EQ(libusb_init(&context), 0);
    // The board on port 1, held by this process as by another program.
    libusb_device** list = nullptr;
    const auto count = libusb_get_device_list(context, &list);
    libusb_device_handle* handle = nullptr;
    for (ssize_t i = 0; i < count; ++i) {
        if (handle == nullptr && libusb_get_port_number(list[i]) == 1 && libusb_get_device_address(list[i]) != 1) {
            EXPECT_EQ(libusb_open(list[i], &handle), 0);
        }
    }
    libusb_free_device_list(list, 1);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
    const auto where = entry_ + "/";
    const auto busy = cli({"--path", where + "1-1", "add", "2", "3"});
    libusb_release_interface(handle, 0);
    libusb_close(handle);
    libusb_exit(context);
    EXPECT_EQ(busy.exitCode, 5) << busy.err;   // busy
    EXPECT_NE(busy.err.find("in use"), std::string::npos) << busy.err;
    EXPECT_EQ(held.firmware().leds(), board::Leds{});

    // Listed, then pulled out before the import: no device, as the server found.
    const auto listed = cli({"list"});
    EXPECT_NE(listed.out.find(where + "1-2 "), std::string::npos) << listed.out;
    testbed().removeBoard(pulled);
    auto failure = usbip::ImportedDevice::ImportError::None;
    std::string message;
    EXPECT_FALSE(usbip::ImportedDevice::import("127.0.0.1", server_->port(), "1-2", failure, message));
    EXPECT_EQ(failure, usbip::ImportedDevice::ImportError::NoDevice) << message;
    EXPECT_TRUE(server_->waitForLine("board 1-2: no longer plugged in", 2s)) << log();
    // The other board is still served.
    const auto still = cli({"--path", where + "1-1", "add", "2", "3"});
    EXPECT_EQ(still.exitCode, 0) << still.err;
    EXPECT_EQ(still.out, "5\n");
}

// Each device list looks at the bus again: a board plugged in is listed and
// served, one pulled out is not listed.
TEST_F(BoardExportTest, BoardsPluggedInAndPulledOutShowInTheNextList)
{
    auto& first = testbed().addBoard(1);
    ASSERT_NO_FATAL_FAILURE(serve());
    const auto where = entry_ + "/";
    testbed().addBoard(3);
    auto listed = listUntil([&](const std::string& out) { return out.find(where + "1-3 ") != std::string::npos; });
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find(where + "1-1 "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(where + "1-3 "), std::string::npos) << listed.out;
    const auto added = cli({"--path", where + "1-3", "add", "20", "22"});
    EXPECT_EQ(added.exitCode, 0) << added.err << log();
    EXPECT_EQ(added.out, "42\n");
    EXPECT_TRUE(server_->waitForLine("board 1-3: 04d8:0011 plugged in, exported", 1s)) << log();

    testbed().removeBoard(first);
    listed = listUntil([&](const std::string& out) { return out.find(where + "1-1 ") == std::string::npos; });
    EXPECT_EQ(listed.out.find(where + "1-1 "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(where + "1-3 "), std::string::npos) << listed.out;
}

// Boards that misdescribe themselves are left out with one line each, and the
// server serves the others.
TEST_F(BoardExportTest, BoardsWithBadDescriptorsAreLeftOut)
{
    const auto good = testbed().addBoard(1).descriptors();
    // A configuration cut short after its interface descriptor.
    testbed().addBoard(2, false,
                       std::vector<std::uint8_t>(good.begin(), good.begin() + board::kDeviceDescriptorSize +
                                                                   board::kConfigurationDescriptorSize + 9));
    // A configuration whose only interface is number 1.
    auto renumbered = good;
    for (std::size_t at = board::kDeviceDescriptorSize; at + 2 < renumbered.size() && renumbered[at] > 0;
         at += renumbered[at])
        if (renumbered[at + 1] == board::kDescriptorInterface)
            renumbered[at + 2] = 1;
    testbed().addBoard(3, false, renumbered);
    ASSERT_NO_FATAL_FAILURE(serve());
    const auto listed = cli({"list"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find("/1-1 "), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("/1-2 "), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("/1-3 "), std::string::npos) << listed.out;
    const auto text = log();
    EXPECT_NE(text.find("board 1-2: left out: its descriptors cannot be read"), std::string::npos) << text;
    EXPECT_NE(text.find("board 1-3: left out: its configuration has no interface 0"), std::string::npos) << text;
    // Said once, not at every list.
    EXPECT_EQ(text.find("board 1-3: left out"), text.rfind("board 1-3: left out")) << text;
    EXPECT_EQ(cli({"add", "2", "3"}).out, "5\n");
}

// --capture records what the real board was sent and answered, under its
// own bus and device number, after its descriptors.
TEST_F(BoardExportTest, CaptureHoldsTheRealBoardsTraffic)
{
    testbed().addBoard(2);
    const auto file = ::testing::TempDir() + "export-" + std::to_string(::getpid()) + ".pcap";
    ASSERT_NO_FATAL_FAILURE(serve(false, {"--capture", file}));
    const auto run = cli({"add", "2", "3"});
    EXPECT_EQ(run.out, "5\n") << run.err;
    server_->terminate(SIGTERM);
    std::string error;
    const auto devices = capture::readCapture(file, error);
    std::remove(file.c_str());
    ASSERT_TRUE(devices) << error;
    ASSERT_EQ(devices->size(), 1u);
    const auto& device = devices->front();
    EXPECT_EQ(device.bus, 1);
    EXPECT_EQ(device.device, 2);   // the testbed's first board after the root hub
    EXPECT_EQ(device.descriptors.device, board::deviceDescriptor());
    std::vector<std::pair<std::uint8_t, capture::Bytes>> data;
    for (const auto& step : device.steps)
        if (step.endpoint != 0 && step.endpoint != 0x80)
            data.emplace_back(step.endpoint, step.data);
    ASSERT_GE(data.size(), 2u);
    EXPECT_EQ(data[data.size() - 2].first, board::kEndpointOut);
    EXPECT_EQ(data.back().first, board::kEndpointIn);
    EXPECT_EQ(data.back().second.back(), 5);
}

// The Linux usbip tool lists the boards under their real bus ids and speed.
TEST_F(BoardExportTest, UsbipToolListsTheRealBusIds)
{
    ASSERT_STRNE(USBIP_TOOL_PATH, "") << "the usbip tool is missing: install the Debian package usbip";
    testbed().addBoard(3);
    ASSERT_NO_FATAL_FAILURE(serve());
    const auto command = std::string(USBIP_TOOL_PATH) + " --tcp-port " + std::to_string(server_->port()) +
                         " list -r 127.0.0.1 2>&1";
    const auto [output, status] = child::runShell(command);
    EXPECT_EQ(status, 0) << output;
    for (const char* text : {"1-3:", "(04d8:0011)", "/usb1/1-3", "(ff/00/00)"})
        EXPECT_NE(output.find(text), std::string::npos) << text << " missing in:\n" << output;
    EXPECT_EQ(output.find("1-1:"), std::string::npos) << output;
}

}  // namespace

}  // namespace brenvo::test
