// The library's listing of boards, its log sink and trace, and opens that run
// at once on sources that allow it.
#include "UsbLibrary.h"

#include "BoardChoice.h"
#include "BoardProtocol.h"
#include "BoardsSetting.h"
#include "LastError.h"
#include "LibraryLog.h"
#include "sources/virtual/VirtualSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

using namespace brenvo;

namespace {

constexpr const char* kSelector = board::kDeviceSelector;
constexpr const char* kPipe = board::kPipeName;

// Collects what the library writes while alive; standard error again after.
class CapturedLog {
public:
    // The sink keeps a pointer to this object, so the object must stay where it is until the
    // destructor takes the sink out. Lines are copied because a string_view need not outlive the
    // call.
    CapturedLog()
    {
        log::setSink([this](log::Kind kind, std::string_view line) {
            lines.emplace_back(kind, std::string(line));
        });
    }
    // The sink and the tracing switch belong to the whole process. Resetting both here keeps a
    // test that turned tracing on, or that stopped early at an ASSERT, from affecting the next
    // one.
    ~CapturedLog()
    {
        log::setSink({});
        log::setTracing(false);
    }
    // Finds text anywhere in a line of the given kind, so a caller may leave out the parts of a
    // line that vary from run to run.
    bool has(log::Kind kind, const std::string& text) const
    {
        for (const auto& [k, line] : lines)
            if (k == kind && line.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::vector<std::pair<log::Kind, std::string>> lines;
};

TEST(BoardListing, NamesEachBoardsSourcePlaceAndSerial)
{
    // Two single-board sources are numbered on as one list. The second board is instance 1 and
    // place virtual:1, while its serial counts from one and ends in 2.
    std::vector<SettingProblem> problems;
    UsbLibrary library(makeSources(parseBoardsSetting("virtual virtual", problems)));
    const auto boards = library.listBoards(kSelector, true);
    ASSERT_EQ(boards.size(), 2u);
    EXPECT_EQ(boards[1].instance, 1u);
    EXPECT_EQ(boards[1].source, "virtual");
    EXPECT_EQ(boards[1].where, "virtual:1");
    EXPECT_EQ(boards[1].serial, "BRENVO0002");
    EXPECT_EQ(boards[1].vendorId, 0x04d8);
    // Serials are filled in only when the second argument asks for them. Without it the field has
    // no value, which is not the same as an empty string.
    EXPECT_FALSE(library.listBoards(kSelector, false)[1].serial.has_value());
    EXPECT_TRUE(library.listBoards("vid_04d8&pid_0012", true).empty());
    EXPECT_TRUE(library.listBoards("nonsense", true).empty());
}

// A place is matched whole: virtual:1 is not the start of virtual:10.
TEST(BoardListing, APathChoosesThatPlaceOnlyNeverOneItBegins)
{
    std::vector<SettingProblem> problems;
    std::string setting;
    // Twelve boards give the places virtual:0 to virtual:11, so virtual:1 is a true beginning of
    // two others. virtual:12 is the first place that does not exist, and virtual:01 shows that the
    // number is compared as text.
    for (int i = 0; i < 12; ++i)
        setting += "virtual ";
    UsbLibrary library(makeSources(parseBoardsSetting(setting, problems)));
    const struct {
        const char* path;
        std::vector<std::uint32_t> instances;
    } cases[] = {
        {"virtual:1", {1}}, {"virtual:10", {10}}, {"virtual:11", {11}},
        {"virtual:", {}},   {"virtual:12", {}},   {"virtual:01", {}},
    };
    for (const auto& c : cases) {
        std::vector<Failure> failures;
        std::vector<std::uint32_t> chosen;
        for (const auto& board : chooseBoards(library, BoardChoice{{}, {}, c.path}, false, failures))
            chosen.push_back(board.instance);
        EXPECT_EQ(chosen, c.instances) << c.path;
        // A path that matches no board yields an empty choice, not a failure.
        EXPECT_TRUE(failures.empty()) << c.path;
    }
}

TEST(LibraryLog, SourcesWriteThroughTheSink)
{
    CapturedLog captured;
    std::vector<SettingProblem> problems;
    // Port 1 on loopback: nothing listens there.
    UsbLibrary library(makeSources(parseBoardsSetting("usbip://127.0.0.1:1", problems)));
    // Counting is what makes the source connect. A server out of reach counts as no boards, and
    // the reason appears only in the log, as a hint.
    EXPECT_EQ(library.deviceCount(kSelector), 0u);
    EXPECT_TRUE(captured.has(log::Kind::Hint, "usbip://127.0.0.1:1: connecting to the server: the server cannot be reached"));
}

TEST(LibraryLog, TraceShowsCallsAndPacketsOnlyWhileOn)
{
    CapturedLog captured;
    UsbLibrary library(std::make_unique<VirtualSource>());
    // One whole round trip: a three-byte packet out, its one-byte answer in, then a read that
    // finds nothing and runs out its 20 ms. Opening and closing both pipes inside lets the same
    // sequence run once with tracing off and once with it on.
    const auto exchange = [&] {
        const auto out = library.open(0, kSelector, kPipe, kDirectionOut, 0);
        const auto in = library.open(0, kSelector, kPipe, kDirectionIn, 0);
        const std::uint8_t packet[] = {0, 2, 3};
        std::uint8_t reply[1] = {};
        std::uint32_t count = 0;
        library.write(out, packet, sizeof packet, &count, 100);
        library.read(in, reply, sizeof reply, &count, 100);
        library.read(in, reply, sizeof reply, &count, 20);  // nothing left: times out
        library.close(in);
        library.close(out);
    };
    exchange();
    EXPECT_TRUE(captured.lines.empty());
    log::setTracing(true);
    exchange();
    // The handles are h3 and h4 because the silent first run used up 1 and 2: numbers are not
    // given out again after a close. Each open and transfer text stops at the blank after its
    // result, so whatever the line adds after that is not compared.
    for (const char* line : {"open 0 \"vid_04d8&pid_0011\" \"\\MCHP_EP1\" out -> h3 ",
                             "write h3 ep 0x01 [00 02 03] -> 3 bytes ",
                             "read h4 ep 0x81 1 byte within 100 ms -> [05] 1 byte ",
                             "read h4 ep 0x81 1 byte within 20 ms -> error 121 (timeout) ", "close h4 -> closed"})
        EXPECT_TRUE(captured.has(log::Kind::Trace, line)) << line;
}

// Boards whose open blocks until `expected` opens are under way at once.
class MeetingSource final : public BoardSource {
public:
    explicit MeetingSource(int boards, int expected) : boards_(boards), expected_(expected) {}
    std::string name() const override { return "meeting"; }
    Enumeration enumerate(const SetupTime&) override
    {
        std::vector<BoardInfo> boards;
        for (int i = 0; i < boards_; ++i)
            boards.push_back(BoardInfo{std::to_string(i), 0x04d8, 0x0011});
        return Enumeration{boards, std::nullopt};
    }
    bool opensConcurrently() const override { return true; }
    std::unique_ptr<BoardConnection> open(const BoardInfo&, const SetupTime&, Failure&) override
    {
        std::unique_lock lock(mutex_);
        ++opens;
        ++waiting_;
        met_.notify_all();
        // The five-second limit makes a library that opens one board after another fail instead of
        // hang. waiting_ is never lowered, so with four expected such opens would see 1, 2, 3 and
        // 4, and only the last would count as a meeting.
        met_.wait_for(lock, std::chrono::seconds(5), [&] { return waiting_ >= expected_; });
        meetings += waiting_ >= expected_ ? 1 : 0;
        return std::make_unique<Connection>();
    }
    std::atomic<int> opens{0};
    std::atomic<int> meetings{0};

private:
    // A connection that moves no data: each transfer succeeds with a count of 0, since these cases
    // look only at opening and closing.
    struct Connection final : BoardConnection {
        bool hasEndpoint(std::uint8_t) const override { return true; }
        std::uint32_t write(std::uint8_t, const std::uint8_t*, std::uint32_t, std::uint32_t& sent,
                            std::uint32_t) override
        {
            sent = 0;
            return ERROR_SUCCESS;
        }
    protected:
        std::uint32_t maxPacket(std::uint8_t) const override { return 64; }
        std::uint32_t transferIn(std::uint8_t, std::uint8_t*, std::uint32_t, std::uint32_t& actual,
                                 std::uint32_t) override
        {
            actual = 0;
            return ERROR_SUCCESS;
        }
    };
    int boards_;
    int expected_;
    std::mutex mutex_;
    std::condition_variable met_;
    int waiting_ = 0;
};

TEST(ConcurrentOpens, DifferentBoardsConnectAtOnce)
{
    auto owned = std::make_unique<MeetingSource>(4, 4);
    // The reference is taken before ownership passes to the library, and it stays good for as long
    // as the library lives.
    MeetingSource& source = *owned;
    UsbLibrary library(std::move(owned));
    ASSERT_EQ(library.deviceCount(kSelector), 4u);
    std::vector<std::thread> threads;
    std::atomic<int> opened{0};
    // The index is captured by value because the loop goes on changing it while the threads run.
    // All else is shared by reference, and joining below ends that sharing before anything is
    // checked.
    for (std::uint32_t i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            const auto handle = library.open(i, kSelector, kPipe, kDirectionOut, 0);
            opened += handle != INVALID_HANDLE_VALUE ? 1 : 0;
            library.close(handle);
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(opened, 4);
    // Each open saw all four under way: none waited for another to finish.
    EXPECT_EQ(source.meetings, 4);
}

TEST(ConcurrentOpens, PipesOfOneBoardShareOneConnection)
{
    // Nobody else is expected: an open returns at once.
    auto owned = std::make_unique<MeetingSource>(1, 1);
    MeetingSource& source = *owned;
    UsbLibrary library(std::move(owned));
    ASSERT_EQ(library.deviceCount(kSelector), 1u);
    // Each thread writes only its own element and the vector never grows meanwhile, so the handles
    // need no lock. Even threads open the out pipe and odd ones the in pipe.
    std::vector<PipeHandle> handles(8, INVALID_HANDLE_VALUE);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < handles.size(); ++i)
        threads.emplace_back([&, i] {
            handles[i] = library.open(0, kSelector, kPipe, i % 2 ? kDirectionIn : kDirectionOut, 0);
        });
    for (auto& thread : threads)
        thread.join();
    for (const auto handle : handles)
        EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    // All eight opens may race for a board that is not connected yet, but only one may reach the
    // source. The others must end up on the connection it makes.
    EXPECT_EQ(source.opens, 1);
    EXPECT_EQ(library.openConnectionCount(), 1u);
    // The connection may go only with its last pipe, so the count is read again after all eight
    // are closed.
    for (const auto handle : handles)
        library.close(handle);
    EXPECT_EQ(library.openConnectionCount(), 0u);
}

}  // namespace
