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

// The caller owns the buffer because one read may bring bytes beyond the import request. They
// belong to the next message, so each later receive on this connection must be given the same
// buffer.
void answerImport(const Socket& socket, Bytes& buffer)
{
    receive(socket, buffer, decodeOpRequest);
    ImportReply reply;
    reply.device = board();
    send(socket, encode(reply));
}

// Builds the return of a read. The sequence number is the caller's to choose, which lets a script
// answer late, out of order, or for a request that does not exist.
RetSubmit inReturn(std::uint32_t seqnum, Bytes data)
{
    RetSubmit ret;
    ret.basic.seqnum = seqnum;
    // Measured before the move below, which takes the contents out of data.
    ret.actualLength = static_cast<std::uint32_t>(data.size());
    ret.data = std::move(data);
    return ret;
}

// Returns null when the import fails. ASSERT_* needs a function returning void, so this one can
// only record the failure with EXPECT_TRUE, and each caller must check the pointer itself before
// using it.
std::unique_ptr<ImportedDevice> importFrom(const ScriptedServer& server)
{
    auto error = ImportedDevice::ImportError::None;
    std::string message;
    auto device = ImportedDevice::import("127.0.0.1", server.port(), "1-1", error, message);
    EXPECT_TRUE(device) << message;
    return device;
}

// The server holds back its answer to the first read until the second read is waiting. A client
// that took returns in order of arrival would hand 0xaa to the second read instead of 7.
TEST(UsbipClient, LateReturnsAreMatchedBySequenceNumberAndDropped)
{
    ScriptedServer server([](const Socket& socket) {
        Bytes buffer;
        answerImport(socket, buffer);
        const auto first = std::get<CmdSubmit>(receive(socket, buffer, decodeClientUrb));
        // Not isochronous, said as the kernel's client says it.
        EXPECT_EQ(first.numberOfPackets, kNoPackets);
        // An unlink has a sequence number of its own and names the read it cancels in
        // unlinkSeqnum. Its answer below carries the unlink's own number, not the read's.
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
        // A submit return is a 48-byte header followed by its data, 49 bytes here. The first piece
        // ends inside the header; the second brings the other 18 header bytes and the data byte 7.
        send(socket, Bytes(last.begin(), last.begin() + 30));
        std::this_thread::sleep_for(100ms);
        send(socket, Bytes(last.begin() + 30, last.end()));
        // The connection closes when the script returns. The pause keeps it open while the client
        // finishes its read and the test asks alive().
        std::this_thread::sleep_for(200ms);
    });
    auto device = importFrom(server);
    ASSERT_TRUE(device);
    std::uint8_t data[64] = {};
    std::uint32_t actual = 0;
    // This time-out is what makes the client send the unlink the script waits for. Nothing has
    // been answered by then, so no other result is possible for a client in order.
    EXPECT_EQ(device->transferIn(1, data, 64, actual, 100ms), TransferResult::TimedOut);
    ASSERT_EQ(device->transferIn(1, data, 64, actual, 2s), TransferResult::Ok);
    ASSERT_EQ(actual, 1u);
    EXPECT_EQ(data[0], 7);
    EXPECT_TRUE(device->alive());
}

// Part of a message has arrived, so the client is in the middle of receiving when the silence
// begins. The wait for the remainder must count against the same 300 ms as the wait for the start.
TEST(UsbipClient, AServerThatStopsMidMessageCostsNoMoreThanTheTimeOut)
{
    ScriptedServer server([](const Socket& socket) {
        Bytes buffer;
        answerImport(socket, buffer);
        const auto read = std::get<CmdSubmit>(receive(socket, buffer, decodeClientUrb));
        auto ret = encode(inReturn(read.basic.seqnum, {5}));
        // The first 20 bytes are the five 32-bit fields that begin each message, the sequence
        // number among them. The client can tell whose return this is, but not its status or
        // length.
        send(socket, Bytes(ret.begin(), ret.begin() + 20));
        // Silence; then the client goes away.
        test::drain(socket);
    });
    // Declared after the server and so destroyed before it, even when an ASSERT leaves the test
    // early. The script's drain needs that, as it lasts until the client is gone.
    auto device = importFrom(server);
    ASSERT_TRUE(device);
    std::uint8_t data[64];
    std::uint32_t actual = 0;
    const auto started = Clock::now();
    EXPECT_EQ(device->transferIn(1, data, 64, actual, 300ms), TransferResult::TimedOut);
    const auto took = Clock::now() - started;
    // The lower bound shows that the fragment did not end the read early. The upper one leaves
    // 1200 ms for a busy machine.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1500ms);
    device.reset();
}

