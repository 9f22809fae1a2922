/*
 * Drives UsbLibrary through sources whose behaviour each test sets beforehand. Most cases share a
 * Script: the scripted source and its connections read boards and errors from it and count their
 * use in it, so a test can change the hardware between two calls and then see how often the
 * library went to it. The cases cover counting, error codes, shared connections, when the boards
 * are listed anew, and sources named by the environment. A second kind of source, at the end,
 * serves the waiting for changes and works by the clock.
 */
#include "UsbLibrary.h"

#include "BoardProtocol.h"
#include "CommandScope.h"
#include "LastError.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <optional>
#include <thread>

using namespace brenvo;
using namespace std::chrono;

namespace {

constexpr const char* kSelector = board::kDeviceSelector;
constexpr const char* kPipe = board::kPipeName;

// A source whose boards and connection results a case scripts, and which
// records how it is used.
struct Script {
    // By default one board that matches kSelector, so a case that is not about listing can open
    // instance 0 straight away.
    std::vector<BoardInfo> boards{{"a", board::kVendorId, board::kProductId}};
    std::uint32_t openError = ERROR_SUCCESS;   // nonzero: open fails with it
    std::deque<std::uint32_t> ioErrors;        // consumed by each read or write
    std::optional<FailureReason> listingFails;   // the listing fails so
    int enumerations = 0;
    int opens = 0;
    int liveConnections = 0;
    // One flag for every connection of the script. A transfer that fails with
    // ERROR_DEVICE_NOT_CONNECTED clears it, and a successful open sets it.
    bool connectionAlive = true;
};

class ScriptedConnection final : public BoardConnection {
public:
    // Keeps a reference, so the Script must outlive the connection. The constructor and destructor
    // keep liveConnections equal to the connections that exist, which is how the tests see when
    // the library lets one go.
    explicit ScriptedConnection(Script& script) : script_(script) { ++script_.liveConnections; }
    ~ScriptedConnection() override { --script_.liveConnections; }
    bool alive() const override { return script_.connectionAlive; }
    bool hasEndpoint(std::uint8_t endpoint) const override { return endpoint == board::kEndpointOut || endpoint == board::kEndpointIn; }
    std::uint32_t write(std::uint8_t, const std::uint8_t*, std::uint32_t length, std::uint32_t& sent,
                        std::uint32_t) override
    {
        // The count is set even when the transfer is about to fail. That lets a test check that
        // the library holds it back from its caller.
        sent = length;
        return next();
    }

private:
    std::uint32_t maxPacket(std::uint8_t) const override { return board::kMaxPacket; }
    std::uint32_t transferIn(std::uint8_t, std::uint8_t*, std::uint32_t, std::uint32_t& actual,
                             std::uint32_t) override
    {
        actual = 0;
        return next();
    }

