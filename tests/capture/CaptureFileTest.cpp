// The pcap records, the file that takes them, and the recorder that makes them.

#include "CaptureFile.h"
#include "CaptureFiles.h"
#include "Recorder.h"
#include "UsbmonRecord.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brenvo::capture {
namespace {

// Copies the bytes out instead of casting a pointer, since a field may sit at an unaligned offset.
// The value is read in the machine's own byte order, and nothing checks the range: the caller
// makes sure that offset + sizeof(T) fits.
template <typename T>
T at(const Bytes& bytes, std::size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

Bytes fileBytes(const std::string& path)
{
    // Binary mode keeps the byte count exact, which the size checks rely on. A file that cannot be
    // opened gives empty Bytes.
    std::ifstream in(path, std::ios::binary);
    return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using capturetest::packetsIn;
using capturetest::TempFifo;

// A capture file in the temporary folder, removed at the end.
class TempFile {
public:
    explicit TempFile(const std::string& name) : path_(capturetest::tempCapturePath("capture-" + name)) {}
    // Tests declare this object before the capture that writes to the path, so on leaving the test
    // the capture closes first and the file is removed after it.
    ~TempFile() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(UsbmonRecord, FileHeaderNamesLinkType220)
{
    // The offsets are those of the pcap file header: magic at 0, version 2.4 at 4 and 6, snap
    // length at 16, link type at 20. This magic number announces timestamps in microseconds.
    const auto header = fileHeader();
    const Bytes bytes(header.begin(), header.end());
    EXPECT_EQ(at<std::uint32_t>(bytes, 0), 0xa1b2c3d4u);
    EXPECT_EQ(at<std::uint16_t>(bytes, 4), 2);
    EXPECT_EQ(at<std::uint16_t>(bytes, 6), 4);
    EXPECT_EQ(at<std::uint32_t>(bytes, 16), kSnapLength);
    EXPECT_EQ(at<std::uint32_t>(bytes, 20), 220u);
}

// Where struct usbmon_packet keeps each field, as the kernel lays it out.
struct HeaderCase {
    const char* name;
    UsbmonPacket packet;
    // Expected at byte 14: 0 when the record holds a setup packet, '-' when it does not.
    std::uint8_t flagSetup;
    // Expected at byte 15: 0 when data follows the header, otherwise '<' for an IN transfer and
    // '>' for an OUT one.
    std::uint8_t flagData;
};

// One packet for each combination of direction, event and setup that changes the flags. `length`
// and `data` differ on purpose: the IN submit asks for 64 bytes and carries none, and the OUT
// completion reports 3 moved and carries none. Other tests pick entries by index, [0] for 3 data
// bytes and [2] for 1, so the order matters.
std::vector<HeaderCase> headerCases()
{
    UsbmonPacket outSubmit{7, kSubmit, TransferType::Bulk, 0x01, 3, 1, std::nullopt, 1700000000, 123456,
                           kStatusInProgress, 3, {0, 2, 3}};
    UsbmonPacket inSubmit{8, kSubmit, TransferType::Bulk, 0x81, 3, 1, std::nullopt, 1700000000, 2, kStatusInProgress, 64, {}};
    UsbmonPacket inComplete{8, kComplete, TransferType::Bulk, 0x81, 3, 1, std::nullopt, 1700000001, 3, 0, 1, {5}};
    UsbmonPacket outComplete{7, kComplete, TransferType::Bulk, 0x01, 3, 1, std::nullopt, 1700000001, 4, 0, 3, {}};
    // The setup bytes ask for the device descriptor: request 6, value 0x0100 and length 18, with
    // the low byte first.
    UsbmonPacket controlSubmit{9, kSubmit, TransferType::Control, 0x80, 3, 2,
                               std::array<std::uint8_t, 8>{0x80, 6, 0, 1, 0, 0, 18, 0}, 5, 6, kStatusInProgress, 18, {}};
    return {
        {"bulk OUT submit carries its data", outSubmit, '-', 0},
        {"bulk IN submit has no data yet", inSubmit, '-', '<'},
        {"bulk IN completion carries the answer", inComplete, '-', 0},
        {"bulk OUT completion has no data", outComplete, '-', '>'},
        {"control submit carries its setup", controlSubmit, 0, '<'},
    };
}

TEST(UsbmonRecord, HeaderFieldsSitWhereUsbmonPutsThem)
{
    for (const auto& c : headerCases()) {
        SCOPED_TRACE(c.name);
        Bytes out;
        appendRecord(out, c.packet);
        // Fatal, because the reads below rely on this size and do not check it themselves.
        ASSERT_EQ(out.size(), kRecordHeaderSize + kUsbmonHeaderSize + c.packet.data.size());
        // The pcap record header: time, then included and original length.
        EXPECT_EQ(at<std::uint32_t>(out, 0), static_cast<std::uint32_t>(c.packet.seconds));
        EXPECT_EQ(at<std::uint32_t>(out, 4), static_cast<std::uint32_t>(c.packet.microseconds));
        // Both lengths are the same because nothing is cut: the first case, with 3 data bytes,
        // gives kUsbmonHeaderSize + 3 twice.
        EXPECT_EQ(at<std::uint32_t>(out, 8), kUsbmonHeaderSize + c.packet.data.size());
        EXPECT_EQ(at<std::uint32_t>(out, 12), kUsbmonHeaderSize + c.packet.data.size());
        // Drops the pcap record header, so that the offsets below count from the start of the
        // usbmon header.
        const Bytes usbmon(out.begin() + kRecordHeaderSize, out.end());
        EXPECT_EQ(at<std::uint64_t>(usbmon, 0), c.packet.id);
        EXPECT_EQ(usbmon[8], c.packet.type);
        EXPECT_EQ(usbmon[9], static_cast<std::uint8_t>(c.packet.transfer));
        EXPECT_EQ(usbmon[10], c.packet.endpoint);
        EXPECT_EQ(usbmon[11], c.packet.device);
        EXPECT_EQ(at<std::uint16_t>(usbmon, 12), c.packet.bus);
        EXPECT_EQ(usbmon[14], c.flagSetup);
        EXPECT_EQ(usbmon[15], c.flagData);
        EXPECT_EQ(at<std::int64_t>(usbmon, 16), c.packet.seconds);
        EXPECT_EQ(at<std::int32_t>(usbmon, 24), c.packet.microseconds);
        EXPECT_EQ(at<std::int32_t>(usbmon, 28), c.packet.status);
        // The transfer's length and the number of bytes captured are separate fields: the bulk IN
        // submit has 64 here and 0 in the next.
        EXPECT_EQ(at<std::uint32_t>(usbmon, 32), c.packet.length);
        EXPECT_EQ(at<std::uint32_t>(usbmon, 36), c.packet.data.size());
        // Without a setup packet the eight bytes at 40 are not checked; flagSetup already says
        // that they mean nothing.
        if (c.packet.setup) {
            EXPECT_EQ(0, std::memcmp(usbmon.data() + 40, c.packet.setup->data(), 8));
        }
        EXPECT_EQ(Bytes(usbmon.begin() + kUsbmonHeaderSize, usbmon.end()), c.packet.data);
    }
}

// Writes all the cases into one buffer and parses it back, so a wrong record length would also
// upset the records after it. Transfer type, device, bus and time are not compared here; the
// header test checks them as written.
TEST(UsbmonRecord, FileReadsBackEveryRecord)
{
    const auto header = fileHeader();
    Bytes file(header.begin(), header.end());
    const auto cases = headerCases();
    for (const auto& c : cases)
        appendRecord(file, c.packet);
    const auto packets = parseFile(file.data(), file.size());
    ASSERT_TRUE(packets);
    // Fatal, since the loop indexes both lists by the same number.
    ASSERT_EQ(packets->size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto& p = (*packets)[i];
        const auto& want = cases[i].packet;
        EXPECT_EQ(p.id, want.id);
        EXPECT_EQ(p.type, want.type);
        EXPECT_EQ(p.endpoint, want.endpoint);
        EXPECT_EQ(p.setup, want.setup);
        EXPECT_EQ(p.status, want.status);
        EXPECT_EQ(p.length, want.length);
        EXPECT_EQ(p.data, want.data);
    }
}

TEST(UsbmonRecord, FileCutShortReadsUpToItsLastWholeRecord)
{
    const auto header = fileHeader();
    Bytes file(header.begin(), header.end());
    const auto cases = headerCases();
    appendRecord(file, cases[0].packet);
    const auto whole = file.size();
    appendRecord(file, cases[2].packet);
    // Tries every length from exactly one record up to one byte short of two. Each must parse as a
    // capture with one packet: a partial second record is neither an error nor a packet. The last
    // cut lacks only the single data byte of cases[2].
    for (std::size_t cut = whole; cut < file.size(); ++cut) {
        const auto packets = parseFile(file.data(), cut);
        ASSERT_TRUE(packets) << "cut at " << cut;
        EXPECT_EQ(packets->size(), 1u) << "cut at " << cut;
    }
    EXPECT_EQ(parseFile(file.data(), file.size())->size(), 2u);
}

TEST(UsbmonRecord, OtherFilesAreNotCaptures)
{
    auto header = fileHeader();
    // Byte 20 is the low byte of the link type on a little-endian machine, so 220 becomes 1 while
    // the rest of the header stays valid.
    header[20] = 1;   // Ethernet
    EXPECT_FALSE(parseFile(header.data(), header.size()));
    // Five bytes are too few for even the file header, so this covers a short file as well as a
    // foreign one.
    const Bytes text{'h', 'e', 'l', 'l', 'o'};
    EXPECT_FALSE(parseFile(text.data(), text.size()));
}

TEST(CaptureFile, UnwritablePathIsAnErrorAtOnce)
{
    std::string error;
    // The message must name both the path and the system's reason, since create() returns only a
    // null pointer.
    EXPECT_EQ(CaptureFile::create("/nonexistent-folder/x.pcap", error), nullptr);
    EXPECT_NE(error.find("/nonexistent-folder/x.pcap"), std::string::npos) << error;
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

TEST(CaptureFile, RecordsReachTheFileOnCloseAndWithinTheDelay)
{
    TempFile file("delay");
    std::string error;
    auto capture = CaptureFile::create(file.path(), error);
    ASSERT_TRUE(capture) << error;
    // Read while the capture is still open: the file must be usable before any record arrives.
    EXPECT_EQ(packetsIn(file.path()).size(), 0u) << "the header alone is a capture";
    Bytes record;
    appendRecord(record, headerCases()[0].packet);
    capture->append(record);
    // Without another record or a close, the flusher writes it out.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls in steps of a quarter of the delay and gives up after five seconds, so a slow machine
    // does not fail the test and a broken flusher does not hang it.
    while (packetsIn(file.path()).empty() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(CaptureFile::kFlushDelay / 4);
    EXPECT_EQ(packetsIn(file.path()).size(), 1u);
    capture->append(record);
    // Closing has to write the second record itself: the file is read right after this, with no
    // time allowed for the flusher.
    capture.reset();
    EXPECT_EQ(packetsIn(file.path()).size(), 2u);
}

TEST(CaptureFile, ProcessThatDiesLeavesItsRecordsReadable)
{
    TempFile file("crash");
    constexpr int kRecords = 1000;
    // The crash happens in a child process. The capture is created after the fork because fork()
    // carries over only the calling thread, so a flusher started earlier would not run in the
    // child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        auto capture = CaptureFile::create(file.path(), error);
        // The child reports through _exit() and not through gtest, whose results would stay in the
        // child; _exit() also skips the exit handlers inherited from the parent.
        if (!capture)
            ::_exit(2);
        Bytes record;
        appendRecord(record, headerCases()[2].packet);
        for (int i = 0; i < kRecords; ++i)
            capture->append(record);
        // Several flush delays, so that the records have left the process before it dies; what was
        // still in its memory would be lost.
        std::this_thread::sleep_for(CaptureFile::kFlushDelay * 5);
        std::abort();   // no destructor runs
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells the intended abort from the _exit(2) of a capture that could not be created.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child did not die as planned: " << status;
    const auto packets = packetsIn(file.path());
    // Each record has the one data byte of headerCases()[2], hence the + 1 in the file size that
    // follows.
    EXPECT_EQ(packets.size(), static_cast<std::size_t>(kRecords));
    // Nothing past the last whole record.
    EXPECT_EQ(fileBytes(file.path()).size(),
              kFileHeaderSize + kRecords * (kRecordHeaderSize + kUsbmonHeaderSize + 1));
}

// A file that stops taking data part-way (a full disk; here the file-size
// limit, which fails the same way with EFBIG) ends on its last whole record.
TEST(CaptureFile, AFileThatFillsUpEndsOnItsLastWholeRecord)
{
    TempFile file("full");
    constexpr std::size_t kRecordSize = kRecordHeaderSize + kUsbmonHeaderSize + 3;   // headerCases()[0]
    // Ends in the middle of the 41st record: 40 fit whole, and half of the next could still be
    // written. The size check at the end therefore fails if that half stays in the file.
    constexpr rlim_t kLimit = kFileHeaderSize + 40 * kRecordSize + kRecordSize / 2;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only the soft limit is lowered, and only in the child, so the parent can go on writing
        // files of any size. Where the hard limit may not be raised to infinity, setrlimit() fails
        // and the child exits with 3.
        const rlimit limit{kLimit, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(3);
        std::string error;
        bool told = false;
        {
            // The inner block closes the capture before `told` is read, because _exit() runs no
            // destructors and the failure may surface only at the close. `told` is declared
            // outside it, as the callback refers to it until then.
            auto capture = CaptureFile::create(file.path(), error, [&told](const std::string& line) {
                told = told || line.find("writing failed, the capture stops here: File too large") != std::string::npos;
            });
            if (!capture)
                ::_exit(2);
            Bytes record;
            appendRecord(record, headerCases()[0].packet);
            // Far more than the 40 records that fit, so appending also goes on after the limit is
            // reached.
            for (int i = 0; i < 100; ++i)
                capture->append(record);
        }
        ::_exit(told ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exceeding the file-size limit can also raise SIGXFSZ, which kills a process that does not
    // ignore it; a normal exit shows that this did not happen.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: not created, 3: no limit set, 4: the failure was not told";
    EXPECT_EQ(fileBytes(file.path()).size(), kFileHeaderSize + 40 * kRecordSize);
    EXPECT_EQ(packetsIn(file.path()).size(), 40u);
}

TEST(CaptureFile, AFifoWithoutAReaderIsAnErrorAtOnceOrWaitedFor)
{
    TempFifo fifo("unread");
    std::string error;
    EXPECT_EQ(CaptureFile::create(fifo.path(), error), nullptr);
    EXPECT_EQ(error, "no program is reading " + fifo.path());
    // Told before the wait; the reader that comes then ends it.
    UniqueFd reader;
    // Counts the calls of the waiting callback, which must come once and not with every retry.
    int told = 0;
    auto capture = CaptureFile::create(fifo.path(), error, {}, [&] {
        ++told;
        // Assigned to the outer variable, so that the reader stays open after the callback returns
        // and can be read from below.
        reader = fifo.openReader();
    });
    ASSERT_TRUE(capture) << error;
    EXPECT_EQ(told, 1);
    capture.reset();
    // One byte larger than the header: a read that returns exactly the header's size shows that
    // nothing followed it.
    std::uint8_t header[kFileHeaderSize + 1];
    EXPECT_EQ(::read(reader.fd(), header, sizeof header), static_cast<ssize_t>(kFileHeaderSize));
}

// A reader that stops reading holds up neither the records' writers nor the
// close: what it did not take is dropped, and every record is either in what
// it can still read or in the count, the count told as it happens.
TEST(CaptureFile, AStalledReaderHoldsUpNoWriterAndEveryRecordIsReadOrCounted)
{
    TempFifo fifo("stalled");
    // Opened before the capture, so create() finds a reader at once; nothing is read from it until
    // the capture has closed.
    const auto reader = fifo.openReader();
    ASSERT_TRUE(reader);
    // The callback may run on another thread than the test's, so the sum is guarded.
    std::mutex toldMutex;
    std::uint64_t told = 0;
    std::string error;
    auto capture = CaptureFile::create(fifo.path(), error, [&](const std::string& line) {
        static const std::regex dropped(R"(capture: (\d+) records dropped, the reader is not keeping up)");
        std::smatch match;
        std::lock_guard lock(toldMutex);
        // The whole line must match, and any other message fails the test. The counts are added up
        // because drops may be told in several lines.
        if (std::regex_match(line, match, dropped))
            told += std::stoull(match[1]);
        else
            ADD_FAILURE() << line;
    });
    ASSERT_TRUE(capture) << error;
    Bytes record;
    appendRecord(record, headerCases()[2].packet);
    // More than the buffer and the pipe hold together.
    const std::size_t records = 2 * CaptureFile::kBufferLimit / record.size();
    // Bounds for a writer or a close that hangs, far above what either takes.
    constexpr auto kHung = std::chrono::seconds(20);
    // Runs on its own thread so that a blocked append() shows as a timeout here instead of
    // stopping the test itself.
    auto writers = std::async(std::launch::async, [&] {
        for (std::size_t i = 0; i < records; ++i)
            capture->append(record);
    });
    ASSERT_EQ(writers.wait_for(kHung), std::future_status::ready) << "a writer waits for the reader";
    // Taken after the last append and before the close, which may drop more; the final check
    // therefore asks for at least this many.
    const auto dropped = capture->dropped();
    EXPECT_GT(dropped, 0u);
    // `capture` is used by reference on the other thread, so nothing here touches it until the
    // future is ready.
    auto closing = std::async(std::launch::async, [&] { capture.reset(); });
    ASSERT_EQ(closing.wait_for(kHung), std::future_status::ready) << "closing waits for the reader";

    Bytes read;
    std::uint8_t chunk[65536];
    // The writing end is closed by now, so read() hands out what the pipe still holds and then
    // returns 0, which ends the loop.
    for (ssize_t n; (n = ::read(reader.fd(), chunk, sizeof chunk)) > 0;)
        read.insert(read.end(), chunk, chunk + n);
    ASSERT_GE(read.size(), kFileHeaderSize);
    std::size_t whole = 0;
    // Counts only complete records, starting after the file header.
    wholeRecords(read.data() + kFileHeaderSize, read.size() - kFileHeaderSize, whole);
    std::lock_guard lock(toldMutex);
    // The sum must be exact: a record lost without being told makes it too small, and one both
    // delivered and counted as dropped makes it too large.
    EXPECT_EQ(whole + told, records) << whole << " read, " << told << " told dropped";
    EXPECT_GE(told, dropped) << "dropped while writing, and more at the close";
}

TEST(Recorder, DescribesADeviceWithItsTwoGetDescriptorExchanges)
{
    TempFile file("described");
    std::string error;
    {
        auto recorder = Recorder::create(file.path(), error);
        ASSERT_TRUE(recorder) << error;
        // Leaving this block closes the recorder, so the file is complete before it is read.
        recorder->described(1, 4, board::descriptorSet());
    }
    const auto packets = packetsIn(file.path());
    ASSERT_EQ(packets.size(), 4u);
    const struct {
        std::uint8_t type;
        board::Descriptor answer;
    } exchanges[] = {{board::kDescriptorDevice, board::deviceDescriptor()},
                     {board::kDescriptorConfiguration, board::configurationDescriptor()}};
    // Packets come in pairs: exchange 0 is packets 0 and 1, exchange 1 is packets 2 and 3.
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& submit = packets[2 * i];
        const auto& complete = packets[2 * i + 1];
        const auto size = exchanges[i].answer.size();
        EXPECT_EQ(submit.type, kSubmit);
        EXPECT_EQ(submit.transfer, TransferType::Control);
        EXPECT_EQ(submit.endpoint, 0x80);
        EXPECT_EQ(submit.device, 4);
        ASSERT_TRUE(submit.setup);
        // The setup asks for exactly as many bytes as the descriptor has. The last byte, the high
        // half of the length, is fixed at 0, so this holds for descriptors of up to 255 bytes.
        EXPECT_EQ(*submit.setup, (std::array<std::uint8_t, 8>{0x80, 6, 0, exchanges[i].type, 0, 0,
                                                              static_cast<std::uint8_t>(size), 0}));
        EXPECT_EQ(submit.status, kStatusInProgress);
        EXPECT_EQ(complete.type, kComplete);
        // The shared id is what ties a completion to its submit; the check after the loop makes
        // sure that the two exchanges do not share one.
        EXPECT_EQ(complete.id, submit.id);
        EXPECT_EQ(complete.status, 0);
        EXPECT_EQ(complete.data, exchanges[i].answer);
    }
    EXPECT_NE(packets[0].id, packets[2].id);
}

TEST(Recorder, CapturesOutDataOnSubmitAndInDataOnCompletion)
{
    TempFile file("transfers");
    std::string error;
    const std::uint8_t add[] = {0, 2, 3};
    const std::uint8_t sum[] = {5};
    {
        auto recorder = Recorder::create(file.path(), error);
        ASSERT_TRUE(recorder) << error;
        const auto out = recorder->urb(1, 2, 0x01);
        recorder->submitted(out, 3, add);
        // The completion is given the data again although it is an OUT transfer; the record must
        // leave it out and still report the length of 3.
        recorder->completed(out, 0, 3, add);
        const auto in = recorder->urb(1, 2, 0x81);
        // An IN submit has nothing to carry yet, so it passes no buffer and records only the 64
        // bytes it asks for.
        recorder->submitted(in, 64, nullptr);
        recorder->completed(in, 0, 1, sum);
    }
    const auto packets = packetsIn(file.path());
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(packets[0].data, (Bytes{0, 2, 3}));
    EXPECT_EQ(packets[0].length, 3u);
    EXPECT_TRUE(packets[1].data.empty()) << "an OUT completion carries no data";
    EXPECT_EQ(packets[1].length, 3u);
    EXPECT_TRUE(packets[2].data.empty());
    EXPECT_EQ(packets[2].length, 64u);
    EXPECT_EQ(packets[3].data, Bytes{5});
    EXPECT_EQ(packets[3].length, 1u);
    // Real time, in order.
    const auto micros = [](const UsbmonPacket& p) { return p.seconds * 1000000 + p.microseconds; };
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // The clock was read after the recording, so no packet may be later than `now`; the lower
    // bound of a minute catches timestamps that do not count from the system clock's epoch.
    EXPECT_LE(micros(packets[3]), now);
    EXPECT_GT(micros(packets[0]), now - 60 * 1000000);
    // Equal times are allowed, since two records can fall within the same microsecond.
    for (std::size_t i = 1; i < packets.size(); ++i)
        EXPECT_LE(micros(packets[i - 1]), micros(packets[i]));
}

// Where the caller hands over its transfer buffer both ways (as a library
// whose one buffer is read into does), the records still carry data only
// where it moved: an IN submit and an OUT completion carry none.
TEST(Recorder, ARecordCarriesDataOnlyWhereItMovedWhateverBufferItIsGiven)
{
    TempFile file("buffers");
    std::string error;
    // The 9s lie past the three bytes that count, so a record that took too much of the buffer
    // would show them.
    const std::uint8_t buffer[64] = {0, 2, 3, 9, 9, 9};
    {
        auto recorder = Recorder::create(file.path(), error);
        ASSERT_TRUE(recorder) << error;
        const auto in = recorder->urb(1, 2, 0x81);
        const auto out = recorder->urb(1, 2, 0x01);
        recorder->submitted(in, 64, buffer);
        recorder->completed(in, 0, 1, buffer);
        recorder->submitted(out, 3, buffer);
        recorder->completed(out, 0, 3, buffer);
        const auto now = Recorder::Clock::now();
        // The same two transfers again, this time each as a single call, which must leave the same
        // four records as the separate calls above.
        recorder->transferred(in, now, 64, buffer, 0, 1, buffer, now);
        recorder->transferred(out, now, 3, buffer, 0, 3, buffer, now);
    }
    const auto packets = packetsIn(file.path());
    ASSERT_EQ(packets.size(), 8u);
    // Each round looks at four packets: 0 to 3 from the separate calls, then 4 to 7 from
    // transferred(). Within a round they are IN submit, IN completion, OUT submit and OUT
    // completion.
    for (const std::size_t first : {0u, 4u}) {
        SCOPED_TRACE(first == 0 ? "submitted and completed" : "transferred");
        EXPECT_TRUE(packets[first].data.empty()) << "an IN submit carries no data";
        EXPECT_EQ(packets[first].length, 64u);
        // One byte was reported as moved, so only the first byte of the buffer, a 0, is recorded.
        EXPECT_EQ(packets[first + 1].data, Bytes{0});
        EXPECT_EQ(packets[first + 2].data, (Bytes{0, 2, 3}));
        EXPECT_TRUE(packets[first + 3].data.empty()) << "an OUT completion carries no data";
    }
}

// A transfer recorded without an id is numbered as it is recorded: in the
// order given, never with an id urb() handed out, and its submit and
// completion share the one id, however many threads record at once.
TEST(Recorder, TransfersNumberedAsRecordedShareTheirIdWithNoOther)
{
    TempFile file("numbered");
    std::string error;
    constexpr int kThreads = 4;
    constexpr int kExchanges = 500;
    std::vector<std::uint64_t> handedOut;
    {
        auto recorder = Recorder::create(file.path(), error);
        ASSERT_TRUE(recorder) << error;
        const std::uint8_t packet[2] = {1, 2};
        const auto now = Recorder::Clock::now();
        // An id of 0 leaves the numbering to transferred(), so these two can be used again and
        // again, also by several threads at once.
        const Urb out{0, 1, 2, 0x01};
        const Urb in{0, 1, 2, 0x81};
        // In order, one thread: an exchange, a named transfer, an exchange.
        recorder->transferred({{out, now, 2, packet, 0, 2, nullptr, now}, {in, now, 2, nullptr, 0, 2, packet, now}});
        // This transfer stays open across the next exchange, so its id is handed out before that
        // exchange is numbered and its completion is recorded after it.
        const auto named = recorder->urb(1, 2, 0x01);
        handedOut.push_back(named.id);
        recorder->submitted(named, 2, packet, std::nullopt, now);
        recorder->transferred({{out, now, 2, packet, 0, 2, nullptr, now}, {in, now, 2, nullptr, 0, 2, packet, now}});
        recorder->completed(named, 0, 2, nullptr, now);
        // Then several threads at once, one of them naming its transfers.
        std::mutex handedOutMutex;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kExchanges; ++i) {
                    const auto at = Recorder::Clock::now();
                    // Thread 0 takes its ids from urb() while the others have theirs assigned
                    // during recording, so both ways of numbering run against each other.
                    if (t == 0) {
                        const auto urb = recorder->urb(1, 2, 0x01);
                        {
                            std::lock_guard lock(handedOutMutex);
                            handedOut.push_back(urb.id);
                        }
                        recorder->transferred(urb, at, 2, packet, 0, 2, nullptr, at);
                    } else {
                        recorder->transferred({{out, at, 2, packet, 0, 2, nullptr, at},
                                               {in, at, 2, nullptr, 0, 2, packet, at}});
                    }
                }
            });
        // All threads must end before the block closes the recorder they are using.
        for (auto& thread : threads)
            thread.join();
        // A dropped record would upset every count below, so this is checked first, while the
        // recorder still exists.
        ASSERT_EQ(recorder->dropped(), 0u);
    }
    const auto packets = packetsIn(file.path());
    // The opening sequence leaves 4 + 2 + 4 = 10 records, thread 0 adds 2 * 500 = 1000 and the
    // other three 4 * 3 * 500 = 6000, which makes 7010.
    ASSERT_EQ(packets.size(), 4u + 2u + 4u + 2u * kExchanges + 4u * (kThreads - 1) * kExchanges);
    // The first records, in the order made.
    const std::uint64_t first[] = {packets[0].id, packets[2].id, packets[5].id, packets[7].id};
    // Packets 0 to 3 are the first exchange, 4 is the named submit, 5 to 8 are the second exchange
    // and 9 is the named completion. Submits of unnamed transfers are thus at 0, 2, 5 and 7.
    EXPECT_EQ(packets[1].id, first[0]);
    EXPECT_EQ(packets[3].id, first[1]);
    EXPECT_EQ(packets[4].id, handedOut[0]);
    EXPECT_EQ(packets[9].id, handedOut[0]);
    EXPECT_LT(first[0], first[1]);
    EXPECT_LT(first[1], first[2]);
    EXPECT_LT(first[2], first[3]);
    for (const auto id : first)
        EXPECT_NE(id, handedOut[0]);
    // Every id is one transfer's: its submit, then its completion, and
    // nothing else.
    std::map<std::uint64_t, std::vector<std::uint8_t>> types;
    // Collects the types in file order, so the comparison below also proves that each submit comes
    // before its completion.
    for (const auto& p : packets)
        types[p.id].push_back(p.type);
    // Two records for each id: 7010 packets must give 3505 different ids.
    EXPECT_EQ(types.size(), packets.size() / 2);
    for (const auto& [id, seen] : types)
        EXPECT_EQ(seen, (std::vector<std::uint8_t>{kSubmit, kComplete})) << "id " << id;
    // Every id from urb() must appear in the file: the one named transfer and the 500 of thread 0.
    for (const auto id : handedOut)
        EXPECT_EQ(types.count(id), 1u) << "id " << id;
}

}  // namespace
}  // namespace brenvo::capture