// Here the messages are complete and keep coming, so the client is never idle. A time-out
// restarted by each message received would not expire; it has to be one deadline for the whole
// transfer.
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
        // One message is encoded once and copied 1024 times. At 48 bytes each that makes 49,152
        // bytes a send, so the client's receive buffer has little chance to run empty.
        const auto one = encode(stray);
        Bytes batch;
        for (int i = 0; i < 1024; ++i)
            batch.insert(batch.end(), one.begin(), one.end());
        // One deadline bounds both the loop and each sendAll, so a client that stops reading
        // cannot hold the script longer than 4 s. Once the client closes, sendAll fails and the
        // loop ends sooner.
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
    // The client may keep or give up the connection after such a flood, and either is accepted.
    // The bounds below hold for both: not before 300 ms, and well before the server stops talking.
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
        // With parentheses this is eight bytes of value 1, twice what the read below has room for.
        // In braces it would be the two bytes 8 and 1.
        send(socket, encode(inReturn(read.basic.seqnum, Bytes(8, 1))));
        test::drain(socket);
    });
    auto device = importFrom(server);
    ASSERT_TRUE(device);
    std::uint8_t data[4] = {};
    std::uint32_t actual = 0;
    // Disconnected, well-formed as the header is: the length of 8 exceeds the 4 asked for, and
    // copying it would run past the end of data.
    EXPECT_EQ(device->transferIn(1, data, 4, actual, 1s), TransferResult::Disconnected);
    EXPECT_FALSE(device->alive());
    EXPECT_NE(device->failure().find("malformed"), std::string::npos) << device->failure();
    device.reset();
}

