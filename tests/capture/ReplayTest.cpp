// Reading a capture's devices, and playing one back to a client.

#include "CaptureFiles.h"
#include "Replay.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

namespace brenvo::capture {
namespace {

constexpr std::uint8_t kOut = 0x01;
// Endpoint 1 again, with the top bit marking the direction to the host.
constexpr std::uint8_t kIn = 0x81;

// A capture of one addition (2 + 3 = 5), a read that timed out, then an LED command.
std::vector<Step> session()
{
    // A step holds its endpoint, data, status and frame. The frames are those of a capture with
    // four descriptor frames: an OUT step has its submit's number, an IN step its completion's,
    // hence 5, 8, 10 and 11.
    return {
        Step{kOut, {0, 2, 3}, 0, 5},
        Step{kIn, {5}, 0, 8},
        Step{kIn, {}, kStatusKilled, 10},
        Step{kOut, {1, 1}, 0, 11},
    };
}

// What a client does to the replay, one call each.
using Action = std::function<void(Replayer&)>;
Action send(Bytes data, std::uint8_t endpoint = kOut)
{
    // The data is captured by value, because the action runs long after the argument is gone.
    return [data, endpoint](Replayer& r) { r.received(endpoint, data.data(), data.size()); };
}
Action read(std::optional<Bytes> expected)
{
    // No expected value means that the read stays pending: the replay has nothing to give at this
    // point.
    return [expected](Replayer& r) { EXPECT_EQ(r.answer(kIn), expected); };
}
Action giveUp()
{
    // Tells the replay that the client stopped waiting. It is this call, not the unanswered read,
    // that moves past a step captured as timed out.
    return [](Replayer& r) { r.cancelled(kIn); };
}

struct ReplayCase {
    const char* name;
    std::vector<Action> actions;
    // Empty when the client did as captured; otherwise the first difference only.
    std::optional<std::string> difference;
    // Whether the captured steps are used up. It is independent of the difference: a session that
    // strayed can still reach the end.
    bool finished;
};

TEST(Replayer, AnswersAsCapturedAndTellsTheFirstDifference)
{
    // A packet with the wrong bytes uses up its step all the same: after [00 02 04] the read still
    // gets 5. A read that comes before its request is no difference, since a client may submit it
    // early. In the case of the first difference, [01 02] also strays from frame 11, but the text
    // stays that of frame 5. A packet past the end is reported after frame 11, the last step's,
    // and leaves the replay finished.
    const ReplayCase cases[] = {
        {"the same session plays to the end",
         {send({0, 2, 3}), read(Bytes{5}), read(std::nullopt), giveUp(), send({1, 1})}, std::nullopt, true},
        {"a read before its request waits, then gets the answer",
         {read(std::nullopt), send({0, 2, 3}), read(Bytes{5})}, std::nullopt, false},
        {"another operand is the difference, at the request's frame",
         {send({0, 2, 4}), read(Bytes{5})},
         "at frame 5: expected OUT 0x01 [00 02 03], got OUT 0x01 [00 02 04]", false},
        {"only the first difference is told",
         {send({0, 2, 4}), read(Bytes{5}), read(std::nullopt), giveUp(), send({1, 2})},
         "at frame 5: expected OUT 0x01 [00 02 03], got OUT 0x01 [00 02 04]", true},
        {"a write where the capture answers a read",
         {send({0, 2, 3}), send({1, 0})},
         "at frame 8: expected a read on 0x81 answered [05], got OUT 0x01 [01 00]", false},
        {"a read given up where the capture had an answer",
         {send({0, 2, 3}), giveUp()},
         "at frame 8: expected a read on 0x81 answered [05], got a read on 0x81 given up unanswered", false},
        {"a packet past the end of the capture",
         {send({0, 2, 3}), read(Bytes{5}), giveUp(), send({1, 1}), send({1, 0})},
         "after frame 11: expected the end of the capture, got OUT 0x01 [01 00]", true},
        {"a packet on another endpoint",
         {send({0, 2, 3}, 0x02)},
         "at frame 5: expected OUT 0x01 [00 02 03], got OUT 0x02 [00 02 03]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new replay for each case, as the actions use up its steps.
        Replayer replay(session());
        for (const auto& action : c.actions)
            action(replay);
        EXPECT_EQ(replay.difference(), c.difference);
        EXPECT_EQ(replay.finished(), c.finished);
    }
}

TEST(Replayer, AReadTheCaptureShowsTimingOutIsNeverAnswered)
{
    // An answer to the same endpoint follows the timed-out read. The first read must not be given
    // that 7 early, or the client would never see the timeout that the capture shows.
    Replayer replay({Step{kIn, {}, kStatusKilled, 3}, Step{kIn, {7}, 0, 5}});
    EXPECT_EQ(replay.answer(kIn), std::nullopt);
    replay.cancelled(kIn);
    EXPECT_EQ(replay.answer(kIn), Bytes{7});
    EXPECT_FALSE(replay.difference());
    EXPECT_TRUE(replay.finished());
}

UsbmonPacket packet(std::uint64_t id, std::uint8_t type, std::uint8_t device, std::uint8_t endpoint,
                    Bytes data = {}, std::int32_t status = 0,
                    std::optional<std::array<std::uint8_t, 8>> setup = std::nullopt)
{
    UsbmonPacket p;
    p.id = id;
    p.type = type;
    // The low seven bits leave out the direction, so 0x00 and 0x80 both count as the control
    // endpoint; the others are taken as bulk.
    p.transfer = (endpoint & 0x7f) == 0 ? TransferType::Control : TransferType::Bulk;
    p.endpoint = endpoint;
    p.device = device;
    p.bus = 1;
    p.setup = setup;
    // A submit has no result yet, so the status argument counts for completions only.
    p.status = type == kSubmit ? kStatusInProgress : status;
    // Taken before the next line moves the data away, after which its size could no longer be
    // relied on.
    p.length = static_cast<std::uint32_t>(data.size());
    p.data = std::move(data);
    return p;
}

std::array<std::uint8_t, 8> getDescriptor(std::uint8_t type, std::uint16_t length)
{
    // The eight setup bytes of a standard GET_DESCRIPTOR request, 16-bit values low byte first.
    // getDescriptor(2, 9) gives 80 06 00 02 00 00 09 00: the type is the high byte of the value
    // field, and the length comes last.
    return {0x80, 6, 0, type, 0, 0, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)};
}

TEST(CapturedDevices, TakeDescriptorsAndStepsPerDevice)
{
    const auto device = board::deviceDescriptor();
    const auto configuration = board::configurationDescriptor();
    // Nine bytes are the configuration descriptor proper, which holds the total length; hosts read
    // it first to learn how much to ask for.
    const board::Descriptor prefix(configuration.begin(), configuration.begin() + 9);
    board::Descriptor hub = device;
    // Byte 4 of a device descriptor is the device class, and 9 is the class of hubs.
    hub[4] = 9;   // a hub, as a kernel capture shows the root hub
    // Frames count from 1 in the order of this list. The addition's submit is the 11th packet and
    // the answer's completion the 14th, with the read submitted before the addition completes. The
    // short configuration is read once more after the whole one, so that keeping simply the latest
    // would fail. The list also has two hubs and an exchange at address 0, none of which may come
    // out as a board.
    const std::vector<UsbmonPacket> packets = {
        packet(1, kSubmit, 5, 0x80, {}, 0, getDescriptor(1, 18)),
        packet(1, kComplete, 5, 0x80, hub),
        packet(2, kSubmit, 3, 0x80, {}, 0, getDescriptor(1, 18)),
        packet(2, kComplete, 3, 0x80, device),
        // Hosts ask for the configuration's first 9 bytes, then for all of it.
        packet(3, kSubmit, 3, 0x80, {}, 0, getDescriptor(2, 9)),
        packet(3, kComplete, 3, 0x80, prefix),
        packet(4, kSubmit, 3, 0x80, {}, 0, getDescriptor(2, 32)),
        packet(4, kComplete, 3, 0x80, configuration),
        packet(5, kSubmit, 3, 0x80, {}, 0, getDescriptor(2, 9)),
        packet(5, kComplete, 3, 0x80, prefix),
        packet(6, kSubmit, 3, 0x01, {0, 2, 3}),
        packet(7, kSubmit, 3, 0x81),
        packet(6, kComplete, 3, 0x01),
        packet(7, kComplete, 3, 0x81, {5}),
        packet(8, kSubmit, 3, 0x81),
        packet(8, kComplete, 3, 0x81, {}, kStatusKilled),
        // Another board, without descriptors in the capture.
        packet(9, kSubmit, 4, 0x01, {1, 2}),
        packet(9, kComplete, 4, 0x01),
        // The board before its address was set: the host asks for its descriptor at 0.
        packet(11, kSubmit, 0, 0x80, {}, 0, getDescriptor(1, 64)),
        packet(11, kComplete, 0, 0x80, board::Descriptor(device.begin(), device.begin() + 8)),
        // A root hub's status change, with no descriptors in the capture.
        packet(10, kSubmit, 1, 0x81),
        packet(10, kComplete, 1, 0x81, {0x02}),
    };
    const auto devices = capturedDevices(packets);
    // Devices 3 and 4 are left. Device 4 counts as a board even though the capture has no
    // descriptors for it.
    ASSERT_EQ(devices.size(), 2u) << "hubs are no boards";
    EXPECT_EQ(devices[0].device, 3);
    EXPECT_EQ(devices[0].descriptors.device, device);
    EXPECT_EQ(devices[0].descriptors.configuration, configuration) << "the whole configuration wins";
    // The control transfers are no steps; the addition, its answer and the read that timed out
    // are.
    ASSERT_EQ(devices[0].steps.size(), 3u);
    EXPECT_EQ(devices[0].steps[0].endpoint, 0x01);
    EXPECT_EQ(devices[0].steps[0].data, (Bytes{0, 2, 3}));
    EXPECT_EQ(devices[0].steps[0].frame, 11u) << "an OUT step is at its submit, where the data is";
    EXPECT_EQ(devices[0].steps[1].data, Bytes{5});
    EXPECT_EQ(devices[0].steps[1].frame, 14u);
    // A read that was killed stays a step, so that the replay can leave the client's read
    // unanswered at the same place.
    EXPECT_EQ(devices[0].steps[2].status, kStatusKilled);
    EXPECT_EQ(devices[1].device, 4);
    EXPECT_TRUE(devices[1].descriptors.device.empty());
    ASSERT_EQ(devices[1].steps.size(), 1u);
    EXPECT_EQ(devices[1].steps[0].data, (Bytes{1, 2}));
}

// A capture file of these bytes, removed at the end.
class TempCapture {
public:
    TempCapture(const std::string& name, const Bytes& bytes) : path_(capturetest::tempCapturePath("read-" + name))
    {
        // The stream is a temporary that closes at the end of the statement, so the bytes are in
        // the file once the constructor returns.
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
    }
    ~TempCapture() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

template <typename T>
void put(Bytes& bytes, std::size_t offset, T value)
{
    // Overwrites bytes in place, in the machine's own byte order; offset and value must lie inside
    // the bytes, as nothing grows. Callers name T, so the field's width does not depend on the
    // type of a literal.
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// A file header, then an addition 2 + 3 on device 3.
Bytes additionFile()
{
    const auto header = fileHeader();
    Bytes file(header.begin(), header.end());
    // The four records hold 3, 0, 0 and 1 bytes of data. The tests below rely on the first being 3
    // and on the answer being the file's last byte.
    for (const auto& p : {packet(1, kSubmit, 3, 0x01, {0, 2, 3}), packet(1, kComplete, 3, 0x01),
                          packet(2, kSubmit, 3, 0x81), packet(2, kComplete, 3, 0x81, {5})})
        appendRecord(file, p);
    return file;
}

TEST(ReadCapture, ReadsMicrosecondAndNanosecondFilesAndOneCutShortUpToItsLastWholeRecord)
{
    const Bytes whole = additionFile();
    Bytes nanoseconds = whole;
    // The first four bytes tell the unit of the timestamps; this value marks a pcap file with
    // nanoseconds. Nothing else changes, so the steps must come out the same.
    put<std::uint32_t>(nanoseconds, 0, 0xa1b23c4d);
    // One byte less takes the answer's only data byte. Its record is no longer whole and is
    // dropped, and the read is left without a completion, so just the addition remains as a step.
    const Bytes cut(whole.begin(), whole.end() - 1);
    const struct {
        const char* name;
        Bytes bytes;
        std::vector<Bytes> steps;
    } cases[] = {
        {"microseconds", whole, {{0, 2, 3}, {5}}},
        {"nanoseconds", nanoseconds, {{0, 2, 3}, {5}}},
        {"cut short in its last record", cut, {{0, 2, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempCapture file(c.name, c.bytes);
        std::string error;
        const auto devices = readCapture(file.path(), error);
        ASSERT_TRUE(devices) << error;
        ASSERT_EQ(devices->size(), 1u);
        std::vector<Bytes> steps;
        for (const auto& step : devices->front().steps)
            steps.push_back(step.data);
        EXPECT_EQ(steps, c.steps);
    }
}

// Each refused with its reason, as soon as the reason is read: nothing is
// read past the header of a file that is none, nor past a record's header
// that says more than a record can hold.
TEST(ReadCapture, RefusesFilesThatAreNoCapturesAndRecordsNoCaptureHolds)
{
    const std::string notOurs = " is not a pcap file of USB packets with Linux headers (link type 220)";
    Bytes pcapng = additionFile();
    // The block type that opens a pcapng file, in place of the pcap magic number.
    put<std::uint32_t>(pcapng, 0, 0x0a0d0d0a);
    Bytes ethernet = additionFile();
    // The link type is at offset 20 of the 24-byte file header, and the snapshot length at offset
    // 16.
    put<std::uint32_t>(ethernet, 20, 1);
    Bytes otherOrder = additionFile();
    put<std::uint32_t>(otherOrder, 0, 0xd4c3b2a1);
    // 220 with its four bytes swapped, to go with the swapped magic number.
    put<std::uint32_t>(otherOrder, 20, 220u << 24);
    // After the first record (16 + 64 + 3 bytes), a record header that says more.
    constexpr std::size_t kSecond = kFileHeaderSize + kRecordHeadersSize + 3;
    Bytes pastSnapLength = additionFile();
    // 65535 + 1. The file ends long before that many bytes, yet the record must be refused for its
    // length and not pass for one cut short.
    put<std::uint32_t>(pastSnapLength, kSecond + 8, kSnapLength + 1);
    Bytes pastLimit = additionFile();
    // With 0 the header sets no limit of its own, so the fixed limit of 256 KiB has to catch
    // 262145.
    put<std::uint32_t>(pastLimit, 16, 0);   // no snapshot length
    put<std::uint32_t>(pastLimit, kSecond + 8, 256 * 1024 + 1);
    Bytes tooShort = additionFile();
    put<std::uint32_t>(tooShort, kSecond + 8, 10);
    const struct {
        const char* name;
        std::optional<Bytes> bytes;   // none: /dev/zero, which never ends
        std::string error;            // after the path
    } cases[] = {
        {"endless zeros", std::nullopt, notOurs},
        {"text", Bytes{'h', 'i', '\n'}, notOurs},
        {"pcapng", pcapng, notOurs + ": it is pcapng (editcap -F pcap converts it)"},
        {"Ethernet", ethernet, notOurs + ": its link type is 1"},
        {"other byte order", otherOrder, notOurs + ": it was written in the other byte order"},
        {"record past the snapshot length", pastSnapLength,
         ": record 2 is 65536 bytes long, more than the capture's snapshot length (65535)"},
        {"record past 256 KiB", pastLimit, ": record 2 is 262145 bytes long, more than 256 KiB"},
        {"record shorter than its usbmon header", tooShort,
         ": record 2 is 10 bytes long, too short for a usbmon header (64)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built inside the optional: the destructor of a temporary copied into it would remove the
        // file before it is read.
        const std::optional<TempCapture> file =
            c.bytes ? std::optional<TempCapture>(std::in_place, c.name, *c.bytes) : std::nullopt;
        const std::string path = file ? file->path() : "/dev/zero";
        std::string error;
        // For /dev/zero, returning at all is part of the check, since a reader that first loaded
        // the whole file would never finish.
        EXPECT_FALSE(readCapture(path, error));
        EXPECT_EQ(error, path + c.error);
    }
}

TEST(CapturedDevices, UnreadableFileIsAnError)
{
    std::string error;
    EXPECT_FALSE(readCapture("/nonexistent-folder/x.pcap", error));
    // Looks for the path alone and leaves the rest of the message open.
    EXPECT_NE(error.find("/nonexistent-folder/x.pcap"), std::string::npos) << error;
}

}  // namespace
}  // namespace brenvo::capture
