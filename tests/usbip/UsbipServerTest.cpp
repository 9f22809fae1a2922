// The server core in-process, driven by the client classes and by raw sockets.

#include "ExportedBoard.h"
#include "UsbipClient.h"
#include "IdleCrowd.h"
#include "UsbipServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <unistd.h>
#include <mutex>
#include <optional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <thread>

namespace brenvo::usbip {
namespace {

using namespace std::chrono_literals;

// Each test runs a UsbipServer inside the test process: start() binds it and gives run() a thread
// of its own, the test then talks to it over loopback as client, and TearDown() stops it and joins
// the thread. The server reports through a log callback into log_, which mutex_ guards because
// server threads write it while the test reads. Effects that happen after a client leaves, such as
// a board's release, are seen by polling that log or the server's counts, since nothing tells the
// client when they are done.
class UsbipServerTest : public ::testing::Test {
protected:
    void start(unsigned boards = 1, std::chrono::milliseconds setupTimeout = 10s)
    {
        ServerOptions options;
        options.boards = boards;
        options.setupTimeout = setupTimeout;
        start(options);
    }

    // Takes the options by value because it overwrites the port. listen() comes before the thread
    // starts, so a client may connect as soon as this returns, even if run() has not got going
    // yet.
    void start(ServerOptions options)
    {
        // Port 0 lets the system pick a free one, which port() then reports, so tests running side
        // by side do not collide.
        options.port = 0;
        // Runs on whichever server thread has something to say, hence the lock. A test that holds
        // mutex_ while waiting for the server would therefore stall it at its next log line.
        server_ = std::make_unique<UsbipServer>(options, [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            log_.push_back(line);
        });
        std::string error;
        ASSERT_TRUE(server_->listen(error)) << error;
        thread_ = std::thread([this] { server_->run(); });
    }

    void TearDown() override
    {
        // Null when a test has already stopped, joined and reset the server itself, as those with
        // an observer on their stack must. Otherwise stop() has to come before join(), or run()
        // would not return.
        if (server_) {
            server_->stop();
            thread_.join();
        }
    }

    std::uint16_t port() const { return server_->port(); }

    std::unique_ptr<ImportedDevice> import(const std::string& busId = "1-1")
    {
        auto error = ImportedDevice::ImportError::None;
        std::string message;
        auto device = ImportedDevice::import("127.0.0.1", port(), busId, error, message);
        // Only an EXPECT, since an ASSERT cannot be used in a function that returns a value. The
        // result may be null, so callers assert on it before use.
        EXPECT_TRUE(device) << message;
        return device;
    }

    Socket connectRaw()
    {
        std::string error;
        auto socket = connectTcp("127.0.0.1", port(), deadlineAfter(1s), error);
        EXPECT_TRUE(socket) << error;
        return socket;
    }

    // A connection that sends nothing, once the server has accepted it: made
    // one after another, they are accepted in this order whichever of the
    // server's threads takes each.
    Socket connectIdle()
    {
        // Taken before connecting, so that the rise by one can be put down to this connection.
        const auto before = server_->waitingConnections();
        auto socket = connectRaw();
        // The TCP handshake completes in the kernel before the server accepts, so a successful
        // connect proves nothing about order. Waits up to 200 times 5 ms, one second, for the
        // server's own count to rise.
        for (int attempt = 0; attempt < 200 && server_->waitingConnections() <= before; ++attempt)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(server_->waitingConnections(), before + 1);
        return socket;
    }

    static void send(const Socket& socket, const Bytes& bytes)
    {
        std::size_t sent = 0;
        // An ASSERT here ends only this helper; the calling test carries on to its next line.
        ASSERT_EQ(sendAll(socket, bytes, deadlineAfter(1s), sent), IoStatus::Ok);
    }

    // Imports 1-1 on a raw connection and checks the reply.
    Socket importRaw()
    {
        auto socket = connectRaw();
        send(socket, encode(ImportRequest{"1-1"}));
        Bytes buffer;
        // Decodes first and receives only when the bytes so far are not a whole reply, so a reply
        // split over several segments is pieced together in the buffer.
        for (;;) {
            const auto reply = decodeImportReply(buffer);
            if (reply.status == DecodeStatus::Ok) {
                EXPECT_EQ(reply.message.status, kStatusOk);
                // The server must send nothing after the import reply until it is asked; extra
                // bytes would be lost here, as the buffer is not handed on.
                EXPECT_EQ(buffer.size(), reply.size);
                return socket;
            }
            if (reply.status == DecodeStatus::Malformed ||
                receiveSome(socket, buffer, deadlineAfter(2s)) != IoStatus::Ok) {
                ADD_FAILURE() << "no import reply";
                return socket;
            }
        }
    }

    // Returns a copy, so callers can walk the lines without holding the lock while the server goes
    // on logging.
    std::vector<std::string> log() const
    {
        std::lock_guard lock(mutex_);
        return log_;
    }
    // Finds the text anywhere within a line, among all lines since log_ was last cleared. It locks
    // mutex_ through log(), so calling it with the lock held would deadlock.
    bool logged(const std::string& text) const
    {
        for (const auto& line : log())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    // The board answers a fresh client: listed, importable, adding.
    void expectServing()
    {
        // Expects exactly one board, so this suits servers started with one. The import ends when
        // the device goes out of scope, but the server logs the release only later; a test that
        // needs the board free waits for that line.
        const auto list = listDevices("127.0.0.1", port());
        ASSERT_TRUE(list.ok) << list.error;
        ASSERT_EQ(list.devices.size(), 1u);
        auto device = import();
        ASSERT_TRUE(device);
        expectAddition(*device, 2, 3);
    }

    // What went wrong with one addition on the board, or nothing; safe to
    // call from many threads at once.
    static std::string additionFault(ImportedDevice& device, std::uint8_t a, std::uint8_t b)
    {
        // The operands go out on the endpoint's OUT side and the answer is fetched with a separate
        // IN transfer on the same number. Faults come back as text rather than as gtest failures,
        // so that worker threads can collect them.
        const auto packet = board::additionPacket(a, b);
        std::uint32_t actual = 0;
        if (device.transferOut(board::kEndpointNumber, packet.data(), packet.size(), actual, 1s) !=
                TransferResult::Ok ||
            actual != packet.size())
            return "the addition was not sent whole";
        // Asks for a full packet although the answer is shorter, so an answer of the wrong length
        // shows up in actual instead of being cut to fit.
        std::uint8_t reply[board::kMaxPacket] = {};
        if (device.transferIn(board::kEndpointNumber, reply, board::kMaxPacket, actual, 1s) != TransferResult::Ok)
            return "no answer";
        if (actual != board::kAdditionReplySize)
            return "an answer of " + std::to_string(actual) + " bytes";
        if (reply[0] != board::additionAnswer(a, b))
            return "the answer " + std::to_string(reply[0]) + " to " + std::to_string(a) + " + " + std::to_string(b);
        return {};
    }

    static void expectAddition(ImportedDevice& device, std::uint8_t a, std::uint8_t b)
    {
        // Comparing with the empty string makes gtest print the fault itself when there is one.
        EXPECT_EQ(additionFault(device, a, b), "");
    }

    // Must outlive thread_'s work: the thread calls run() on it through the fixture's this.
    std::unique_ptr<UsbipServer> server_;
    std::thread thread_;
    // Mutable so that the const log() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
};

// Plays the control requests a host sends while it enumerates a device, in a host's order, then
// checks that refused requests leave the connection usable.
TEST_F(UsbipServerTest, AnswersTheRequestsOfEnumeration)
{
    start();
    auto device = import();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->device().vendorId, board::kVendorId);
    EXPECT_EQ(device->device().productId, board::kProductId);