// The connection is accepted and the request taken, so neither call can fail at once. Only its own
// time limit can end the wait for the reply.
TEST(UsbipClient, ASilentServerBoundsListAndImport)
{
    for (const bool list : {true, false}) {
        ScriptedServer server([](const Socket& socket) {
            Bytes rest;
            // Reads and discards until the client closes. The deadline is made anew for each read,
            // and its 3 s is well beyond the 300 ms under test, so the server is not the one to
            // end the wait.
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
            auto error = ImportedDevice::ImportError::None;
            std::string message;
            EXPECT_FALSE(ImportedDevice::import("127.0.0.1", server.port(), "1-1", error, message, within));
            EXPECT_EQ(error, ImportedDevice::ImportError::TimedOut);
        }
        const auto took = Clock::now() - started;
        EXPECT_GE(took, within);
        // Two waits of 300 ms in a row would reach 600 ms and fail here, so connecting, sending
        // and receiving have to share one limit.
        EXPECT_LT(took, within + 300ms);
    }
}

// Builds the return of a write, which carries a count but no data. With any status but 0 the count
// becomes 0, whatever was passed as actual.
RetSubmit outReturn(std::uint32_t seqnum, std::uint32_t actual, std::int32_t status = 0)
{
    RetSubmit ret;
    ret.basic.seqnum = seqnum;
    ret.status = status;
    ret.actualLength = status == 0 ? actual : 0;
    return ret;
}

// The addition's two transfers written together. The server takes both
// submits before it answers either (a client that waits for the OUT's answer
// before it sends the IN never gets one), then answers as the case says.
TEST(UsbipClient, AnExchangeMatchesItsAnswersBySequenceNumber)
{
    using Answer = std::function<void(const Socket&, Bytes&, const CmdSubmit& out, const CmdSubmit& in)>;
    // One row of the table: what the server does once it has read both submits, and what the
    // client must make of it.
    struct Case {
        const char* name;
        Answer answer;
        TransferResult out;
        TransferResult in;        // when the OUT is Ok
        const char* dropped;      // the connection's failure; null: it stays usable
    };
    // The packet sent below is {0, 2, 3}, so 5 is the sum 2 + 3. The 3 in the OUT returns is
    // something else: the number of bytes written.
    const auto sum = [](const CmdSubmit& in) { return inReturn(in.basic.seqnum, {5}); };
    const Case cases[] = {
        {"answers in order",
         [&](const Socket& s, Bytes&, const CmdSubmit& out, const CmdSubmit& in) {
             send(s, encode(outReturn(out.basic.seqnum, 3)));
             send(s, encode(sum(in)));
         },
         TransferResult::Ok, TransferResult::Ok, nullptr},
        {"answers out of order",
         [&](const Socket& s, Bytes&, const CmdSubmit& out, const CmdSubmit& in) {
             // The IN's answer arrives while the client still waits for the OUT's. It has to be
             // kept until then, not dropped as unexpected.
             send(s, encode(sum(in)));
             send(s, encode(outReturn(out.basic.seqnum, 3)));
         },
         TransferResult::Ok, TransferResult::Ok, nullptr},
        {"the OUT stalls, the IN is unlinked but had completed",
         [&](const Socket& s, Bytes& buffer, const CmdSubmit& out, const CmdSubmit& in) {
             send(s, encode(outReturn(out.basic.seqnum, 0, kStatusStall)));
             // The failed OUT leaves the IN outstanding at the server. The client has to cancel
             // it, or a later answer to it would still be on its way when the next read starts.
             const auto unlink = std::get<CmdUnlink>(receive(s, buffer, decodeClientUrb));
             EXPECT_EQ(unlink.unlinkSeqnum, in.basic.seqnum);
             // A sum nobody may take for the next read's answer.
             send(s, encode(inReturn(in.basic.seqnum, {0xee})));
             RetUnlink done;
             done.basic.seqnum = unlink.basic.seqnum;
             send(s, encode(done));
         },
         TransferResult::Failed, TransferResult::Disconnected, nullptr},
        {"the OUT fails with -EPIPE, the IN is unlinked",
         [&](const Socket& s, Bytes& buffer, const CmdSubmit& out, const CmdSubmit& in) {
             send(s, encode(outReturn(out.basic.seqnum, 0, kStatusStall)));
             const auto unlink = std::get<CmdUnlink>(receive(s, buffer, decodeClientUrb));
             EXPECT_EQ(unlink.unlinkSeqnum, in.basic.seqnum);
             RetUnlink unlinked;
             unlinked.basic.seqnum = unlink.basic.seqnum;
             // With this status the read was cancelled, so the unlink's answer is the last word on
             // it and no submit return follows. A client that waited for one here would hang until
             // its deadline.
             unlinked.status = kStatusUnlinked;
             send(s, encode(unlinked));
         },
         TransferResult::Failed, TransferResult::Disconnected, nullptr},
        {"the connection closes between the two answers",
         [&](const Socket& s, Bytes&, const CmdSubmit& out, const CmdSubmit&) {
             send(s, encode(outReturn(out.basic.seqnum, 3)));
         },
         TransferResult::Ok, TransferResult::Disconnected, "closed"},
        {"an answer for a request never sent",
         [&](const Socket& s, Bytes&, const CmdSubmit& out, const CmdSubmit& in) {
             send(s, encode(outReturn(out.basic.seqnum, 3)));
             // This number matches neither of the two submits. The OUT has been answered by then
             // and keeps its Ok; only the IN is lost with the connection.
             send(s, encode(inReturn(in.basic.seqnum + 100, {5})));
             test::drain(s);
         },
         TransferResult::Ok, TransferResult::Disconnected, "unknown request"},
        {"an answer for a request never sent before the OUT's",
         [&](const Socket& s, Bytes&, const CmdSubmit& out, const CmdSubmit& in) {
             // The same stray answer, now ahead of both good ones. The connection is dropped at
             // the first message, so the OUT fails too although its answer follows.
             send(s, encode(inReturn(in.basic.seqnum + 100, {5})));
             send(s, encode(outReturn(out.basic.seqnum, 3)));
             send(s, encode(sum(in)));
             test::drain(s);
         },
         TransferResult::Disconnected, TransferResult::Disconnected, "unknown request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&](const Socket& socket) {
            Bytes buffer;
            answerImport(socket, buffer);
            const auto out = std::get<CmdSubmit>(receive(socket, buffer, decodeClientUrb));
            const auto in = std::get<CmdSubmit>(receive(socket, buffer, decodeClientUrb));
            EXPECT_EQ(out.basic.direction, kDirOut);
            EXPECT_EQ(out.data, (Bytes{0, 2, 3}));
            EXPECT_EQ(in.basic.direction, kDirIn);
            EXPECT_NE(in.basic.seqnum, out.basic.seqnum);
            c.answer(socket, buffer, out, in);
            // For the "closed" case this return is what closes the connection. The other two cases
            // that drop it have already waited in drain for the client to leave.
            if (c.dropped)
                return;
            // The connection is still in step: the next read gets its own answer.
            const auto next = std::get<CmdSubmit>(receive(socket, buffer, decodeClientUrb));
            send(socket, encode(inReturn(next.basic.seqnum, {7})));
            test::drain(socket);
        });
        auto device = importFrom(server);
        ASSERT_TRUE(device);
        const std::uint8_t packet[] = {0, 2, 3};
        std::uint8_t answer[64] = {};
        std::uint32_t sent = 0;
        std::uint32_t received = 0;
        const auto result = device->exchange(1, packet, sizeof packet, sent, 2s, 1, answer, sizeof answer, received, 2s);
        EXPECT_EQ(result.out, c.out);
        if (c.out == TransferResult::Ok) {
            EXPECT_EQ(sent, 3u);
            EXPECT_EQ(result.in, c.in);
        }
        if (c.out == TransferResult::Ok && c.in == TransferResult::Ok) {
            ASSERT_EQ(received, 1u);
            EXPECT_EQ(answer[0], 5);
        } else {
            EXPECT_EQ(received, 0u);   // never another request's answer
        }
        if (c.dropped) {
            EXPECT_FALSE(device->alive());
            EXPECT_NE(device->failure().find(c.dropped), std::string::npos) << device->failure();
            continue;
        }
        EXPECT_TRUE(device->alive());
        // Reuses answer and received from the exchange. Only the value 7 belongs to this read: 5
        // or 0xee would mean that it got something left over from the exchange.
        ASSERT_EQ(device->transferIn(1, answer, sizeof answer, received, 2s), TransferResult::Ok);
        ASSERT_EQ(received, 1u);
        EXPECT_EQ(answer[0], 7);
        device.reset();
    }
}

