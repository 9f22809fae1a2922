// Captures from every place a program meets the board: the library over each
// of its sources, and brenvo-board's side of USB/IP. Each is checked record by
// record and then read by tshark with the dissector.

#include "BoardCommands.h"
#include "CaptureFiles.h"
#include "ChildProcess.h"
#include "Tshark.h"
#include "UsbLibrary.h"
#include "sources/usbip/UsbipSource.h"
#include "sources/virtual/VirtualSource.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace brenvo::capturetest {
namespace {

using capture::UsbmonPacket;
using child::BoardServerProcess;

// The session every source runs: an LED command, an addition, and a read
// that finds nothing to read.
void session(UsbApi& usb)
{
    EXPECT_TRUE(ledCommand(usb, 0, board::LedState::Red).ok());
    const auto sum = additionCommand(usb, 0, 2, 3);
    ASSERT_TRUE(sum.ok());
    EXPECT_EQ(sum.sum, 5);
    BoardPipes pipes(usb, 0);
    ASSERT_TRUE(pipes.opened().ok());
    std::uint8_t byte = 0;
    std::uint32_t count = 0;
    EXPECT_EQ(usb.read(pipes.in(), &byte, 1, &count, 50), 0u);
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
}

// The records on endpoint 1, as "S 01 [01 01]", "C 81 [05] 0": enough to see
// each transfer's submit, completion, data and status, in order.
std::vector<std::string> dataRecords(const std::vector<UsbmonPacket>& packets)
{
    std::vector<std::string> lines;
    for (const auto& p : packets) {
        if ((p.endpoint & 0x7f) != board::kEndpointNumber)
            continue;
        std::string line = p.type == capture::kSubmit ? "S " : "C ";
        line += p.in() ? "81 [" : "01 [";
        for (std::size_t i = 0; i < p.data.size(); ++i)
            line += (i ? " " : "") + std::to_string(p.data[i]);
        line += "]";
        if (p.type == capture::kComplete)
            line += " " + std::to_string(p.status);
        lines.push_back(line);
    }
    return lines;
}

// An LED command written with the read of an answer that never comes: the
// read's wait is its own, after the write's end.
void unansweredExchange(UsbApi& usb)
{
    BoardPipes pipes(usb, 0);
    ASSERT_TRUE(pipes.opened().ok());
    const auto packet = board::ledPacket(board::LedState::Green);
    std::uint8_t byte = 0;
    std::uint32_t sent = 0;
    std::uint32_t received = 0;
    bool readFailed = false;
    EXPECT_EQ(usb.writeThenRead(pipes.out(), packet.data(), static_cast<std::uint32_t>(packet.size()), &sent, 1000,
                                pipes.in(), &byte, 1, &received, 50, &readFailed),
              0u);
    EXPECT_TRUE(readFailed);
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
}

using Session = std::function<void(UsbApi&)>;

struct SourceCase {
    const char* name;
    // Runs a session with its capture going to `path`.
    std::function<void(const std::string& path, const Session& session)> run;
    // How the read that found nothing ended: cancelled by the library on its
    // time-out, or unlinked by the USB/IP client.
    std::int32_t unansweredStatus;
    // Whether the capture begins with the board's descriptors; a server's
    // capture also holds the client's own requests for them.
    bool libraryCapture;
};

void captureLibrary(std::unique_ptr<UsbLibrary> library, const std::string& path, const Session& session)
{
    std::string error;
    ASSERT_TRUE(library->captureTo(path, error)) << error;
    session(*library);
}

const SourceCase kSources[] = {
    {"virtual source",
     [](const std::string& path, const Session& session) {
         captureLibrary(std::make_unique<UsbLibrary>(
                            std::make_unique<VirtualSource>(std::make_shared<board::BoardFirmware>(), 0)),
                        path, session);
     },
     capture::kStatusKilled, true},
    {"usbip source",
     [](const std::string& path, const Session& session) {
         BoardServerProcess server;
         ASSERT_TRUE(server.running());
         captureLibrary(std::make_unique<UsbLibrary>(makeUsbipSource("127.0.0.1", server.port())), path, session);
     },
     capture::kStatusKilled, true},
    {"brenvo-board's side",
     [](const std::string& path, const Session& session) {
         BoardServerProcess server({"--capture", path});
         ASSERT_TRUE(server.running());
         UsbLibrary library(makeUsbipSource("127.0.0.1", server.port()));
         session(library);
         // SIGTERM: the capture is written out on the way down.
         server.terminate(SIGTERM);
     },
     -104, false},   // -ECONNRESET, as USB/IP unlinks
};

TEST(SourceCapture, HoldsEveryTransferAfterTheBoardsDescriptors)
{
    for (const auto& c : kSources) {
        SCOPED_TRACE(c.name);
        const auto path = tempCapturePath("source-records");
        c.run(path, session);
        const auto packets = packetsIn(path);
        ASSERT_GE(packets.size(), 4u);
        // First the synthetic exchanges: device, then configuration.
        EXPECT_EQ(packets[1].data, board::deviceDescriptor());
        EXPECT_EQ(packets[3].data, board::configurationDescriptor());
        if (c.libraryCapture) {
            EXPECT_EQ(packets.size(), 4u + 8u) << "descriptors, then four transfers";
        }
        const std::vector<std::string> expected = {
            "S 01 [1 1]", "C 01 [] 0", "S 01 [0 2 3]", "C 01 [] 0", "S 81 []", "C 81 [5] 0", "S 81 []",
            "C 81 [] " + std::to_string(c.unansweredStatus)};
        EXPECT_EQ(dataRecords(packets), expected);
        for (const auto& p : packets) {
            if (p.type == capture::kSubmit && p.endpoint == board::kEndpointIn) {
                EXPECT_EQ(p.length, board::kMaxPacket) << "a read asks for whole packets";
            }
        }
        std::filesystem::remove(path);
    }
}

std::int64_t microsecondsOf(const UsbmonPacket& packet)
{
    return packet.seconds * 1'000'000 + packet.microseconds;
}

// Each record carries the time its event happened: in order through the
// file, and the read the board does not answer shows its 50 ms wait between
// submit and completion, however the source times a transfer that cannot wait.
TEST(SourceCapture, TimesEachRecordAsItHappened)
{
    for (const auto& c : kSources) {
        SCOPED_TRACE(c.name);
        const auto path = tempCapturePath("source-times");
        c.run(path, session);
        const auto packets = packetsIn(path);
        ASSERT_FALSE(packets.empty());
        for (std::size_t i = 1; i < packets.size(); ++i) {
            EXPECT_LE(microsecondsOf(packets[i - 1]), microsecondsOf(packets[i])) << "record " << i;
        }
        const auto& submit = packets[packets.size() - 2];
        const auto& completion = packets.back();
        ASSERT_EQ(submit.type, capture::kSubmit);
        ASSERT_EQ(completion.type, capture::kComplete);
        EXPECT_EQ(submit.id, completion.id);
        EXPECT_GE(microsecondsOf(completion) - microsecondsOf(submit), 45'000);
        std::filesystem::remove(path);
    }
}

// The read of an exchange whose answer does not come shows its wait between
// its own submit and completion, after the write's records, however the
// source takes the two transfers (in turn, or both sent at once).
TEST(SourceCapture, TimesTheUnansweredReadOfAnExchangeAfterItsWrite)
{
    for (const auto& c : kSources) {
        SCOPED_TRACE(c.name);
        const auto path = tempCapturePath("source-exchange");
        c.run(path, unansweredExchange);
        const auto packets = packetsIn(path);
        ASSERT_GE(packets.size(), 4u);
        const std::vector<UsbmonPacket> last(packets.end() - 4, packets.end());
        const std::vector<std::string> expected = {"S 01 [1 2]", "C 01 [] 0", "S 81 []",
                                                   "C 81 [] " + std::to_string(c.unansweredStatus)};
        EXPECT_EQ(dataRecords(last), expected);
        for (std::size_t i = 1; i < last.size(); ++i) {
            EXPECT_LE(microsecondsOf(last[i - 1]), microsecondsOf(last[i])) << "record " << i;
        }
        EXPECT_GE(microsecondsOf(last[3]) - microsecondsOf(last[2]), 45'000) << "the read's wait, its own";
        EXPECT_LT(microsecondsOf(last[2]) - microsecondsOf(last[0]), 45'000) << "the write's records before it";
        std::filesystem::remove(path);
    }
}

TEST(SourceCapture, OpensInTsharkDecodedAndClean)
{
    BRENVO_NEED_TSHARK();
    for (const auto& c : kSources) {
        SCOPED_TRACE(c.name);
        const auto path = tempCapturePath("source-tshark");
        c.run(path, session);
        EXPECT_EQ(tsharkProblems(path), std::vector<std::string>{});
        const auto rows = tsharkFields(path, {"frame.number", "brenvo.command", "brenvo.led", "brenvo.a",
                                              "brenvo.b", "brenvo.sum", "brenvo.request_in"},
                                       "brenvo");
        ASSERT_EQ(rows.size(), 3u);
        const auto frameOf = [](const std::string& row) { return row.substr(0, row.find('\t')); };
        const auto rest = [](const std::string& row) { return row.substr(row.find('\t')); };
        EXPECT_EQ(rest(rows[0]), "\t1\t1\t\t\t\t");
        EXPECT_EQ(rest(rows[1]), "\t0\t\t2\t3\t\t");
        EXPECT_EQ(rest(rows[2]), "\t\t\t\t\t5\t" + frameOf(rows[1]));
        std::filesystem::remove(path);
    }
}

}  // namespace
}  // namespace brenvo::capturetest