    std::uint8_t buffer[255] = {};
    std::uint32_t actual = 0;
    // Asks for 64 bytes and gets 18: a descriptor shorter than the requested length is returned
    // whole and actual says how much came.
    ASSERT_EQ(device->control({0x80, 6, 0x0100, 0, 64}, buffer, actual, 1s), TransferResult::Ok);
    ASSERT_EQ(actual, 18u);
    EXPECT_EQ(Bytes(buffer, buffer + 18),
              (Bytes{18, 1, 0x00, 0x02, 0, 0, 0, 64, 0xd8, 0x04, 0x11, 0x00, 0x00, 0x01, 1, 2, 3, 1}));

    // A host first asks for the configuration's 9-byte header, then for all of it.
    ASSERT_EQ(device->control({0x80, 6, 0x0200, 0, 9}, buffer, actual, 1s), TransferResult::Ok);
    ASSERT_EQ(actual, 9u);
    // The total length is little-endian in bytes 2 and 3, here 32 | 0 << 8 = 32. A host uses it to
    // size its second request, so it must cover the interface and endpoint descriptors too.
    EXPECT_EQ(buffer[2] | (buffer[3] << 8), 32);
    ASSERT_EQ(device->control({0x80, 6, 0x0200, 0, 255}, buffer, actual, 1s), TransferResult::Ok);
    ASSERT_EQ(actual, 32u);
    // The 23 bytes after the header are one interface descriptor of 9 and two endpoint descriptors
    // of 7 each.
    EXPECT_EQ(Bytes(buffer + 9, buffer + 32),
              (Bytes{9, 4, 0, 0, 2, 0xff, 0, 0, 0, 7, 5, 0x01, 2, 64, 0, 0, 7, 5, 0x81, 2, 64, 0, 0}));

    ASSERT_EQ(device->control({0x80, 6, 0x0300, 0, 255}, buffer, actual, 1s), TransferResult::Ok);
    EXPECT_EQ(Bytes(buffer, buffer + actual), (Bytes{4, 3, 0x09, 0x04}));
    ASSERT_EQ(device->control({0x80, 6, 0x0302, 0x0409, 255}, buffer, actual, 1s), TransferResult::Ok);
    std::string product;
    // String descriptors hold UTF-16LE after a length and a type byte, so the text starts at 2 and
    // the low byte of each unit is enough for ASCII. The 20 characters expected here make 2 + 40 =
    // 42 bytes, which buffer[0] must also say.
    for (std::uint32_t i = 2; i + 1 < actual; i += 2)
        product += static_cast<char>(buffer[i]);
    EXPECT_EQ(buffer[0], actual);
    EXPECT_EQ(product, "Brenvo virtual board");

    // A full-speed device has no device qualifier, and unknown strings do not exist.
    EXPECT_EQ(device->control({0x80, 6, 0x0600, 0, 10}, buffer, actual, 1s), TransferResult::Failed);
    EXPECT_EQ(device->control({0x80, 6, 0x0309, 0x0409, 255}, buffer, actual, 1s), TransferResult::Failed);

