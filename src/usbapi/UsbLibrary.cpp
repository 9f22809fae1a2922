/*
 * Serves a USB pipe interface over boards that one or more sources enumerate and open. An
 * enumeration yields a shared snapshot; an open picks the instance from it, gets the board's
 * connection through its slot and puts a pipe in the handle table, and transfers look the handle
 * up there. Pipes own the connections while slots refer to them only weakly, so the pipes of a
 * board share one connection that ends with its last user. Where both are needed, sourcesMutex_ is
 * taken before a slot's mutex. Transfers and opens leave their outcome in the calling thread's
 * last-error value and failure record.
 */
#include "UsbLibrary.h"

#include "BoardsSetting.h"
#include "DeviceSelector.h"
#include "LastError.h"
#include "LibraryCapture.h"
#include "LibraryLog.h"
#include "WorkerPool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <type_traits>

namespace brenvo {

namespace {

// The reason a transfer's last-error value stands for.
FailureReason reasonForError(std::uint32_t error)
{
    // Only these five values have a reason of their own; whatever else a transfer returns is
    // reported as a plain I/O error, while the number itself is still kept in the failure record.
    switch (error) {
    case ERROR_SEM_TIMEOUT:
        return FailureReason::TimedOut;
    case ERROR_DEVICE_NOT_CONNECTED:
        return FailureReason::Gone;
    case ERROR_ACCESS_DENIED:
        return FailureReason::NoPermission;
    case ERROR_INVALID_PARAMETER:
        return FailureReason::InvalidRequest;
    case ERROR_INVALID_HANDLE:
        return FailureReason::InvalidHandle;
    default:
        return FailureReason::IoError;
    }
}

// A failed call: its last-error value and its record, for this thread.
void record(Failure failure)
{
    // The number is read before the record is moved away on the next line, so these two cannot
    // simply be swapped.
    SetLastError(failure.error);
    setLastFailure(std::move(failure));
}

// Returns the 0 that means failure for reads and writes, so a caller can record and return in one
// statement. An open must use failOpen instead, since its failure value is not 0.
std::uint32_t fail(Failure failure)
{
    record(std::move(failure));
    return 0;
}

PipeHandle failOpen(Failure failure)
{
    record(std::move(failure));
    return INVALID_HANDLE_VALUE;
}

// Clears both the number and the record, so that a caller who looks after a successful call does
// not find the failure of an earlier one.
void succeed()
{
    SetLastError(ERROR_SUCCESS);
    clearLastFailure();
}

// A transfer that failed with `error` after waiting up to `timeoutMs`.
Failure transferFailure(std::uint32_t error, FailureStep step, std::uint32_t timeoutMs)
{
    // The reason is derived from the number, and the wait is filled in for a time-out alone: a
    // read that gives up after 500 ms carries waited = 500 ms, while one on a lost device carries
    // no wait.
    Failure failure{error, reasonForError(error), step};
    if (error == ERROR_SEM_TIMEOUT)
        failure.waited = std::chrono::milliseconds(timeoutMs);
    return failure;
}

// Whether the rest of a command should fail an open the same way at once
// rather than ask again: the source let the command's time run out (all of
// its boards), or the board is held by someone else (that board).
enum class Lesson { None, Source, Board };
// Sorts by reason alone. Reasons that concern one pipe or one moment, such as a missing endpoint,
// teach nothing, so the next open still asks the source.
Lesson lessonOf(const Failure& failure)
{
    switch (failure.reason) {
    case FailureReason::TimedOut:
    case FailureReason::Untrusted:   // the next connection would meet the same certificate
    case FailureReason::TlsFailed:
        return Lesson::Source;
    case FailureReason::HeldByClient:
    case FailureReason::ClaimedByProgram:
    case FailureReason::NoPermission:
        return Lesson::Board;
    default:
        return Lesson::None;
    }
}

bool matches(const BoardInfo& info, const UsbId& id)
{
    return info.vendorId == id.vendorId && info.productId == id.productId;
}

// Times one library call for its trace line.
class TraceTimer {
public:
    // Whether tracing is on is read once, so switching it during a call cannot produce a line
    // timed from an unset start. Callers test the timer before done, which also spares them
    // building the text when nobody reads it.
    TraceTimer() : on_(log::tracing())
    {
        if (on_)
            start_ = Clock::now();
    }
    explicit operator bool() const { return on_; }