// A request written behind the import: the kernel's usbip-host may answer it
// before usbipd has written the import reply, or between its header and its
// device record, as well as after it. Each is taken, and the connection stays
// in step for what follows.
TEST(UsbipClient, AnEarlyRequestsAnswerIsTakenWhereverTheServerPutsIt)
{
    const SetupPacket setup{0x80, 6, 0x0200, 0, 255};
    enum class Where { Before, Between, After };
    for (const auto where : {Where::Before, Where::Between, Where::After}) {
        SCOPED_TRACE(static_cast<int>(where));
        ScriptedServer server([&](const Socket& socket) {
            Bytes buffer;
            EXPECT_EQ(std::get<ImportRequest>(receive(socket, buffer, decodeOpRequest)).busId, "1-1");
            // It comes before the reply has gone.
            const auto early = std::get<CmdSubmit>(receive(socket, buffer, decodeClientUrb));
            EXPECT_EQ(early.basic.devid, devidOf(board()));
            EXPECT_EQ(decodeSetup(early.setup), setup);
            EXPECT_EQ(early.basic.direction, kDirIn);
            ImportReply reply;
            reply.device = board();
            const auto replyBytes = encode(reply);
            const auto answer = encode(inReturn(early.basic.seqnum, {9, 8, 7}));
            // The offset in the reply at which the answer is inserted. At 0 it precedes
            // everything, at kOpHeaderSize it splits header from device record, and at the reply's
            // full size it follows.
            const std::size_t at = where == Where::Before ? 0 : where == Where::Between ? kOpHeaderSize
                                                                                         : replyBytes.size();
            // The reply is an 8-byte header and a device record, the answer 48 + 3 bytes. For
            // Between, sent five bytes at a time, the second piece holds the header's last three
            // bytes and the answer's first two, so the client must find the boundary within one
            // read.
            Bytes all(replyBytes.begin(), replyBytes.begin() + static_cast<std::ptrdiff_t>(at));
            all.insert(all.end(), answer.begin(), answer.end());
            all.insert(all.end(), replyBytes.begin() + static_cast<std::ptrdiff_t>(at), replyBytes.end());
            // In pieces that end inside each part.
            for (std::size_t from = 0; from < all.size(); from += 5)
                send(socket, Bytes(all.begin() + static_cast<std::ptrdiff_t>(from),
                                   all.begin() + static_cast<std::ptrdiff_t>(std::min(from + 5, all.size()))));
            const auto next = std::get<CmdSubmit>(receive(socket, buffer, decodeClientUrb));
            EXPECT_NE(next.basic.seqnum, early.basic.seqnum);
            send(socket, encode(inReturn(next.basic.seqnum, {7})));
            test::drain(socket);
        });
        ServerAddress address("127.0.0.1", server.port());
        SetupError error;
        // The device id has to come from the test. The request is sent before the import reply,
        // which is where a client otherwise learns it.
        const EarlyControl early{setup, devidOf(board())};
        auto device = ImportedDevice::import(address, "1-1", deadlineAfter(2s), error, &early);
        ASSERT_TRUE(device) << error.message;
        EXPECT_EQ(device->device().busId, "1-1");
        // earlyAnswer is given no size, so the array has room for the 255 bytes that the setup
        // packet asks for.
        std::uint8_t data[255] = {};
        std::uint32_t actual = 0;
        // For Before and Between the answer has gone by before the import can finish, so the
        // import must have kept it. For After it may still be on its way, which is why this call
        // has a deadline too.
        ASSERT_EQ(device->earlyAnswer(data, actual, deadlineAfter(2s)), TransferResult::Ok);
        ASSERT_EQ(actual, 3u);
        EXPECT_EQ(data[0], 9);
        EXPECT_EQ(data[2], 7);
        ASSERT_EQ(device->transferIn(1, data, 64, actual, 2s), TransferResult::Ok);
        ASSERT_EQ(actual, 1u);
        EXPECT_EQ(data[0], 7);
    }
}

}  // namespace
}  // namespace brenvo::usbip