    // Sets configuration 1 before reading it back, so the 1 below shows that the board keeps what
    // it was set to.
    ASSERT_EQ(device->control({0x00, 9, 1, 0, 0}, buffer, actual, 1s), TransferResult::Ok);
    ASSERT_EQ(device->control({0x80, 8, 0, 0, 1}, buffer, actual, 1s), TransferResult::Ok);
    ASSERT_EQ(actual, 1u);
    EXPECT_EQ(buffer[0], 1);
    ASSERT_EQ(device->control({0x80, 0, 0, 0, 2}, buffer, actual, 1s), TransferResult::Ok);
    EXPECT_EQ(actual, 2u);
    // Configuration 7 does not exist, and the request after it is a vendor request the board does
    // not know; both must fail as transfers, not end the session.
    EXPECT_EQ(device->control({0x00, 9, 7, 0, 0}, buffer, actual, 1s), TransferResult::Failed);
    EXPECT_EQ(device->control({0x40, 0x55, 0, 0, 0}, buffer, actual, 1s), TransferResult::Failed);
    // The connection survives refused requests.
    expectAddition(*device, 200, 100);
}

// Checks what the firmware did as well as what the client got back: its LED state is read straight
// from the board in this process, and its actions are looked for in the log.
TEST_F(UsbipServerTest, DrivesTheFirmwareAndPrintsWhatItDoes)
{
    start();
    auto device = import();
    ASSERT_TRUE(device);
    const auto red = board::ledPacket(board::LedState::Red);
    std::uint32_t actual = 0;
    ASSERT_EQ(device->transferOut(board::kEndpointNumber, red.data(), red.size(), actual, 1s),
              TransferResult::Ok);
    EXPECT_EQ(actual, red.size());
    // Read with no wait after the transfer returns, so the firmware must have handled the packet
    // before the server answers the OUT.
    EXPECT_TRUE(server_->board(0).firmware().leds().red);
    expectAddition(*device, 2, 3);
    // Not polled either: both lines have to be in the log before the client has its answer to the
    // addition.
    EXPECT_TRUE(logged("board 1-1: red LED on, green LED off"));
    EXPECT_TRUE(logged("board 1-1: 2 + 3 = 5"));
}

// What the server counts, as clients come, act and go; each count where it happens.
TEST_F(UsbipServerTest, CountsWhatItsClientsDo)
{
    ServerOptions options;
    options.boards = 2;
    start(options);
    // Polls for up to 500 times 10 ms, five seconds, and returns as soon as the predicate accepts
    // one snapshot of the counts.
    const auto countsBecome = [this](auto holds) {
        for (int i = 0; i < 500; ++i) {
            if (holds(server_->counts()))
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    // Before any client comes, the number of boards is the only count that is not zero; the
    // initializer leaves the others at their defaults.
    EXPECT_EQ(server_->counts(), (ServerCounts{.boards = 2}));
    {
        auto device = import("1-2");
        ASSERT_TRUE(device);
        const auto red = board::ledPacket(board::LedState::Red);
        // A packet the firmware does not understand. The transfer itself still succeeds, so it
        // must raise ignoredCommands and not failedTransfers.
        const std::uint8_t unknown[] = {9, 9};
        std::uint32_t actual = 0;
        ASSERT_EQ(device->transferOut(board::kEndpointNumber, red.data(), red.size(), actual, 1s), TransferResult::Ok);
        ASSERT_EQ(device->transferOut(board::kEndpointNumber, unknown, sizeof unknown, actual, 1s),
                  TransferResult::Ok);
        expectAddition(*device, 2, 3);
        expectAddition(*device, 4, 5);
        // An endpoint the board does not have: stalled, a failed transfer.
        EXPECT_NE(device->transferOut(2, red.data(), red.size(), actual, 1s), TransferResult::Ok);
        // One snapshot while the device is still held: one LED command, two additions, one ignored
        // packet and one stalled transfer, on a single connection.
        const auto held = server_->counts();
        EXPECT_EQ(held.held, 1u);
        EXPECT_EQ(held.imports, 1u);
        EXPECT_EQ(held.connectionsOpen, 1u);
        EXPECT_EQ(held.ledCommands, 1u);
        EXPECT_EQ(held.additionCommands, 2u);
        EXPECT_EQ(held.ignoredCommands, 1u);
        EXPECT_EQ(held.failedTransfers, 1u);
    }
    // Leaving the block closed the connection, but the server notices that in its own time, so
    // held and connectionsOpen are polled down to 0.
    EXPECT_TRUE(countsBecome([](const ServerCounts& c) { return c.held == 0 && c.connectionsOpen == 0; }));
    auto again = import("1-2");
    ASSERT_TRUE(again);
    // Imports is a running total: 2 after the second import, although held had dropped to 0 in
    // between.
    EXPECT_EQ(server_->counts().imports, 2u);
    EXPECT_EQ(server_->counts().refusedAllowList, 0u);
}

// Refused clients are counted by why: not on the allow list.
TEST_F(UsbipServerTest, CountsTheClientsItRefuses)
{
    ServerOptions options;
    options.allow.add(*parseAddressRange("192.0.2.0/24"));
    start(options);
    for (int i = 0; i < 3; ++i) {
        std::string error;
        auto socket = connectTcp("127.0.0.1", port(), deadlineAfter(2s), error);
        // Connecting succeeds even for a refused client, because the kernel completes the
        // handshake before the server can look at the address. The refusal shows only as the close
        // that follows.
        ASSERT_TRUE(socket) << error;
        pollfd closing{socket.fd(), POLLIN, 0};
        // A close makes the socket readable, so this waits up to five seconds for the server to
        // hang up and fails if it never does.
        ASSERT_EQ(::poll(&closing, 1, 5000), 1);
        char byte;
        // 0 is an orderly close and -1 a reset; either is a refusal, while 1 would mean that the
        // server sent something.
        EXPECT_LE(::recv(socket.fd(), &byte, 1, 0), 0);   // closed unread
    }
    const auto counts = server_->counts();
    // Read without polling, so a refusal has to be counted before its socket is closed.
    EXPECT_EQ(counts.refusedAllowList, 3u);
    EXPECT_EQ(counts.connectionsOpen, 0u);
    EXPECT_EQ(counts.refusedTls, 0u);
}

// One byte over kMaxTransferLength, in both directions, must be turned down by the client itself.
TEST_F(UsbipServerTest, ATransferTooLongForThePeerIsRefusedBeforeSending)
{
    start();
    auto device = import();
    ASSERT_TRUE(device);
    std::vector<std::uint8_t> big(kMaxTransferLength + 1);
    std::uint32_t actual = 0;
    EXPECT_EQ(device->transferOut(1, big.data(), static_cast<std::uint32_t>(big.size()), actual, 1s),
              TransferResult::TooLong);
    EXPECT_EQ(device->transferIn(1, big.data(), static_cast<std::uint32_t>(big.size()), actual, 1s),
              TransferResult::TooLong);
    // Nothing reached the server, so the connection is still good.
    expectAddition(*device, 2, 2);
}

// The additions alternate between the two boards, so a reply queued on one board and handed to the
// other would show as a wrong sum.
TEST_F(UsbipServerTest, ServesTwoBoardsToTwoClientsAtOnce)
{
    start(2);
    auto first = import("1-1");
    auto second = import("1-2");
    ASSERT_TRUE(first && second);
    expectAddition(*first, 1, 2);
    expectAddition(*second, 3, 4);
    expectAddition(*first, 5, 6);
    EXPECT_TRUE(logged("board 1-1: 1 + 2 = 3"));
    EXPECT_TRUE(logged("board 1-2: 3 + 4 = 7"));
}

// Tells apart the two refusals a client can get, Busy for a held board and NoDevice for one that
// does not exist, and checks that the board is free again once its holder goes.
TEST_F(UsbipServerTest, RefusesASecondImportUntilTheFirstEnds)
{
    start();
    auto first = import();
    ASSERT_TRUE(first);
    auto error = ImportedDevice::ImportError::None;
    std::string message;
    EXPECT_FALSE(ImportedDevice::import("127.0.0.1", port(), "1-1", error, message));
    EXPECT_EQ(error, ImportedDevice::ImportError::Busy);
    EXPECT_NE(message.find("in use"), std::string::npos) << message;
    EXPECT_FALSE(ImportedDevice::import("127.0.0.1", port(), "9-9", error, message));
    EXPECT_EQ(error, ImportedDevice::ImportError::NoDevice);
    // The refused clients did not disturb the importer.
    expectAddition(*first, 1, 1);
    first.reset();
    // Resetting the client only closes its end. Waits up to a second for the server to log the
    // release before importing again.
    for (int attempt = 0; attempt < 100 && !logged("released"); ++attempt)
        std::this_thread::sleep_for(10ms);
    expectServing();
}

// Reads every message that arrives within `wait`.
std::vector<ServerUrb> drain(const Socket& socket, std::map<std::uint32_t, PendingSubmit>& pending,
                             std::chrono::milliseconds wait)
{
    std::vector<ServerUrb> messages;
    Bytes buffer;
    // One deadline for the whole call, not one per message, so a steady stream cannot keep it
    // going.
    const auto deadline = deadlineAfter(wait);
    for (;;) {
        // A returned submit does not say which way it went or how much was asked for, so the
        // decoder looks that up by sequence number. A number missing from the map gives nullopt.
        const auto decoded = decodeServerUrb(buffer, [&](std::uint32_t s) -> std::optional<PendingSubmit> {
            const auto it = pending.find(s);
            return it == pending.end() ? std::nullopt : std::optional(it->second);
        });
        if (decoded.status == DecodeStatus::Ok) {
            messages.push_back(decoded.message);
            // Removes just the decoded message; the start of the next one may already be behind it
            // in the buffer.
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(decoded.size));
            continue;
        }
        EXPECT_NE(decoded.status, DecodeStatus::Malformed) << decoded.error;
        // With no whole message left it reads on until the deadline, a close or malformed data. On
        // a healthy connection it therefore takes the full wait, which is what lets callers
        // conclude that nothing more was sent.
        if (decoded.status == DecodeStatus::Malformed || receiveSome(socket, buffer, deadline) != IoStatus::Ok)
            return messages;
    }
}

// Sends read 1, unlink 2, addition 3 and read 4 in a row. Exactly three answers may come, to 2, 3
// and 4, and the sum must go to read 4.
TEST_F(UsbipServerTest, AnUnlinkedRequestGetsNoReturn)
{
    start();
    const auto socket = importRaw();
    // What each submit asked for, by sequence number, as drain() needs it. Number 1 is listed so
    // that a wrongly sent return for it would be decoded and counted, not rejected; number 2 is
    // the unlink and needs no entry.
    std::map<std::uint32_t, PendingSubmit> pending{{1, {kDirIn, 64}}, {3, {kDirOut, 3}}, {4, {kDirIn, 64}}};
    CmdSubmit read;
    // In order: sequence number, device id, direction, endpoint. The id is the bus number in the
    // upper 16 bits and the device number in the lower, so 0x00010002 is device 2 on bus 1, the
    // board 1-1.
    read.basic = {1, 0x00010002, kDirIn, board::kEndpointNumber};
    read.transferLength = 64;
    CmdUnlink unlink;
    unlink.basic = {2, 0x00010002, kDirOut, 0};
    // The unlink has a sequence number of its own, 2, and names its target separately. The
    // server's answer carries the 2.
    unlink.unlinkSeqnum = 1;
    CmdSubmit add;
    add.basic = {3, 0x00010002, kDirOut, board::kEndpointNumber};
    add.transferLength = 3;
    add.data = {0, 2, 3};
    CmdSubmit read2 = read;
    read2.basic.seqnum = 4;
    // No addition has been sent when the unlink arrives, so read 1 has no data to complete with
    // and is certain to be still pending.
    for (const auto& bytes : {encode(read), encode(unlink), encode(add), encode(read2)})
        send(socket, bytes);

    const auto messages = drain(socket, pending, 500ms);
    // A fourth message would be a return for the unlinked read, which the client has stopped
    // expecting.
    ASSERT_EQ(messages.size(), 3u);
    const auto& unlinked = std::get<RetUnlink>(messages[0]);
    EXPECT_EQ(unlinked.basic.seqnum, 2u);
    EXPECT_EQ(unlinked.status, kStatusUnlinked);
    EXPECT_EQ(std::get<RetSubmit>(messages[1]).basic.seqnum, 3u);
    EXPECT_EQ(std::get<RetSubmit>(messages[1]).actualLength, 3u);
    const auto& sum = std::get<RetSubmit>(messages[2]);
    EXPECT_EQ(sum.basic.seqnum, 4u);   // the unlinked read did not take the reply
    EXPECT_EQ(sum.basic.direction, 0u);
    EXPECT_EQ(sum.basic.ep, 0u);
    EXPECT_EQ(sum.data, Bytes{5});

    // Unlinking a request that has completed is answered with 0.
    CmdUnlink late;
    late.basic = {5, 0x00010002, kDirOut, 0};
    // Read 4 has already been answered above, so there is nothing left to cancel.
    late.unlinkSeqnum = 4;
    send(socket, encode(late));
    const auto answer = drain(socket, pending, 300ms);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(std::get<RetUnlink>(answer[0]).status, 0);
}

// The kernel's server echoes number_of_packets as the client sent it; clients
// send 0 (the kernel's) or 0xffffffff (the protocol document's).
TEST_F(UsbipServerTest, ReturnsCarryTheSubmitsNumberOfPackets)
{
    start();
    const auto socket = importRaw();
    // Runs on across both rounds, 1 and 2 and then 3 and 4, because they share one connection and
    // sequence numbers must not repeat on it.
    std::uint32_t seqnum = 1;
    for (const std::uint32_t packets : {kNoPackets, kNotIsochronous}) {
        std::map<std::uint32_t, PendingSubmit> pending{{seqnum, {kDirOut, 3}}, {seqnum + 1, {kDirIn, 64}}};
        CmdSubmit add;
        add.basic = {seqnum, 0x00010002, kDirOut, board::kEndpointNumber};
        add.transferLength = 3;
        add.numberOfPackets = packets;
        add.data = {0, 2, 3};
        CmdSubmit read;
        read.basic = {seqnum + 1, 0x00010002, kDirIn, board::kEndpointNumber};
        read.transferLength = 64;
        read.numberOfPackets = packets;
        send(socket, encode(add));
        send(socket, encode(read));
        const auto messages = drain(socket, pending, 300ms);
        // Both the OUT and the IN must be answered, since the loop below would pass on an empty
        // list.
        ASSERT_EQ(messages.size(), 2u);
        for (const auto& message : messages)
            EXPECT_EQ(std::get<RetSubmit>(message).numberOfPackets, packets) << std::hex << packets;
        seqnum += 2;
    }
}

// Giving up on a read locally is not enough: the server must be told to forget it too, or it would
// feed the next reply to a request nobody waits for.
TEST_F(UsbipServerTest, AReadThatTimesOutIsUnlinkedAndTheNextExchangeWorks)
{
    start();
    auto device = import();
    ASSERT_TRUE(device);
    std::uint8_t reply[board::kMaxPacket];
    std::uint32_t actual = 0;
    const auto started = Clock::now();
    EXPECT_EQ(device->transferIn(board::kEndpointNumber, reply, board::kMaxPacket, actual, 200ms),
              TransferResult::TimedOut);
    const auto took = Clock::now() - started;
    // The lower bound shows that the read really waited its 200 ms; the upper one shows that the
    // unlink exchange after it did not drag on.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_TRUE(device->alive());
    // Had the timed-out read stayed pending, it would take this reply.
    expectAddition(*device, 2, 3);
    EXPECT_TRUE(logged("unlinked"));
}

// One way of misbehaving: the bytes to send, either on a bare connection or after a proper import.
// Empty bytes mean that nothing is sent. malformed picks the expectation, a hang-up or a server
// that keeps waiting.
struct BadClient {
    const char* name;
    bool importFirst;
    Bytes bytes;
    bool malformed;   // the server hangs up at once
};

// After each bad client the same server must still list, import and add for a fresh one, so a
// board left held or a thread left stuck shows up in the case that caused it.
TEST_F(UsbipServerTest, BadClientsLeaveItServingTheNext)
{
    start();
    CmdSubmit longOut;
    longOut.basic = {1, 0x00010002, kDirOut, board::kEndpointNumber};
    longOut.transferLength = 64;
    longOut.data.assign(64, 0);
    auto cutOut = encode(longOut);
    // Keeps the 48-byte header and 10 of the 64 data bytes it announces, so the server is left
    // waiting for 54 more.
    cutOut.resize(48 + 10);
    auto cutHeader = encode(longOut);
    cutHeader.resize(30);
    CmdSubmit huge = longOut;
    // 16 bytes short of 4 GiB. Only the header is sent, so the server has to refuse on the
    // announced length alone, before making room for the data or waiting for it.
    huge.transferLength = 0xfffffff0;
    huge.data.clear();
    auto hugeBytes = encode(huge);
    hugeBytes.resize(48);

    const BadClient cases[] = {
        {"connects and leaves", false, {}, false},
        {"HTTP instead of USB/IP", false, {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n', '\r', '\n'}, true},
        {"half an operation header", false, {0x01, 0x11, 0x80}, false},
        {"import cut short", false, {0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0, '1', '-'}, false},
        {"submit header cut short", true, cutHeader, false},
        {"OUT data cut short", true, cutOut, false},
        {"a submit of 4 GiB", true, hugeBytes, true},
        {"unknown URB command", true, Bytes(48, 0xee), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto socket = c.importFirst ? importRaw() : connectRaw();
            if (!c.bytes.empty())
                send(socket, c.bytes);
            // Malformed traffic is answered by hanging up; cut-short traffic waits for us to leave.
            Bytes ignored;
            // Two seconds is the most a hang-up may take. For cut-short traffic 100 ms of silence
            // is enough to show that the server neither answered nor closed.
            const auto status = receiveSome(socket, ignored, deadlineAfter(c.malformed ? 2s : 100ms));
            EXPECT_EQ(status, c.malformed ? IoStatus::Closed : IoStatus::TimedOut);
        }
        // The block above has closed the socket. Only a client that imported has a board to give
        // back, so the other cases skip this wait through the loop condition.
        for (int attempt = 0; c.importFirst && attempt < 100 && !logged("released"); ++attempt)
            std::this_thread::sleep_for(10ms);
        expectServing();
        // Locked only after expectServing() is done, as the server needs this mutex to log while
        // it serves. Without the clearing, an old "released" line would end the next case's wait
        // at once.
        std::lock_guard lock(mutex_);
        log_.clear();
    }
}

// Leaves one client in the middle of its operation header and another, holding the board, in the
// middle of a URB header. A server that blocked on either would not answer the listing.
TEST_F(UsbipServerTest, AClientStuckMidMessageHoldsUpNoOne)
{
    start();
    auto stuck = connectRaw();
    send(stuck, {0x01, 0x11});
    auto importer = importRaw();
    // 20 of the 48 header bytes.
    send(importer, Bytes(20, 0));   // part of a URB header, then silence
    // Both stay connected while another client lists the boards.
    const auto list = listDevices("127.0.0.1", port());
    ASSERT_TRUE(list.ok) << list.error;
    ASSERT_EQ(list.devices.size(), 1u);
    EXPECT_EQ(list.devices[0].busId, "1-1");
    EXPECT_EQ(list.devices[0].interfaces, (std::vector<Interface>{{0xff, 0, 0}}));
}

// The setup deadline applies to a client that has begun a request and stalled, not just to one
// that sent nothing, and it ends with the import.
TEST_F(UsbipServerTest, AClientThatNeverFinishesItsRequestIsDropped)
{
    start(1, 300ms);
    // Started before the connection exists, so the server's own 300 ms cannot begin earlier and
    // the lower bound below holds however slow the machine is.
    const auto started = Clock::now();
    auto stuck = connectRaw();
    send(stuck, {0x01, 0x11, 0x80});
    auto importer = importRaw();   // imported clients have no such deadline
    Bytes ignored;
    EXPECT_EQ(receiveSome(stuck, ignored, deadlineAfter(3s)), IoStatus::Closed);
    const auto took = Clock::now() - started;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2500ms);
    EXPECT_TRUE(logged("sent no complete request in time"));
    // TimedOut means that the importer's connection is still open though silent; by now it has
    // outlived the 300 ms that ended the other one.
    EXPECT_EQ(receiveSome(importer, ignored, deadlineAfter(500ms)), IoStatus::TimedOut);
}

// Serves a real client over and over while 250 idle connections press on the server, and measures
// the slowest round.
TEST_F(UsbipServerTest, IdleConnectionsHeldAndReopenedShutNoOneOut)
{
    ServerOptions options;
    options.crowdedSetupTimeout = 300ms;
    start(options);
    test::IdleCrowd crowd(port(), 250);
    std::chrono::nanoseconds slowest{0};
    // Long enough for the crowd to be dropped and come back several times.
    const auto until = deadlineAfter(1500ms);
    // Goes on until both are met, 20 rounds and 1.5 seconds: a fast machine does more rounds, a
    // slow one takes longer.
    for (int i = 0; i < 20 || Clock::now() < until; ++i) {
        const auto started = Clock::now();
        expectServing();
        slowest = std::max<std::chrono::nanoseconds>(slowest, Clock::now() - started);
        // Outside the timing, as the wait belongs to the test. The next round should find the
        // board free, so that it measures the crowd's effect and not the handover.
        for (int attempt = 0; attempt < 100 && !logged("released"); ++attempt)
            std::this_thread::sleep_for(10ms);
        std::lock_guard lock(mutex_);
        log_.clear();
    }
    // A generous bound; the benchmark table has the figure.
    EXPECT_LT(slowest, 1s);
    // Crowded, the idle ones had the short deadline and came back.
    EXPECT_GT(crowd.reopened(), 0);
}

// Fills the server's limit of 4 connections without a request. The next client must still be
// served, at the cost of the one that has waited longest.
TEST_F(UsbipServerTest, AtItsLimitTheOldestIdleConnectionMakesRoom)
{
    ServerOptions options;
    options.preRequestLimit = 4;
    start(options);
    std::vector<Socket> idle;
    // connectIdle() returns only once the server has counted the connection, so idle[0] is certain
    // to be the oldest.
    for (int i = 0; i < 4; ++i)
        ASSERT_NO_FATAL_FAILURE(idle.push_back(connectIdle()));
    expectServing();
    Bytes ignored;
    EXPECT_EQ(receiveSome(idle[0], ignored, deadlineAfter(2s)), IoStatus::Closed);
    EXPECT_TRUE(logged("dropped to make room"));
}

// The highest descriptor open in this process.
int highestDescriptor()
{
    // Starts from 2, standard error. The listing also shows the descriptor the iterator itself has
    // open, so the result can be a number that is free again on return.
    int highest = 2;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    return highest;
}

// The same rule as at the connection limit, but forced by the process running out of file
// descriptors, which client and server share here.
TEST_F(UsbipServerTest, OutOfDescriptorsTheOldestIdleConnectionMakesRoom)
{
    start();
    std::vector<Socket> idle;
    for (int i = 0; i < 4; ++i)
        ASSERT_NO_FATAL_FAILURE(idle.push_back(connectIdle()));
    // Every descriptor number below the limit taken but one, for the client's socket.
    std::vector<Socket> fillers;
    const int highest = highestDescriptor();
    // dup() hands out the lowest free number, so repeating it fills every gap, and reaching the
    // highest number means that none is left below. Each copy belongs to a Socket, which closes it
    // at the end of the test.
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {
        fillers.emplace_back(fd);
        if (fd >= highest)
            break;
    }
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lowered = saved;
    // The limit is one more than the highest number allowed. If the last filler got 41, the limit
    // is 43 and only 42 is free: the client's socket takes it, and the server has none for its end
    // until it closes an idle connection.
    lowered.rlim_cur = static_cast<rlim_t>(std::max(highest, fillers.back().fd()) + 2);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const auto list = listDevices("127.0.0.1", port());
    Bytes ignored;
    // Kept in a variable so that the limit can be restored before anything is checked, and a
    // failed check does not leave the process short of descriptors.
    const auto oldest = receiveSome(idle[0], ignored, deadlineAfter(2s));
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(list.ok) << list.error;
    EXPECT_EQ(oldest, IoStatus::Closed);
    EXPECT_TRUE(logged("dropped to make room"));
}

// The name comes from the client, so it must not be able to put control characters, such as a
// terminal escape or a line break, into the log.
TEST_F(UsbipServerTest, AnImportOfAnUnknownBoardIsLoggedEscaped)
{
    start();
    auto socket = connectRaw();
    send(socket, encode(ImportRequest{"\x1b]0;owned\x07\n"}));
    Bytes reply;
    EXPECT_EQ(receiveSome(socket, reply, deadlineAfter(2s)), IoStatus::Ok);
    for (int attempt = 0; attempt < 100 && !logged("not exported"); ++attempt)
        std::this_thread::sleep_for(10ms);
    // The escape, bell and newline characters must appear as visible backslash sequences, with the
    // printable text between them unchanged.
    EXPECT_TRUE(logged("asked for board \\x1b]0;owned\\x07\\n, which is not exported"));
    for (const auto& line : log())
        for (const char c : line)
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << line;
}

// Past 126 boards, a bus is full: the next ones are on bus 2, listed and
// imported as such.
TEST_F(UsbipServerTest, BoardsPastABusFullGoOnTheNextBus)
{
    // Four more than one bus holds, 130 boards in all, so the indexes 0 to 125 are on bus 1 and
    // 126 to 129 on bus 2.
    start(kBoardsPerBus + 4);
    const auto list = listDevices("127.0.0.1", port());
    ASSERT_TRUE(list.ok) << list.error;
    ASSERT_EQ(list.devices.size(), kBoardsPerBus + 4);
    const auto& last = list.devices[kBoardsPerBus - 1];
    EXPECT_EQ(last.busId, "1-126");
    EXPECT_EQ(last.busNum, 1u);
    // Device numbers run one ahead of the port, so port 126 is device 127 and port 1 is device 2,
    // starting afresh on each bus.
    EXPECT_EQ(last.devNum, 127u);
    const auto& next = list.devices[kBoardsPerBus];
    EXPECT_EQ(next.busId, "2-1");
    EXPECT_EQ(next.busNum, 2u);
    EXPECT_EQ(next.devNum, 2u);
    EXPECT_EQ(next.path, "/sys/devices/platform/brenvo-board/usb2/2-1");
    // The very last board, index 129, to show that a name on the second bus leads to a working
    // board and not just to a listing.
    auto device = import("2-4");
    ASSERT_TRUE(device);
    expectAddition(*device, 200, 100);
}

// What a watcher such as brenvo-board's window hears, from whichever thread:
// per board, imports and releases in turn, and every addition.
class RecordingObserver final : public BoardObserver {
public:
    // Both vectors get their size here and never grow. The callbacks use at(), so an index beyond
    // the boards throws instead of corrupting memory.
    explicit RecordingObserver(std::size_t boards) : held_(boards, false), additions_(boards, 0) {}

    void imported(std::size_t board, const std::string&) override
    {
        std::lock_guard lock(mutex_);
        // Faults are noted rather than reported at once, as this runs on server threads; the test
        // reads them when the load is over.
        if (held_.at(board))
            faults_.push_back("board " + std::to_string(board) + " imported twice");
        // Set even after a fault, so that one missed release is reported once and the checks then
        // carry on from the new state.
        held_[board] = true;
    }
    void released(std::size_t board) override
    {
        std::lock_guard lock(mutex_);
        if (!held_.at(board))
            faults_.push_back("board " + std::to_string(board) + " released while free");
        held_[board] = false;
    }
    void firmwareActed(std::size_t board, const board::FirmwareEvent& event) override
    {
        std::lock_guard lock(mutex_);
        // Other firmware events, such as LED changes, are left out, so the count can be compared
        // with the additions the clients made.
        if (event.kind == board::FirmwareEvent::Kind::Added)
            ++additions_.at(board);
    }

    std::vector<std::string> faults() const
    {
        std::lock_guard lock(mutex_);
        return faults_;
    }
    int additions(std::size_t board) const
    {
        std::lock_guard lock(mutex_);
        return additions_.at(board);
    }

private:
    mutable std::mutex mutex_;
    // One mutex covers all boards on purpose: vector<bool> packs neighbours into the same word, so
    // even updates to different boards would race without it.
    std::vector<bool> held_;
    std::vector<int> additions_;
    std::vector<std::string> faults_;
};

// The threaded server under load: clients on boards of their own, spread
// over the server's threads, and two clients taking turns on one board.
TEST_F(UsbipServerTest, ManyClientsAndTwoOnOneBoardUnderLoad)
{
    // Boards 0 to 23 have a client each; index 24, the one extra board, is fought over by two
    // more.
    constexpr unsigned kOwnBoards = 24;
    constexpr int kAdditions = 150;
    RecordingObserver observer(kOwnBoards + 1);
    ServerOptions options;
    options.boards = kOwnBoards + 1;
    options.threads = 4;   // threads however few CPUs the machine has
    options.observer = &observer;
    start(options);
    ASSERT_EQ(server_->threads(), 4u);
    const std::string shared = boardBusId(kOwnBoards);

    std::atomic<int> answered{0};
    std::mutex faultsMutex;
    std::vector<std::string> faults;
    // Shared by the client threads, so that their failures are gathered here and checked by the
    // test's own thread after the joins.
    const auto fault = [&](std::string what) {
        std::lock_guard lock(faultsMutex);
        faults.push_back(std::move(what));
    };
    std::vector<std::thread> clients;
    for (unsigned board = 0; board < kOwnBoards; ++board)
        clients.emplace_back([&, board] {
            auto error = ImportedDevice::ImportError::None;
            std::string message;
            auto device = ImportedDevice::import("127.0.0.1", port(), boardBusId(board), error, message);
            if (!device)
                return fault(boardBusId(board) + ": " + message);
            for (int i = 0; i < kAdditions; ++i) {
                // At most 149 + 23 = 172, so the sums fit in the one byte of the answer.
                const auto a = static_cast<std::uint8_t>(i), b = static_cast<std::uint8_t>(board);
                if (auto what = additionFault(*device, a, b); !what.empty())
                    return fault(boardBusId(board) + ": " + what);
                ++answered;
            }
        });
    // Each of the two imports the shared board again and again: while one
    // holds it, the other must be refused.
    std::atomic<int> holders{0};
    std::atomic<int> turns{0};
    std::atomic<int> refusals{0};
    const auto stop = Clock::now() + 2s;
    for (int contender = 0; contender < 2; ++contender)
        clients.emplace_back([&] {
            while (Clock::now() < stop) {
                auto error = ImportedDevice::ImportError::None;
                std::string message;
                auto device = ImportedDevice::import("127.0.0.1", port(), shared, error, message);
                if (!device) {
                    // Busy is the expected refusal and is tried again at once. Anything else, such
                    // as a failed connection, ends this contender with a fault.
                    if (error != ImportedDevice::ImportError::Busy)
                        return fault("shared board: " + message);
                    ++refusals;
                    continue;
                }
                // fetch_add returns the count before it: 0 for a rightful sole holder, 1 if the
                // other client thinks it has the board as well.
                if (holders.fetch_add(1) != 0)
                    fault("shared board: imported by both clients at once");
                if (auto what = additionFault(*device, 1, 2); !what.empty())
                    fault("shared board: " + what);
                else
                    ++answered;
                // Holds the board a little longer than the addition needs, so that the other
                // contender really runs into it and refusals is not 0 by chance.
                std::this_thread::sleep_for(2ms);
                // Given up before the release, which the other can only see after.
                holders.fetch_sub(1);
                device.reset();
                ++turns;
            }
        });
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(faults, std::vector<std::string>{});
    // 24 times 150 is 3600 from the boards of their own, plus one addition for each turn on the
    // shared board.
    EXPECT_EQ(answered.load(), static_cast<int>(kOwnBoards) * kAdditions + turns.load());
    EXPECT_GE(turns.load(), 10);
    EXPECT_GT(refusals.load(), 0) << "the two never met on the board";
    EXPECT_EQ(observer.faults(), std::vector<std::string>{});
    for (unsigned board = 0; board < kOwnBoards; ++board)
        EXPECT_EQ(observer.additions(board), kAdditions) << boardBusId(board);
    // The server side must agree with the clients: each turn made one addition, none lost and none
    // carried out twice.
    EXPECT_EQ(observer.additions(kOwnBoards), turns.load());
    // The observer is a local, gone before TearDown() runs, so the server has to be stopped here
    // while it can still be told things. With server_ reset, TearDown() then does nothing.
    server_->stop();
    thread_.join();
    server_.reset();   // before the observer it tells goes
}

// Holds up the serving thread in one kind of call, once armed, until opened
// (or two seconds have passed): the moment a board is being let go of, or a
// holder's thread is busy with its addition. Notes which thread each call and
// each import ran on.
class GateObserver final : public BoardObserver {
public:
    enum class At { Release, Firmware };

    // Must be called before the client does what leads to the armed call. Clearing both flags
    // keeps a previous round from satisfying waitEntered() or opening the gate early.
    void arm(At at)
    {
        std::lock_guard lock(mutex_);
        armed_ = at;
        entered_ = false;
        open_ = false;
    }
    // Whether the armed call has begun within the wait.
    bool waitEntered()
    {
        std::unique_lock lock(mutex_);
        // False if the call has not come within two seconds. The predicate also covers a call that
        // began before this wait did.
        return changed_.wait_for(lock, 2s, [this] { return entered_; });
    }
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    std::thread::id gateThread() const
    {
        std::lock_guard lock(mutex_);
        return gateThread_;
    }
    std::thread::id lastImportThread() const
    {
        std::lock_guard lock(mutex_);
        return importThread_;
    }

    void imported(std::size_t, const std::string&) override
    {
        std::lock_guard lock(mutex_);
        // Overwritten by each import, so it must be read after the import of interest and before
        // the next one.
        importThread_ = std::this_thread::get_id();
    }
    void released(std::size_t) override { gate(At::Release); }
    void firmwareActed(std::size_t, const board::FirmwareEvent&) override { gate(At::Firmware); }

private:
    void gate(At at)
    {
        std::unique_lock lock(mutex_);
        // An empty armed_ equals neither value, so while unarmed, or armed for the other kind,
        // calls pass straight through.
        if (armed_ != at)
            return;
        // Disarms itself, so that only the first matching call is held; the release by the next
        // client in the same round goes by freely.
        armed_.reset();
        entered_ = true;
        gateThread_ = std::this_thread::get_id();
        changed_.notify_all();
        // Waiting lets go of mutex_, so open() and callbacks from the server's other threads can
        // get in. The two-second bound keeps a failing test from hanging the server's thread for
        // good.
        changed_.wait_for(lock, 2s, [this] { return open_; });
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<At> armed_;
    bool entered_ = false;
    bool open_ = false;
    std::thread::id gateThread_;
    std::thread::id importThread_;
};

// A board its holder is done with is handed to the next client even while
// the holder's thread has not let go of it yet: an import in that moment, on
// another thread, waits and gets the board, never "busy". Two such moments:
// the holder's thread is releasing it (the holder was dropped for a malformed
// request, its connection still open), or the holder has hung up and its
// thread is still busy with what it sent before.
TEST_F(UsbipServerTest, AnImportWhileTheHolderGoesWaitsAndGetsTheBoard)
{
    GateObserver observer;
    // Two threads, so that an import can arrive on one while the other is held in the gate.
    ServerOptions options;
    options.threads = 2;
    options.observer = &observer;
    start(options);
    CmdSubmit add;
    add.basic = {1, 0x00010002, kDirOut, board::kEndpointNumber};
    add.transferLength = 3;
    add.data = {0, 2, 3};
    for (const auto at : {GateObserver::At::Release, GateObserver::At::Firmware}) {
        SCOPED_TRACE(at == GateObserver::At::Release ? "released by its thread" : "hung up, its thread busy");
        // Which thread takes a connection is the kernel's choice: enough
        // rounds that some import lands on the other thread.
        int elsewhere = 0;
        // A round in which the import lands on the held thread proves little, so three on the
        // other thread are enough to stop and 24 rounds are the most tried.
        for (int round = 0; round < 24 && elsewhere < 3; ++round) {
            observer.arm(at);
            auto holder = importRaw();
            // 48 unreadable bytes make the server drop the holder, which leads to the release
            // call; the addition instead leads to the firmware call.
            send(holder, at == GateObserver::At::Release ? Bytes(48, 0xee) : encode(add));
            // Importing earlier could meet an ordinary held board, for which "busy" would be the
            // right answer.
            ASSERT_TRUE(observer.waitEntered());
            if (at == GateObserver::At::Firmware)
                holder.reset();   // hung up while its thread is held
            std::thread opener([&] {
                // Gives the import below time to reach the server while the gate is still shut;
                // opened at once, there would be nothing to wait for.
                std::this_thread::sleep_for(100ms);
                observer.open();
            });
            auto error = ImportedDevice::ImportError::None;
            std::string message;
            auto next = ImportedDevice::import("127.0.0.1", port(), "1-1", error, message, 2s);
            // Joined before the ASSERT, which may leave the function: destroying a std::thread
            // that is still joinable ends the whole process.
            opener.join();
            ASSERT_TRUE(next) << "round " << round << ": " << message;
            if (observer.lastImportThread() != observer.gateThread())
                ++elsewhere;
            next.reset();
            holder.reset();
            // Both gone before the next round's holder imports.
            for (int attempt = 0; attempt < 200; ++attempt) {
                const auto lines = log();
                // Two releases per round, the holder's and the next client's. Going on sooner
                // would let a late one meet the freshly armed gate and be held in place of the new
                // holder's.
                if (std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                        return line.find("released") != std::string::npos;
                    }) == 2)
                    break;
                std::this_thread::sleep_for(5ms);
            }
            std::lock_guard lock(mutex_);
            log_.clear();
        }
        EXPECT_GE(elsewhere, 1) << "no import came on the other thread";
    }
    server_->stop();
    thread_.join();
    server_.reset();   // before the observer it tells goes
}

// Ports and threads aside, a burst of clients is queued by the kernel up to the backlog, so the
// listener should ask for as much as the system grants.
TEST(UsbipListen, TheBacklogIsTheSystemsLargest)
{
    std::string error;
    const auto listener = listenTcp("127.0.0.1", 0, error);
    ASSERT_TRUE(listener) << error;
    tcp_info info{};
    socklen_t size = sizeof info;
    ASSERT_EQ(::getsockopt(listener.fd(), IPPROTO_TCP, TCP_INFO, &info, &size), 0);
    // For a listening socket the kernel reports its backlog limit here.
    std::ifstream file("/proc/sys/net/core/somaxconn");
    // Stands in when the file cannot be opened, as extraction from a stream that is not open
    // leaves the variable alone.
    unsigned somaxconn = SOMAXCONN;
    file >> somaxconn;
    EXPECT_EQ(info.tcpi_sacked, somaxconn);
}

// Sharing the port among its own threads must not let anyone else share it:
// a port another listener holds is refused, whether that listener shares its
// port with others (SO_REUSEPORT) or not.
TEST(UsbipListen, APortInUseIsRefusedToAServerOfManyThreads)
{
    struct Holder {
        const char* name;
        unsigned sockets;
    };
    for (const auto& holder : {Holder{"a plain listener", 1}, Holder{"another server's threads", 4}}) {
        SCOPED_TRACE(holder.name);
        std::string error;
        // Port 0 again: the system picks one, and all of the holder's sockets end up sharing it.
        // They stay open for the whole round, so the port remains taken during the attempts below.
        const auto held = listenTcpShared("127.0.0.1", 0, holder.sockets, error);
        ASSERT_EQ(held.size(), holder.sockets) << error;
        const auto port = localPort(held.front());
        // One socket is the plain case; four are the sharing case, where SO_REUSEPORT on both
        // sides could let the kernel accept the newcomer if nothing else checked.
        for (const unsigned count : {1u, 4u}) {
            EXPECT_TRUE(listenTcpShared("127.0.0.1", port, count, error).empty()) << count << " sockets";
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(UsbipAddress, OnlyLoopbackCountsAsLoopback)
{
    for (const char* address : {"127.0.0.1", "127.1.2.3", "::1", "localhost"})
        EXPECT_TRUE(isLoopback(address)) << address;
    for (const char* address : {"0.0.0.0", "::", "192.168.1.10", "128.0.0.1", "::ffff:10.0.0.1", ""})
        EXPECT_FALSE(isLoopback(address)) << address;
}

}  // namespace
}  // namespace brenvo::usbip