    // "CALL -> RESULT 0.07 ms"
    void done(const std::string& call, const std::string& result) const
    {
        // Measured anew at each call of done, so two lines from one timer both count from the same
        // start.
        const std::chrono::duration<double, std::milli> took = Clock::now() - start_;
        char ms[32];
        std::snprintf(ms, sizeof ms, " %.2f ms", took.count());
        log::trace(call + " -> " + result + ms);
    }

private:
    bool on_;
    Clock::time_point start_{};
};

// A null pointer prints as null without quotes, which keeps it apart from a string that reads
// "null".
std::string quoted(const char* text)
{
    return text == nullptr ? std::string("null") : '"' + std::string(text) + '"';
}

std::string handleName(PipeHandle handle)
{
    if (handle == INVALID_HANDLE_VALUE)
        return "INVALID_HANDLE_VALUE";
    std::string name = "h";
    name += std::to_string(handle);
    return name;
}

std::string errorResult(std::uint32_t error)
{
    return "error " + std::to_string(error) + " (" + lastErrorName(error) + ")";
}

// Masked to one byte, so endpoint 0x81 prints as 0x81 and a single digit is padded, as in 0x02.
std::string hex2(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value & 0xffu);
    return text;
}

std::string bytesMoved(std::uint32_t count)
{
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// The trace lines of a write and of a read; `answer` is null when the read failed.
void traceWrite(const TraceTimer& timer, PipeHandle handle, std::uint8_t endpoint, const void* data,
                std::uint32_t length, bool ok, std::uint32_t sent)
{
    // On failure the reason comes from the thread's last-error value, so the failure must be
    // recorded before this runs and nothing in between may change it.
    timer.done("write " + handleName(handle) + " ep " + hex2(endpoint) + " " +
                   (data != nullptr ? log::hexBytes(data, length) : std::string("null")),
               ok ? bytesMoved(sent) : errorResult(GetLastError()));
}

void traceRead(const TraceTimer& timer, PipeHandle handle, std::uint8_t endpoint, std::uint32_t length,
               std::uint32_t timeoutMs, const void* answer, std::uint32_t received)
{
    timer.done("read " + handleName(handle) + " ep " + hex2(endpoint) + " " + bytesMoved(length) + " within " +
                   std::to_string(timeoutMs) + " ms",
               answer != nullptr ? log::hexBytes(answer, received) + " " + bytesMoved(received)
                                 : errorResult(GetLastError()));
}

}  // namespace

UsbLibrary::UsbLibrary(std::vector<std::unique_ptr<BoardSource>> sources)
    : sources_(std::move(sources))
{
}

UsbLibrary::UsbLibrary(std::unique_ptr<BoardSource> source)
{
    // Pushed in the body because an initializer list would have to copy the element, and a
    // unique_ptr cannot be copied.
    sources_.push_back(std::move(source));
}

UsbLibrary::~UsbLibrary()
{
    // Pipes first: connections must go before the sources that made them.
    std::lock_guard lock(tableMutex_);
    pipes_.clear();
}

std::unique_ptr<UsbLibrary> UsbLibrary::fromEnvironment()
{
    // A capture that cannot be started is only reported; the library is still returned and works
    // without one.
    auto library = fromBoardsSetting();
    if (const auto capture = captureSetting()) {
        if (std::string error; !library->captureTo(*capture, error))
            log::message("BRENVO_CAPTURE: " + error);
    }
    return library;
}

// An empty variable counts as unset, so it does not lead to an attempt to create a file without a
// name.
std::optional<std::string> UsbLibrary::captureSetting()
{
    const char* capture = std::getenv("BRENVO_CAPTURE");
    if (capture == nullptr || *capture == '\0')
        return std::nullopt;
    return std::string(capture);
}

std::unique_ptr<UsbLibrary> UsbLibrary::fromBoardsSetting()
{
    const char* setting = std::getenv("BRENVO_BOARDS");
    std::vector<SettingProblem> problems;
    // An unset variable reaches the parser as empty text, never as null. Entries it cannot use
    // come back as problems and are reported one by one, and the library is built from the others.
    auto entries = parseBoardsSetting(setting ? setting : "", problems);
    for (const auto& problem : problems)
        log::message("brenvo: BRENVO_BOARDS: skipping '" + problem.entry + "': " + problem.reason);
    return std::make_unique<UsbLibrary>(makeSources(entries));
}

// Call this before any pipe is opened and before other threads use the library: capture_ is read
// without a lock, and a pipe opened earlier would carry device number 0 into the recording. On
// failure the reason is in error and capture_ stays as it was.
bool UsbLibrary::captureTo(const std::string& path, std::string& error)
{
    auto recorder = capture::Recorder::create(path, error, [](const std::string& line) { log::message(line); });
    if (!recorder)
        return false;
    capture_ = std::make_unique<LibraryCapture>(std::move(recorder));
    return true;
}

std::string versionText(std::uint32_t version)
{
    return std::to_string(version & 0xff) + "." + std::to_string((version >> 8) & 0xff) + "." +
           std::to_string((version >> 16) & 0xff) + "." + std::to_string(version >> 24);
}

std::uint32_t UsbLibrary::version()
{
    if (log::tracing())
        log::trace("version -> " + versionText(kVersion));
    return kVersion;
}

// Gives a call its deadline and what was already learned about failing sources. Inside a
// CommandScope both are shared by the whole command; outside one, each call gets a fresh default
// budget, and the lessons last until the next enumeration replaces them.
UsbLibrary::CallCommand UsbLibrary::callCommand()
{
    if (const auto command = CommandScope::current())
        return CallCommand{SetupTime{command->deadline(), command->budget()}, command->lessons(), true};
    std::lock_guard lock(tableMutex_);
    return CallCommand{SetupTime{deadlineAfter(kDefaultSetupBudget), kDefaultSetupBudget}, snapshotLessons_, false};
}

UsbLibrary::Snapshot UsbLibrary::recentBoards()
{
    const auto now = Clock::now();
    // Each use moves the time forward, so the snapshot expires after kSnapshotLifetime without
    // use, not that long after it was taken. Opening many pipes in a row therefore keeps one
    // numbering of the boards.
    if (now - Clock::time_point(Clock::duration(boardsUsedAt_.load(std::memory_order_relaxed))) > kSnapshotLifetime)
        return nullptr;
    boardsUsedAt_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    std::lock_guard lock(stateMutex_);
    return boards_;
}

// The caller must hold sourcesMutex_, since sources are asked one thing at a time. With refresh
// false a snapshot still in use is returned as it is, and problems then stays untouched because no
// source was asked.
UsbLibrary::Snapshot UsbLibrary::boards(bool refresh, CallCommand& command, std::vector<Failure>* problems)
{
    if (!refresh) {
        if (auto recent = recentBoards())
            return recent;
    }
    // Lessons from outside a scope must not outlive the snapshot they came with, or a source that
    // was once silent would never be asked again.
    if (!command.scoped) {
        // A new snapshot, and with it a new command for calls outside any scope.
        std::lock_guard lock(tableMutex_);
        snapshotLessons_ = std::make_shared<CommandLessons>();
        command.lessons = snapshotLessons_;
    }
    // Sources that wait on a network are asked at once, each on a thread
    // of its own; the rest in turn meanwhile. Each source is still asked
    // one thing at a time.
    std::vector<Enumeration> found(sources_.size());
    std::vector<std::thread> waiting;
    // Threads are started only when at least two sources wait; a single one is asked on the
    // calling thread, where a thread of its own would save nothing.
    const auto waits = std::count_if(sources_.begin(), sources_.end(),
                                     [](const auto& source) { return source->enumerationWaits(); });
    // Runs on several threads at once. Each call writes only found[i], and the vector has its full
    // size beforehand, so the elements need no lock and do not move.
    const auto ask = [&](std::size_t i) {
        // A source the command already found silent is not asked again.
        if (auto known = command.lessons->known(sources_[i].get(), {}))
            found[i].failure = std::move(*known);
        else
            found[i] = sources_[i]->enumerate(command.time);
    };
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        if (waits > 1 && sources_[i]->enumerationWaits())
            waiting.emplace_back(ask, i);
        else
            ask(i);
    }
    // All threads must be done before found is read below, and before the lambda's references to
    // this function's locals go away.
    for (auto& thread : waiting)
        thread.join();
    // Joined in the order of the sources, not of their answers, so instance numbers do not depend
    // on which source was quicker.
    auto fresh = std::make_shared<std::vector<Board>>();
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        // A source may report a failure and boards too; both are used. The failure is moved into
        // problems last, after the lesson and the hint have read it.
        if (auto& failure = found[i].failure) {
            failure->source = sources_[i]->name();
            if (lessonOf(*failure) == Lesson::Source)
                command.lessons->learn(sources_[i].get(), {}, *failure);
            log::hint(failure->source + ": " + describe(*failure));
            if (problems != nullptr)
                problems->push_back(std::move(*failure));
        }
        for (auto& info : found[i].boards)
            fresh->push_back(Board{i, std::move(info)});
    }
    // Replaces the shared pointer and not the vector behind it, so a call that still holds the old
    // snapshot can go on reading it.
    std::lock_guard lock(stateMutex_);
    boards_ = std::move(fresh);
    boardsUsedAt_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    return boards_;
}

