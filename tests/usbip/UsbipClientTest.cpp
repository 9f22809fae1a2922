// The client against a scripted server that misbehaves on purpose: late and
// out-of-order returns, messages cut off mid-way, silence.

#include "ScriptedServer.h"
#include "UsbipClient.h"

#include <gtest/gtest.h>

#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace brenvo::usbip {
namespace {

using namespace std::chrono_literals;

using test::board;
using test::receive;
using test::ScriptedServer;
using test::send;

// Plays the server's half of the import handshake: one request is read, its kind unchecked, and
// answered with board() as the device. The scripts pass the same buffer here and to their later
// receive calls, so it has to live as long as the conversation.
void answerImport(const Socket& socket, Bytes& buffer)
{
    receive(socket, buffer, decodeOpRequest);
    ImportReply reply;
    reply.device = board();
    send(socket, encode(reply));
}

// The length field is taken from the payload, so header and data agree whatever a test passes in;
// the overlong return is therefore well formed and wrong only against what the client asked for.
RetSubmit inReturn(std::uint32_t seqnum, Bytes data)
{
    RetSubmit ret;
    ret.basic.seqnum = seqnum;
    ret.actualLength = static_cast<std::uint32_t>(data.size());
    ret.data = std::move(data);
    return ret;
}

// A failed import is recorded with EXPECT, because gtest's ASSERT macros cannot be used in a
// function that returns a value. The result may thus be null, and callers assert on it before
// using it.
std::unique_ptr<ImportedDevice> importFrom(const ScriptedServer& server)
{
    auto error = ImportedDevice::ImportError::None;
    std::string message;
    auto device = ImportedDevice::import("127.0.0.1", server.port(), "1-1", error, message);
    EXPECT_TRUE(device) << message;
    return device;
}

TEST(UsbipClient, LateReturnsAreMatchedBySequenceNumberAndDropped)
{
    ScriptedServer server([](const Socket& socket) {
        Bytes buffer;
        answerImport(socket, buffer);
        const auto first = std::get<CmdSubmit>(receive(socket, buffer, decodeClientUrb));
        // Not isochronous, said as the kernel's client says it.
        EXPECT_EQ(first.numberOfPackets, kNoPackets);
        // This arrives because the client's first read ran out of time: the script answers nothing
        // until it has also received the second submit.
        const auto unlink = std::get<CmdUnlink>(receive(socket, buffer, decodeClientUrb));
        EXPECT_EQ(unlink.unlinkSeqnum, first.basic.seqnum);
        const auto second = std::get<CmdSubmit>(receive(socket, buffer, decodeClientUrb));
        // The first read completed before its unlink arrived: its return, then
        // the unlink's answer "already done", then the second read's return,
        // the last one cut in two with a pause between.
        send(socket, encode(inReturn(first.basic.seqnum, {0xaa})));
        RetUnlink done;
        done.basic.seqnum = unlink.basic.seqnum;
        send(socket, encode(done));
        auto last = encode(inReturn(second.basic.seqnum, {7}));
        // The encoded return is 49 bytes, a 48-byte header and one byte of data, so cutting at 30
        // leaves the client with part of a header. It has to keep those bytes and join the
        // remaining 19 to them.
        send(socket, Bytes(last.begin(), last.begin() + 30));
        std::this_thread::sleep_for(100ms);
        send(socket, Bytes(last.begin() + 30, last.end()));
        std::this_thread::sleep_for(200ms);
    });
    auto device = importFrom(server);
    ASSERT_TRUE(device);
    std::uint8_t data[64] = {};
    std::uint32_t actual = 0;
    EXPECT_EQ(device->transferIn(1, data, 64, actual, 100ms), TransferResult::TimedOut);
    // The same buffer is read into again, so a stale return taken for this one would show as 0xaa
    // instead of 7. Two seconds leave ample room for the 100 ms pause inside the message.
    ASSERT_EQ(device->transferIn(1, data, 64, actual, 2s), TransferResult::Ok);
    ASSERT_EQ(actual, 1u);
    EXPECT_EQ(data[0], 7);
    EXPECT_TRUE(device->alive());
}

TEST(UsbipClient, AServerThatStopsMidMessageCostsNoMoreThanTheTimeOut)
{
    ScriptedServer server([](const Socket& socket) {
        Bytes buffer;
        answerImport(socket, buffer);
        const auto read = std::get<CmdSubmit>(receive(socket, buffer, decodeClientUrb));
        auto ret = encode(inReturn(read.basic.seqnum, {5}));
        // Twenty bytes are the five leading 32-bit words, sequence number included, so the client
        // can see which request is meant but not how long the data is.
        send(socket, Bytes(ret.begin(), ret.begin() + 20));
        // Silence; then the client goes away.
        test::drain(socket);
    });
    auto device = importFrom(server);
    ASSERT_TRUE(device);
    std::uint8_t data[64];
    std::uint32_t actual = 0;
    const auto started = Clock::now();
    EXPECT_EQ(device->transferIn(1, data, 64, actual, 300ms), TransferResult::TimedOut);
    const auto took = Clock::now() - started;
    // The lower bound rules out a call that gives up early; the upper one rules out a wait for the
    // missing 29 bytes.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1500ms);
    // The script stays in drain until the client leaves, so the device is let go before the server
    // is destroyed.
    device.reset();
}

TEST(UsbipClient, AServerThatNeverStopsTalkingCostsNoMoreThanTheTimeOut)
{
    ScriptedServer server([](const Socket& socket) {
        Bytes buffer;
        answerImport(socket, buffer);
        receive(socket, buffer, decodeClientUrb);
        // Answers to unlinks nobody sent, as fast as the socket takes them,
        // for far longer than the client's time-out.
        RetUnlink stray;
        stray.basic.seqnum = 999;
        // One such return is 48 bytes, so a batch is 49152 bytes. Input is then nearly always
        // waiting, and a time-out restarted on every message received would not expire.
        const auto one = encode(stray);
        Bytes batch;
        for (int i = 0; i < 1024; ++i)
            batch.insert(batch.end(), one.begin(), one.end());
        const auto until = deadlineAfter(4s);
        std::size_t sent = 0;
        while (Clock::now() < until && sendAll(socket, batch, until, sent) == IoStatus::Ok) {
        }
    });
    auto device = importFrom(server);
    ASSERT_TRUE(device);
    std::uint8_t data[64];
    std::uint32_t actual = 0;
    const auto started = Clock::now();
    const auto result = device->transferIn(1, data, 64, actual, 300ms);
    const auto took = Clock::now() - started;
    // Either result will do, as the subject here is the time taken, which must be the full 300 ms
    // but not the flood's 4 s.
    EXPECT_TRUE(result == TransferResult::TimedOut || result == TransferResult::Disconnected);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1500ms);
    device.reset();
}