    // Takes the next scripted error off the queue, for writes and reads alike in the order they
    // come. An empty queue means success, so a case lists only as many results as it cares about.
    std::uint32_t next()
    {
        if (script_.ioErrors.empty())
            return ERROR_SUCCESS;
        const auto error = script_.ioErrors.front();
        script_.ioErrors.pop_front();
        if (error == ERROR_DEVICE_NOT_CONNECTED)
            script_.connectionAlive = false;
        return error;
    }
    Script& script_;
};

class ScriptedSource final : public BoardSource {
public:
    explicit ScriptedSource(Script& script) : script_(script) {}
    std::string name() const override { return "scripted"; }
    Enumeration enumerate(const SetupTime&) override
    {
        ++script_.enumerations;
        if (script_.listingFails)
            return Enumeration{{}, Failure{ERROR_SEM_TIMEOUT, *script_.listingFails, FailureStep::DeviceList}};
        return Enumeration{script_.boards, std::nullopt};
    }
    std::unique_ptr<BoardConnection> open(const BoardInfo&, const SetupTime&, Failure& failure) override
    {
        ++script_.opens;
        if (script_.openError != ERROR_SUCCESS) {
            failure.error = script_.openError;
            // Only a timeout gets a reason of its own; any other code is reported as an I/O error.
            failure.reason = script_.openError == ERROR_SEM_TIMEOUT ? FailureReason::TimedOut : FailureReason::IoError;
            return nullptr;
        }
        script_.connectionAlive = true;
        return std::make_unique<ScriptedConnection>(script_);
    }

private:
    Script& script_;
};

// The library holds the script by reference through its source, so a test has to declare the
// Script before the library, which is then destroyed first.
std::unique_ptr<UsbLibrary> scriptedLibrary(Script& script)
{
    return std::make_unique<UsbLibrary>(std::make_unique<ScriptedSource>(script));
}

TEST(UsbLibrary, VersionReadsOneZeroZeroZero)
{
    UsbLibrary library(std::vector<std::unique_ptr<BoardSource>>{});
    const auto v = library.version();
    // Together the two checks pin the whole value to 1: the lowest byte is 1 and everything above
    // it is 0. No source is needed to ask for it.
    EXPECT_EQ(v & 0xff, 1u);
    EXPECT_EQ(v >> 8, 0u);
}

TEST(UsbLibrary, CountsOnlyMatchingBoards)
{
    Script script;
    // Boards a and c match the usual selector, b differs by vendor and d by product, so each
    // selector below has its own answer. Letter case does not matter, but a selector without a
    // product, an empty one and a null one all count nothing.
    script.boards = {{"a", board::kVendorId, board::kProductId}, {"b", 0x1234, 0x0011}, {"c", board::kVendorId, board::kProductId}, {"d", 0x04d8, 0x0012}};
    auto library = scriptedLibrary(script);
    struct Case { const char* selector; std::uint32_t count; };
    const Case cases[] = {
        {kSelector, 2}, {"VID_04D8&PID_0011", 2}, {"vid_1234&pid_0011", 1}, {"vid_04d8&pid_0012", 1},
        {"vid_04d8&pid_0013", 0}, {"vid_04d8", 0}, {"", 0}, {nullptr, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(library->deviceCount(c.selector), c.count) << (c.selector ? c.selector : "(null)");
}

TEST(UsbLibrary, ErrorsOfTheSourceReachTheCaller)
{
    for (const auto error : {ERROR_ACCESS_DENIED, ERROR_GEN_FAILURE, ERROR_DEVICE_NOT_CONNECTED}) {
        Script script;
        script.openError = error;
        auto library = scriptedLibrary(script);
        // Clears the code first, so that what is read afterwards was set by this open and not left
        // over from an earlier row.
        SetLastError(0);
        EXPECT_EQ(library->open(0, kSelector, kPipe, kDirectionOut, 0), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), error);
        EXPECT_EQ(library->openHandleCount(), 0u);
    }
    for (const auto error : {ERROR_GEN_FAILURE, ERROR_SEM_TIMEOUT, ERROR_DEVICE_NOT_CONNECTED}) {
        Script script;
        // One error for the write and one for the read. Both pipes are opened before the first
        // failure, so even after a lost device the read goes to the same connection and meets the
        // second error.
        script.ioErrors = {error, error};
        auto library = scriptedLibrary(script);
        const auto out = library->open(0, kSelector, kPipe, kDirectionOut, 0);
        const auto in = library->open(0, kSelector, kPipe, kDirectionIn, 0);
        std::uint8_t byte = 1;
        // 77 is a value that no transfer here produces. The scripted write reports 1 and the read
        // 0, so either would show if it were passed on.
        std::uint32_t count = 77;
        EXPECT_EQ(library->write(out, &byte, 1, &count, 10), 0u);
        EXPECT_EQ(GetLastError(), error);
        EXPECT_EQ(library->read(in, &byte, 1, &count, 10), 0u);
        EXPECT_EQ(GetLastError(), error);
        EXPECT_EQ(count, 77u) << "a failed call must not store a count";
        library->close(out);
        library->close(in);
    }
}

TEST(UsbLibrary, PipesShareOneConnectionReleasedWithTheLast)
{
    Script script;
    auto library = scriptedLibrary(script);
    const auto out = library->open(0, kSelector, kPipe, kDirectionOut, 0);
    const auto in = library->open(0, kSelector, kPipe, kDirectionIn, 0);
    // A null pipe name opens the board without a pipe. Such a handle still shares the connection
    // and counts among its users.
    const auto probe = library->open(0, kSelector, nullptr, kDirectionIn, 0);
    EXPECT_EQ(script.opens, 1);
    EXPECT_EQ(script.liveConnections, 1);
    library->close(out);
    library->close(probe);
    // Two of the three handles are closed and the connection must still be there, because the in
    // pipe needs it.
    EXPECT_EQ(script.liveConnections, 1);
    library->close(in);
    EXPECT_EQ(script.liveConnections, 0);
    EXPECT_EQ(library->openHandleCount(), 0u);
}

TEST(UsbLibrary, ADroppedConnectionIsNotReusedByTheNextCommand)
{
    Script script;
    // A single error: the first write uses it up and marks the connection dead, and the write
    // after reconnecting finds the queue empty and succeeds.
    script.ioErrors = {ERROR_DEVICE_NOT_CONNECTED};
    auto library = scriptedLibrary(script);
    const auto out = library->open(0, kSelector, kPipe, kDirectionOut, 0);
    std::uint8_t byte = 1;
    std::uint32_t count = 0;
    EXPECT_EQ(library->write(out, &byte, 1, &count, 10), 0u);
    // A pipe of the dropped connection is still open, yet a new pipe connects afresh.
    const auto again = library->open(0, kSelector, kPipe, kDirectionOut, 0);
    // A second open at the source shows that the library did not hand out the dead connection,
    // although a handle still keeps it in existence.
    EXPECT_EQ(script.opens, 2);
    EXPECT_NE(library->write(again, &byte, 1, &count, 10), 0u);
    library->close(out);
    library->close(again);
    // The old connection goes with its own pipe and the new one with the other, so closing both
    // leaves none behind.
    EXPECT_EQ(script.liveConnections, 0);
}

TEST(UsbLibrary, EachCountSeesTheBoardsAsTheyAreNow)
{
    // A board plugged in, then two pulled out, between counts that follow
    // each other well within a snapshot's lifetime.
    Script script;
    auto library = scriptedLibrary(script);
    const BoardInfo board{"b", board::kVendorId, board::kProductId};
    EXPECT_EQ(library->deviceCount(kSelector), 1u);
    script.boards.push_back(board);
    EXPECT_EQ(library->deviceCount(kSelector), 2u);
    script.boards.clear();
    EXPECT_EQ(library->deviceCount(kSelector), 0u);
    // Three counts, three listings: a count does not answer from an earlier snapshot, however
    // recent.
    EXPECT_EQ(script.enumerations, 3);
    // An open after a count goes by what that count saw.
    EXPECT_EQ(library->open(0, kSelector, nullptr, kDirectionIn, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
}

TEST(UsbLibrary, ProbingAfterACountUsesItsSnapshot)
{
    Script script;
    script.openError = ERROR_ACCESS_DENIED;  // counted, but does not open
    auto library = scriptedLibrary(script);
    ASSERT_EQ(library->deviceCount(kSelector), 1u);
    // Index 0 is in the snapshot, so it reaches the source and is refused there. Indices 1 to 126
    // are not, and must fail without a new listing or an open at the source, as the two counters
    // below confirm.
    for (std::uint32_t index = 0; index < 127; ++index)
        EXPECT_EQ(library->open(index, kSelector, nullptr, kDirectionIn, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(script.enumerations, 1);
    EXPECT_EQ(script.opens, 1);  // only index 0 exists
}

// A source whose listing ran out of the command's time, or met a certificate
// it cannot trust, would cost each later listing of the command the same: it
// is asked once per command, and its failure reported each time. A refusal
// costs nothing to ask again.
TEST(UsbLibrary, ASourceWhoseListingFailedIsAskedOncePerCommand)
{
    const struct {
        FailureReason reason;
        int asked;   // by the two listings of one command
    } cases[] = {{FailureReason::TimedOut, 1}, {FailureReason::Untrusted, 1}, {FailureReason::Refused, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(reasonName(c.reason));
        Script script;
        script.listingFails = c.reason;
        auto library = scriptedLibrary(script);
        for (int command = 1; command <= 2; ++command) {
            // One scope is one command. It ends with each turn of the loop, so the second command
            // has to ask the source again.
            const CommandScope scope(milliseconds(1000));
            for (int listing = 0; listing < 2; ++listing) {
                // A new list for each listing: finding exactly one problem shows that a failure
                // that was remembered is still reported the second time.
                std::vector<Failure> problems;
                EXPECT_TRUE(library->listBoards(kSelector, false, &problems).empty());
                ASSERT_EQ(problems.size(), 1u);
                EXPECT_EQ(problems.front().reason, c.reason);
                EXPECT_EQ(problems.front().source, "scripted");
            }
            // The total runs on over both commands. A timeout gives 1 and then 2 listings, a
            // refusal 2 and then 4.
            EXPECT_EQ(script.enumerations, command * c.asked) << "after command " << command;
        }
    }
}

TEST(UsbLibrary, EnvironmentNamesTheSourcesAndSkipsMalformedEntries)
{
    ASSERT_EQ(setenv("BRENVO_BOARDS", "virtual bogus://x virtual", 1), 0);
    // Capturing starts before the library is made, because the malformed entry is reported while
    // the setting is read.
    testing::internal::CaptureStderr();
    auto library = UsbLibrary::fromEnvironment();
    const auto errors = testing::internal::GetCapturedStderr();
    // The variable belongs to the whole process, so it is removed as soon as the library has been
    // built from it.
    unsetenv("BRENVO_BOARDS");
    // The bad entry stands between two good ones, and both of those still give a board.
    EXPECT_EQ(library->deviceCount(kSelector), 2u);
    EXPECT_NE(errors.find("'bogus://x'"), std::string::npos) << errors;
}

}  // namespace

namespace {

// A source that tells of a change once its time has come, or one that cannot tell.
class TellingSource final : public BoardSource {
public:
    // The delay becomes a fixed point in time here, so it keeps running between calls, and several
    // short waits reach it as well as one long wait.
    TellingSource(bool tells, std::optional<milliseconds> changeAfter)
        : tells_(tells), changeAt_(changeAfter ? std::optional(steady_clock::now() + *changeAfter) : std::nullopt)
    {
    }
    std::string name() const override { return "telling"; }
    Enumeration enumerate(const SetupTime&) override { return {}; }
    std::unique_ptr<BoardConnection> open(const BoardInfo&, const SetupTime&, Failure&) override { return nullptr; }
    bool reportsChanges() override { return tells_; }
    bool waitForChange(milliseconds wait) override
    {
        EXPECT_TRUE(tells_) << "waited on a source that cannot tell";
        const auto until = steady_clock::now() + wait;
        // With no change due within the wait, the whole wait is slept and the answer is false. A
        // change set 5000 ms ahead is therefore not told by a wait of 150 ms, and it stays
        // pending.
        if (!changeAt_ || *changeAt_ > until) {
            std::this_thread::sleep_until(until);
            return false;
        }
        std::this_thread::sleep_until(*changeAt_);
        changeAt_.reset();   // told once
        return true;
    }

private:
    bool tells_;
    std::optional<steady_clock::time_point> changeAt_;
};

TEST(UsbLibrary, WaitsForTheSourcesThatTellOfChanges)
{
    struct Source {
        bool tells;
        std::optional<milliseconds> changeAfter;
    };
    struct Case {
        const char* name;
        std::vector<Source> sources;
        bool allTell;
        bool changed;
        milliseconds atLeast;
    };
    // The library can report a change while allTell is false: one source that tells is enough for
    // that, but changesReported holds only when every source can tell. With none that tells, the
    // library must still let the time pass and not return at once.
    const Case cases[] = {
        {"none can tell: the wait is slept", {{false, std::nullopt}}, false, false, milliseconds(150)},
        {"one tells of a change", {{true, milliseconds(50)}}, true, true, milliseconds(50)},
        {"one tells of nothing", {{true, std::nullopt}}, true, false, milliseconds(150)},
        {"beside one that cannot tell", {{false, std::nullopt}, {true, milliseconds(50)}}, false, true,
         milliseconds(50)},
        {"the second of two tells", {{true, std::nullopt}, {true, milliseconds(60)}}, true, true, milliseconds(60)},
        {"a change after the wait is not told", {{true, milliseconds(5000)}}, true, false, milliseconds(150)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<BoardSource>> sources;
        for (const auto& source : c.sources)
            sources.push_back(std::make_unique<TellingSource>(source.tells, source.changeAfter));
        UsbLibrary library(std::move(sources));
        // A caller can read this as whether waiting alone is enough: when it is false, some source
        // may change without the wait noticing.
        EXPECT_EQ(library.changesReported(), c.allTell);
        const auto started = steady_clock::now();
        EXPECT_EQ(library.waitForChange(milliseconds(150)), c.changed);
        EXPECT_GE(steady_clock::now() - started, c.atLeast);
    }
}

}  // namespace