// Looks at the sources afresh each time. A selector that cannot be parsed matches no board, so the
// result is 0, yet the call counts as a success and renews the snapshot.
std::uint32_t UsbLibrary::deviceCount(const char* selector)
{
    const TraceTimer timer;
    const auto id = parseDeviceSelector(selector);
    auto command = callCommand();
    std::uint32_t count = 0;
    {
        // Held through the loop as well: boards_ is what keeps the snapshot alive there, and
        // another enumeration would replace it.
        std::lock_guard lock(sourcesMutex_);
        for (const auto& board : *boards(true, command))
            if (id && matches(board.info, *id))
                ++count;
    }
    succeed();
    if (timer)
        timer.done("deviceCount " + quoted(selector), std::to_string(count));
    return count;
}

std::vector<BoardListing> UsbLibrary::listBoards(const char* selector, bool withSerials,
                                                 std::vector<Failure>* problems, bool connecting)
{
    const TraceTimer timer;
    const auto id = parseDeviceSelector(selector);
    auto command = callCommand();
    std::vector<BoardListing> listing;
    {
        std::lock_guard lock(sourcesMutex_);
        const auto snapshot = boards(true, command, problems);
        // The boards whose serial number is asked of the board itself, over
        // a connection: side by side where their source opens concurrently.
        std::vector<const Board*> listed;
        // Both hold indices into listing, taken just before the entry is pushed and therefore its
        // position. The listed vector grows in step, so listed[i] is the board behind listing[i].
        std::vector<std::size_t> sideBySide, inTurn;
        for (const auto& board : *snapshot) {
            if (!id || !matches(board.info, *id))
                continue;
            BoardSource& source = *sources_[board.source];
            BoardListing entry;
            // Counts matching boards only, the same numbering open uses: if the second and fourth
            // boards of the snapshot match, they are instances 0 and 1.
            entry.instance = static_cast<std::uint32_t>(listing.size());
            entry.source = source.name();
            entry.where = board.info.where.empty() ? board.info.key : board.info.where;
            entry.node = board.info.node;
            if (withSerials && !source.serialNeedsConnection())
                entry.serial = source.serialNumber(board.info);
            else if (withSerials && connecting)
                (source.opensConcurrently() ? sideBySide : inTurn).push_back(listing.size());
            entry.vendorId = board.info.vendorId;
            entry.productId = board.info.productId;
            listing.push_back(std::move(entry));
            listed.push_back(&board);
        }
        // One place for each entry, so that side-by-side reads can store their failures without a
        // lock. They are gathered into problems afterwards, in listing order.
        std::vector<std::optional<Failure>> unread(listing.size());
        // This call holds sourcesMutex_ throughout, and readSerial may run on another thread, so
        // neither it nor connect may take that lock. A board that cannot be connected stays in the
        // list without a serial number.
        const auto readSerial = [&](std::size_t i) {
            // Let go at once: the source keeps what the command's opens reuse.
            Failure failure{ERROR_GEN_FAILURE, FailureReason::IoError, FailureStep::Open};
            if (const auto connection = connect(*listed[i], command, failure))
                listing[i].serial = connection->serialNumber(command.time);
            else
                unread[i] = std::move(failure);
        };
        forEachBoard(sideBySide.size(), [&](std::size_t i) { readSerial(sideBySide[i]); });
        for (const std::size_t i : inTurn)
            readSerial(i);
        if (problems != nullptr)
            for (auto& failure : unread)
                if (failure)
                    problems->push_back(std::move(*failure));
    }
    succeed();
    if (timer)
        timer.done("listBoards " + quoted(selector),
                   std::to_string(listing.size()) + (listing.size() == 1 ? " board" : " boards"));
    return listing;
}