TEST(UsbipClient, AReturnLongerThanAskedDropsTheConnection)
{
    ScriptedServer server([](const Socket& socket) {
        Bytes buffer;
        answerImport(socket, buffer);
        const auto read = std::get<CmdSubmit>(receive(socket, buffer, decodeClientUrb));
        // Eight bytes answer a read of four. The codec reports a return longer than its submit as
        // malformed, which keeps the excess from being copied past the end of data.
        send(socket, encode(inReturn(read.basic.seqnum, Bytes(8, 1))));
        test::drain(socket);
    });
    auto device = importFrom(server);
    ASSERT_TRUE(device);
    std::uint8_t data[4] = {};
    std::uint32_t actual = 0;
    EXPECT_EQ(device->transferIn(1, data, 4, actual, 1s), TransferResult::Disconnected);
    EXPECT_FALSE(device->alive());
    EXPECT_NE(device->failure().find("malformed"), std::string::npos) << device->failure();
    device.reset();
}

TEST(UsbipClient, ASilentServerBoundsListAndImport)
{
    for (const bool list : {true, false}) {
        // The script reads whatever comes and sends nothing, so the connection is accepted but no
        // reply follows. Each read gets a fresh 3 s deadline, well beyond the 300 ms the client is
        // allowed.
        ScriptedServer server([](const Socket& socket) {
            Bytes rest;
            while (receiveSome(socket, rest, deadlineAfter(3s)) == IoStatus::Ok) {
            }
        });
        const auto within = 300ms;
        const auto started = Clock::now();
        if (list) {
            const auto result = listDevices("127.0.0.1", server.port(), within);
            EXPECT_FALSE(result.ok);
            EXPECT_NE(result.error.find("in time"), std::string::npos) << result.error;
        } else {
            // Starting from None shows that import itself sets the reason for its failure.
            auto error = ImportedDevice::ImportError::None;
            std::string message;
            EXPECT_FALSE(ImportedDevice::import("127.0.0.1", server.port(), "1-1", error, message, within));
            EXPECT_EQ(error, ImportedDevice::ImportError::TimedOut);
        }
        const auto took = Clock::now() - started;
        EXPECT_GE(took, within);
        EXPECT_LT(took, within + 300ms);
    }
}

}  // namespace
}  // namespace brenvo::usbip