bool UsbLibrary::changesReported()
{
    std::lock_guard lock(sourcesMutex_);
    // True also when there are no sources, as all_of is for an empty range.
    return std::all_of(sources_.begin(), sources_.end(), [](const auto& source) { return source->reportsChanges(); });
}

bool UsbLibrary::waitForChange(std::chrono::milliseconds wait)
{
    std::vector<BoardSource*> telling;
    {
        std::lock_guard lock(sourcesMutex_);
        for (const auto& source : sources_)
            if (source->reportsChanges())
                telling.push_back(source.get());
    }
    // The wait itself runs outside the sources' lock: opens go on meanwhile.
    if (telling.empty()) {
        // With no source to tell of changes the whole wait is slept, so a caller that loops on
        // this does not spin.
        std::this_thread::sleep_for(wait);
        return false;
    }
    if (telling.size() == 1)
        return telling.front()->waitForChange(wait);
    // Several: each in turn, a short slice at a time.
    constexpr std::chrono::milliseconds kSlice{20};
    const auto until = Clock::now() + wait;
    for (;;) {
        bool changed = false;
        for (BoardSource* source : telling) {
            // The call stands left of the || so that each source gets its turn even when an
            // earlier one has reported a change. With two quiet sources and a wait of 50 ms, the
            // first round takes up to 40 ms and the second only what is left.
            changed = source->waitForChange(std::min(timeLeft(until), kSlice)) || changed;
        }
        if (changed || Clock::now() >= until)
            return changed;
    }
}

// Returns the one slot of a board, making it if nobody holds one. Its mutex lets a single thread
// at a time connect or release the board, while other boards go on.
std::shared_ptr<UsbLibrary::BoardSlot> UsbLibrary::slotFor(const ConnectionKey& key)
{
    std::lock_guard lock(stateMutex_);
    auto& entry = slots_[key];
    auto slot = entry.lock();
    if (!slot) {
        slot = std::make_shared<BoardSlot>();
        entry = slot;
    }
    // Forget boards no one holds, now and then rather than on every close.
    if (slots_.size() > 2 * slotsPruneAt_) {
        std::erase_if(slots_, [](const auto& held) { return held.second.expired(); });
        slotsPruneAt_ = std::max<std::size_t>(slots_.size(), 64);
    }
    return slot;
}

// Called with the board's slot locked, and with sourcesMutex_ held too if the source does not open
// concurrently. On null, failure holds the reason.
std::shared_ptr<BoardConnection> UsbLibrary::openSource(const Board& board, const CallCommand& command,
                                                        Failure& failure)
{
    BoardSource& source = *sources_[board.source];
    // A lesson already learned is returned without asking the source and without another hint.
    if (auto known = command.lessons->known(&source, board.info.key)) {
        failure = std::move(*known);
        return nullptr;
    }
    std::shared_ptr<BoardConnection> connection;
    if (Clock::now() >= command.time.deadline) {
        // Nothing is tried once the command's set-up time is used up.
        failure = Failure{ERROR_SEM_TIMEOUT, FailureReason::TimedOut, FailureStep::Open};
        failure.budget = command.time.budget;
    } else {
        connection = source.open(board.info, command.time, failure);
    }
    if (connection) {
        // A success forgets what was said about this board, so that the same failure is told again
        // if it comes back later.
        std::lock_guard lock(saidMutex_);
        std::erase_if(said_, [&](const auto& said) {
            return std::get<0>(said) == board.source && std::get<1>(said) == board.info.key;
        });
        return connection;
    }
    // Filled in before say, which compares the board's address with the source's name to choose
    // its wording. A node the source set itself is kept.
    failure.source = source.name();
    failure.board = board.info.key;
    if (failure.node.empty())
        failure.node = board.info.node;
    say(board, failure);
    switch (lessonOf(failure)) {
    case Lesson::Source:
        // Learned under an empty board key, which stands for the source as a whole; the case below
        // uses the board's own key.
        command.lessons->learn(&source, {}, failure);
        break;
    case Lesson::Board:
        // A board's hold is the command's to know; the next command, a user's
        // new click, may find it free.
        if (command.scoped)
            command.lessons->learn(&source, board.info.key, failure);
        break;
    case Lesson::None:
        break;
    }
    return nullptr;
}

// Tells each reason once per board until the board opens again, so that a caller retrying in a
// loop does not repeat the line. The log is written after the lock is released.
void UsbLibrary::say(const Board& board, const Failure& failure)
{
    {
        std::lock_guard lock(saidMutex_);
        if (!said_.emplace(board.source, board.info.key, failure.reason).second)
            return;
    }
    // "usbip://HOST:PORT/1-1: ...", "usb: board 1-1: ..."
    const std::string& where = board.info.where.empty() ? board.info.key : board.info.where;
    log::hint((where.starts_with(failure.source) ? where : failure.source + ": board " + where) + ": " +
              describe(failure));
}

// Returns the board's live connection or opens one. Pipes opened at the same moment meet at the
// slot's mutex: the first connects and the others find its connection. The failure is written only
// when null is returned.
std::shared_ptr<BoardConnection> UsbLibrary::connect(const Board& board, const CallCommand& command,
                                                     Failure& failure, std::shared_ptr<BoardSlot>* slot)
{
    auto held = slotFor(ConnectionKey{board.source, board.info.key});
    std::lock_guard connecting(held->mutex);
    // Another pipe of the board may have connected it meanwhile.
    auto connection = held->connection.lock();
    // A connection that has died is replaced even while older pipes still hold it. Those pipes
    // keep the dead one, so two pipes of one board can have different connections.
    if (!connection || !connection->alive()) {
        connection = openSource(board, command, failure);
        if (connection)
            held->connection = connection;
        // The snapshot counts as used, after an open that waited out a time-out too.
        boardsUsedAt_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    // Only the pointer moves; the slot and its locked mutex stay where they are, now kept alive by
    // the caller. Otherwise held goes away after the guard, being declared before it.
    if (slot != nullptr)
        *slot = std::move(held);
    return connection;
}

PipeHandle UsbLibrary::open(std::uint32_t instance, const char* selector, const char* pipeName,
                            std::uint32_t direction, std::uint32_t /*reserved*/)
{
    const TraceTimer timer;
    const PipeHandle handle = openPipe(instance, selector, pipeName, direction);
    if (timer)
        timer.done("open " + std::to_string(instance) + " " + quoted(selector) + " " + quoted(pipeName) +
                       (direction == kDirectionIn ? " in" : direction == kDirectionOut ? " out" : " ?"),
                   handle == INVALID_HANDLE_VALUE ? errorResult(GetLastError()) : handleName(handle));
    return handle;
}

PipeHandle UsbLibrary::openPipe(std::uint32_t instance, const char* selector, const char* pipeName,
                                std::uint32_t direction)
{
    // Endpoint 0 marks a probe handle, which connects the board but is refused for transfers; the
    // direction is not checked for it.
    std::uint8_t endpoint = 0;
    if (pipeName != nullptr) {
        const auto number = parsePipeName(pipeName);
        if (!number || (direction != kDirectionOut && direction != kDirectionIn))
            return failOpen(Failure{ERROR_INVALID_PARAMETER, FailureReason::InvalidRequest, FailureStep::Open});
        // The top bit is the direction: pipe 1 becomes 0x81 for reading and 0x01 for writing.
        endpoint = static_cast<std::uint8_t>(*number | (direction == kDirectionIn ? 0x80 : 0x00));
    }
    const auto id = parseDeviceSelector(selector);
    if (!id)
        return failOpen(Failure{ERROR_INVALID_PARAMETER, FailureReason::InvalidRequest, FailureStep::Open});

    auto command = callCommand();
    // A recent snapshot serves without the sources' lock; an old one is
    // looked at again under it.
    std::unique_lock sources(sourcesMutex_, std::defer_lock);
    // Returns a pointer into the snapshot, so it is valid only while that snapshot is held. The
    // index goes up on matching boards alone, because && skips the increment for the others.
    const auto find = [&](const Snapshot& snapshot) -> const Board* {
        std::uint32_t index = 0;
        for (const auto& board : *snapshot) {
            if (matches(board.info, *id) && index++ == instance)
                return &board;
        }
        return nullptr;
    };
    Snapshot snapshot = recentBoards();
    if (!snapshot) {
        sources.lock();
        snapshot = boards(false, command);
    }
    const Board* found = find(snapshot);
    if (found != nullptr && !sources.owns_lock() && !sources_[found->source]->opensConcurrently()) {
        // Such a source opens only boards of its last look, under the lock.
        sources.lock();
        snapshot = boards(false, command);
        // Must be searched again: the old pointer went into the snapshot just let go, and another
        // thread may have enumerated before the lock was obtained.
        found = find(snapshot);
    }
    if (found == nullptr)
        return failOpen(Failure{ERROR_DEVICE_NOT_CONNECTED, FailureReason::Gone, FailureStep::Open});
    // A source that opens concurrently does not need the lock, and a slow connect under it would
    // hold up opens on other sources. For the rest it is kept until connect returns.
    if (sources.owns_lock() && sources_[found->source]->opensConcurrently())
        sources.unlock();
    const ConnectionKey board{found->source, found->info.key};
    Failure failure{ERROR_GEN_FAILURE, FailureReason::IoError, FailureStep::Open};
    std::shared_ptr<BoardSlot> slot;
    auto connection = connect(*found, command, failure, &slot);
    if (sources.owns_lock())
        sources.unlock();
    if (!connection)
        return failOpen(std::move(failure));
    if (endpoint != 0 && !connection->hasEndpoint(endpoint)) {
        Failure failure{ERROR_INVALID_PARAMETER, FailureReason::NoSuchEndpoint, FailureStep::Open,
                        sources_[board.first]->name(), board.second};
        failure.detail = "no bulk or interrupt endpoint " + hex2(endpoint);
        return failOpen(std::move(failure));
    }
    const std::uint8_t captureDevice = capture_ ? capture_->deviceFor(board, *connection, command.time) : 0;
    succeed();
    return addPipe(Pipe{std::move(connection), std::move(slot), board.first, endpoint, captureDevice});
}

// After 0xFFFFFFFE the counter passes over 0xFFFFFFFF and 0 and goes on from 1, or from the next
// number not in the table.
PipeHandle UsbLibrary::addPipe(Pipe pipe)
{
    std::lock_guard lock(tableMutex_);
    // Handles count up and skip the invalid value and any still in use, so a
    // stale handle is unlikely to name a newer pipe.
    while (nextHandle_ == INVALID_HANDLE_VALUE || nextHandle_ == 0 || pipes_.contains(nextHandle_))
        ++nextHandle_;
    const PipeHandle handle = nextHandle_++;
    pipes_.emplace(handle, std::move(pipe));
    return handle;
}

// The caller must hold tableMutex_, and the pointer is good only that long. Unknown handles,
// probes and pipes of the other direction all give null: a write on 0x81 is refused here.
const UsbLibrary::Pipe* UsbLibrary::pipeAt(PipeHandle handle, bool in) const
{
    const auto it = pipes_.find(handle);
    if (it == pipes_.end() || it->second.endpoint == 0 || ((it->second.endpoint & 0x80) != 0) != in)
        return nullptr;
    return &it->second;
}

std::shared_ptr<BoardConnection> UsbLibrary::pipeFor(PipeHandle handle, bool in, std::uint8_t& endpoint,
                                                     std::uint8_t* captureDevice)
{
    std::lock_guard lock(tableMutex_);
    const Pipe* pipe = pipeAt(handle, in);
    if (pipe == nullptr)
        return nullptr;
    endpoint = pipe->endpoint;
    if (captureDevice != nullptr)
        *captureDevice = pipe->captureDevice;
    // A shared pointer is returned so that a transfer keeps its connection when another thread
    // closes the handle meanwhile.
    return pipe->connection;
}

std::shared_ptr<BoardConnection> UsbLibrary::pipesFor(PipeHandle out, PipeHandle in, std::uint8_t& outEndpoint,
                                                      std::uint8_t& inEndpoint, std::uint8_t& captureDevice)
{
    std::lock_guard lock(tableMutex_);
    const Pipe* write = pipeAt(out, false);
    const Pipe* read = pipeAt(in, true);
    // The same connection is required, not just the same board, since the pair is sent over one.
    // It also means that either pipe's capture device number would do.
    if (write == nullptr || read == nullptr || write->connection != read->connection)
        return nullptr;
    outEndpoint = write->endpoint;
    inEndpoint = read->endpoint;
    captureDevice = write->captureDevice;
    return write->connection;
}

// The constness of Byte chooses the direction: a const buffer is written out, any other is read
// into. The handle is checked before the arguments, a null buffer is accepted for length 0, and
// *count is set only on success.
template <typename Byte>
std::uint32_t UsbLibrary::transfer(PipeHandle handle, Byte* data, std::uint32_t length, std::uint32_t* count,
                                   std::uint32_t timeoutMs)
{
    constexpr bool in = !std::is_const_v<Byte>;
    const FailureStep step = in ? FailureStep::Read : FailureStep::Write;
    std::uint8_t endpoint = 0;
    std::uint8_t device = 0;
    const auto connection = pipeFor(handle, in, endpoint, &device);
    if (!connection)
        return fail(transferFailure(ERROR_INVALID_HANDLE, step, timeoutMs));
    if (count == nullptr || (data == nullptr && length > 0))
        return fail(transferFailure(ERROR_INVALID_PARAMETER, step, timeoutMs));
    std::uint32_t moved = 0;
    std::uint32_t error = ERROR_SUCCESS;
    if constexpr (in)
        error = capture_ ? capture_->read(*connection, device, endpoint, data, length, moved, timeoutMs)
                         : connection->read(endpoint, data, length, moved, timeoutMs);
    else
        error = capture_ ? capture_->write(*connection, device, endpoint, data, length, moved, timeoutMs)
                         : connection->write(endpoint, data, length, moved, timeoutMs);
    if (error != ERROR_SUCCESS)
        return fail(transferFailure(error, step, timeoutMs));
    *count = moved;
    succeed();
    return 1;
}

std::uint32_t UsbLibrary::read(PipeHandle handle, void* buffer, std::uint32_t length,
                               std::uint32_t* count, std::uint32_t timeoutMs)
{
    const TraceTimer timer;
    const std::uint32_t ok = transfer(handle, static_cast<std::uint8_t*>(buffer), length, count, timeoutMs);
    if (timer) {
        // The lookup only fetches the endpoint for the trace line. It stays 0, printed as 0x00,
        // when the handle is unknown or has been closed meanwhile.
        std::uint8_t endpoint = 0;
        pipeFor(handle, true, endpoint);
        traceRead(timer, handle, endpoint, length, timeoutMs, ok ? buffer : nullptr, ok ? *count : 0);
    }
    return ok;
}

std::uint32_t UsbLibrary::write(PipeHandle handle, const void* buffer, std::uint32_t length,
                                std::uint32_t* count, std::uint32_t timeoutMs)
{
    const TraceTimer timer;
    const std::uint32_t ok = transfer(handle, static_cast<const std::uint8_t*>(buffer), length, count, timeoutMs);
    if (timer) {
        std::uint8_t endpoint = 0;
        pipeFor(handle, false, endpoint);
        traceWrite(timer, handle, endpoint, buffer, length, ok != 0, ok ? *count : 0);
    }
    return ok;
}

std::uint32_t UsbLibrary::writeThenRead(PipeHandle out, const void* data, std::uint32_t length,
                                        std::uint32_t* sent, std::uint32_t writeTimeoutMs, PipeHandle in,
                                        void* buffer, std::uint32_t inLength, std::uint32_t* received,
                                        std::uint32_t readTimeoutMs, bool* readFailed)
{
    std::uint8_t outEndpoint = 0;
    std::uint8_t inEndpoint = 0;
    std::uint8_t device = 0;
    // Null also when the two pipes have different connections. The base class then makes the two
    // calls in turn, each recording its own failure and writing its own trace line, which is why
    // the timer starts only after this check.
    const auto connection = pipesFor(out, in, outEndpoint, inEndpoint, device);
    // Bad arguments are the calls' own to report.
    if (!connection || sent == nullptr ||
        received == nullptr || (data == nullptr && length > 0) || (buffer == nullptr && inLength > 0))
        return UsbApi::writeThenRead(out, data, length, sent, writeTimeoutMs, in, buffer, inLength, received,
                                     readTimeoutMs, readFailed);
    const TraceTimer timer;
    std::uint32_t moved = 0;
    std::uint32_t answered = 0;
    const auto outData = static_cast<const std::uint8_t*>(data);
    const auto inData = static_cast<std::uint8_t*>(buffer);
    const auto error =
        capture_ ? capture_->writeThenRead(*connection, device, outEndpoint, outData, length, moved, writeTimeoutMs,
                                           inEndpoint, inData, inLength, answered, readTimeoutMs, *readFailed)
                 : connection->writeThenRead(outEndpoint, outData, length, moved, writeTimeoutMs, inEndpoint, inData,
                                             inLength, answered, readTimeoutMs, *readFailed);
    // A write that went, though its read failed, says what it moved.
    if (error == ERROR_SUCCESS || *readFailed)
        *sent = moved;
    // Recorded before the trace lines, which take the error from the thread's last-error value.
    // The step and the wait are those of the half that failed.
    if (error != ERROR_SUCCESS)
        fail(transferFailure(error, *readFailed ? FailureStep::Read : FailureStep::Write,
                             *readFailed ? readTimeoutMs : writeTimeoutMs));
    // Each call its own line, as when they go in turn.
    if (timer) {
        traceWrite(timer, out, outEndpoint, data, length, error == ERROR_SUCCESS || *readFailed, moved);
        // A read line appears only if the write went, since otherwise no read took place in the
        // calls-in-turn sense.
        if (error == ERROR_SUCCESS || *readFailed)
            traceRead(timer, in, inEndpoint, inLength, readTimeoutMs, error == ERROR_SUCCESS ? buffer : nullptr,
                      answered);
    }
    if (error != ERROR_SUCCESS)
        return 0;
    *received = answered;
    succeed();
    return 1;
}

void UsbLibrary::close(PipeHandle handle)
{
    const TraceTimer timer;
    // Both are declared outside the blocks below: the slot must outlive the guard on its mutex,
    // and the connection must leave the table without being destroyed under the table's lock.
    std::shared_ptr<BoardConnection> last;
    std::shared_ptr<BoardSlot> slot;
    std::size_t source = 0;
    {
        std::lock_guard lock(tableMutex_);
        const auto it = pipes_.find(handle);
        if (it == pipes_.end()) {
            if (timer)
                timer.done("close " + handleName(handle), "not open");
            return;
        }
        last = std::move(it->second.connection);
        slot = std::move(it->second.slot);
        source = it->second.source;
        pipes_.erase(it);
    }
    // If this was the board's last pipe, the connection is released here:
    // outside the table's lock, since closing may talk to the device; under
    // the board's slot, so an open of it waits to find what the release left
    // the source; and under the sources' lock for a source that is asked one
    // thing at a time.
    {
        // The same order as in openPipe, sources before slot; the reverse could deadlock with an
        // open of the same board. The reset ends the connection only if no other pipe and no
        // running transfer still holds it.
        std::unique_lock sources(sourcesMutex_, std::defer_lock);
        if (!sources_[source]->opensConcurrently())
            sources.lock();
        std::lock_guard releasing(slot->mutex);
        last.reset();
    }
    if (timer)
        timer.done("close " + handleName(handle), "closed");
}

std::size_t UsbLibrary::openHandleCount() const
{
    std::lock_guard lock(tableMutex_);
    return pipes_.size();
}

std::size_t UsbLibrary::openConnectionCount() const
{
    std::lock_guard lock(tableMutex_);
    std::size_t count = 0;
    std::vector<const BoardConnection*> seen;
    for (const auto& [handle, pipe] : pipes_) {
        // Pipes that share a connection count once, found by comparing addresses. A dead
        // connection still held by old pipes counts beside the one that replaced it.
        if (std::find(seen.begin(), seen.end(), pipe.connection.get()) == seen.end()) {
            seen.push_back(pipe.connection.get());
            ++count;
        }
    }
    return count;
}

}  // namespace brenvo
