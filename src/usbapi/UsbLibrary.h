#pragma once

#include "BoardProtocol.h"
#include "BoardSource.h"
#include "CommandScope.h"
#include "UsbApi.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

namespace brenvo {

class LibraryCapture;

// One board as a listing shows it, numbered as open() numbers it.
struct BoardListing {
    std::uint32_t instance = 0;
    std::string source;                 // the source's name: "usb", "virtual", "usbip://..."
    std::string where;                  // bus-port path, "usbip://HOST:PORT/BUSID", "virtual:N"
    std::string node;                   // device node, where the system has one
    std::optional<std::string> serial;  // none where the source cannot read it
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};

// A listing's fields as scripts get them (brenvo-cli's JSON, the Python
// module's dict), in their order: field(name, value) for each, the value a
// number, a string, or an optional string (none where the source cannot read it).
template <typename Field>
void forEachListedField(const BoardListing& board, Field&& field)
{
    field("instance", board.instance);
    field("source", board.source);
    field("where", board.where);
    field("serial", board.serial);
    field("vendor_id", board::usbIdText(board.vendorId));
    field("product_id", board::usbIdText(board.productId));
}

// A version() value as text, "1.0.0.0": major number first.
std::string versionText(std::uint32_t version);

// The USB access library: a handle table over a list of board sources.
// Instances are numbered across the sources in order, counting only boards that
// match the selector. Thread-safe; I/O runs outside the table's lock.
class UsbLibrary final : public UsbApi {
public:
    // 1.0.0.0, major number in the least significant byte.
    static constexpr std::uint32_t kVersion = 0x00000001;

    // A device count's snapshot of the boards serves the opens that follow it
    // until it has gone unused this long, so probing 127 indices does not
    // enumerate 127 times, and an open that waited out a time-out does not end
    // the snapshot for the rest of the command.
    static constexpr std::chrono::milliseconds kSnapshotLifetime{1000};

    explicit UsbLibrary(std::vector<std::unique_ptr<BoardSource>> sources);
    explicit UsbLibrary(std::unique_ptr<BoardSource> source);
    ~UsbLibrary() override;

    // Sources named by the BRENVO_BOARDS setting (unset: "usb"), capturing to
    // the file BRENVO_CAPTURE names, if set; one that cannot be written is
    // said on standard error and nothing is captured (the window's rule: it
    // has no command line to refuse).
    static std::unique_ptr<UsbLibrary> fromEnvironment();
    // The same sources, capturing nothing yet: for programs that apply
    // captureSetting() themselves and refuse a file that cannot be written.
    static std::unique_ptr<UsbLibrary> fromBoardsSetting();
    // The file BRENVO_CAPTURE names; none when unset or empty.
    static std::optional<std::string> captureSetting();

    // Writes every transfer from now on to a pcap file at `path` (see
    // LibraryCapture.h); false with the reason when it cannot be written.
    // Called before the library is used.
    bool captureTo(const std::string& path, std::string& error);

    std::uint32_t version() override;
    std::uint32_t deviceCount(const char* selector) override;
    PipeHandle open(std::uint32_t instance, const char* selector, const char* pipeName,
                    std::uint32_t direction, std::uint32_t reserved) override;
    std::uint32_t read(PipeHandle handle, void* buffer, std::uint32_t length, std::uint32_t* count,
                       std::uint32_t timeoutMs) override;
    std::uint32_t write(PipeHandle handle, const void* buffer, std::uint32_t length,
                        std::uint32_t* count, std::uint32_t timeoutMs) override;
    void close(PipeHandle handle) override;
    // Both requests at once where both pipes are on one connection and nothing
    // is captured; the calls in turn otherwise.
    std::uint32_t writeThenRead(PipeHandle out, const void* data, std::uint32_t length, std::uint32_t* sent,
                                std::uint32_t writeTimeoutMs, PipeHandle in, void* buffer, std::uint32_t inLength,
                                std::uint32_t* received, std::uint32_t readTimeoutMs, bool* readFailed) override;

    // The boards that match the selector, numbered as open() numbers them,
    // from a fresh look at every source (which the opens that follow use, as
    // after deviceCount). Serial numbers are read only when asked for, since
    // for USB that opens each device; from sources that can only ask the
    // board over a connection (USB/IP), only when `connecting` too: each such
    // board is then connected for the command (busy retries and lessons as
    // for an open) and let go. The sources that could not be asked, and the
    // boards whose serial could not be, with why, go to `problems` when given.
    std::vector<BoardListing> listBoards(const char* selector, bool withSerials,
                                         std::vector<Failure>* problems = nullptr, bool connecting = false);

    // Whether every source tells when its boards come and go (USB hotplug):
    // then listing again is needed only after waitForChange() says so, and
    // otherwise the sources that cannot tell must be listed on a timer.
    bool changesReported();
    // Waits up to `wait` for a source that tells of its boards to report one
    // come or gone, and says whether one did (since the last call); sleeps the
    // whole wait when no source can tell.
    bool waitForChange(std::chrono::milliseconds wait);

    // What is held open now: handles of any kind, and board connections.
    std::size_t openHandleCount() const;
    std::size_t openConnectionCount() const;

private:
    struct Board {
        std::size_t source = 0;
        BoardInfo info;
    };
    // A look at every source, shared by the opens that use it while a newer
    // one may replace it.
    using Snapshot = std::shared_ptr<const std::vector<Board>>;
    using ConnectionKey = std::pair<std::size_t, std::string>;
    // One board's connection while pipes hold it. Its lock is held while the
    // board is connected and while its last pipe lets the connection go, so
    // its two pipes share one connection, and an open that follows a close
    // always finds what the close left to the source (a kept import).
    struct BoardSlot {
        std::mutex mutex;
        std::weak_ptr<BoardConnection> connection;
    };
    struct Pipe {
        std::shared_ptr<BoardConnection> connection;
        std::shared_ptr<BoardSlot> slot;
        std::size_t source = 0;
        std::uint8_t endpoint = 0;  // 0 for a probe handle
        std::uint8_t captureDevice = 0;  // the board's number in the capture
    };

    // The set-up time and lessons of the command a call belongs to: the
    // current CommandScope's, or, outside any, a command of the call's own
    // that shares the snapshot's lessons.
    struct CallCommand {
        SetupTime time;
        std::shared_ptr<CommandLessons> lessons;
        bool scoped = false;   // false: the snapshot's lessons, and only a source's silence
    };
    CallCommand callCommand();

    // Boards seen by all sources, refreshed when unused for kSnapshotLifetime.
    // Called with sourcesMutex_ held. Sources that could not be asked are
    // reported, and added to `problems` when given.
    Snapshot boards(bool refresh, CallCommand& command, std::vector<Failure>* problems = nullptr);
    // The last snapshot, counted as used, while it is recent enough to serve
    // an open without asking the sources again; null otherwise.
    Snapshot recentBoards();
    // Writes a board's failure to the log, unless the same was said since
    // the board last opened.
    void say(const Board& board, const Failure& failure);
    // The board's slot: the one its pipes and its opens under way share, or a new one.
    std::shared_ptr<BoardSlot> slotFor(const ConnectionKey& key);
    // Asks the board's source for a connection, unless the command already
    // knows how that ends; what it learns, the command keeps.
    std::shared_ptr<BoardConnection> openSource(const Board& board, const CallCommand& command,
                                                Failure& failure);
    // The board's connection, shared or new, and its slot in `slot` when
    // given. The caller holds sourcesMutex_ for a source whose opens may not
    // run concurrently.
    std::shared_ptr<BoardConnection> connect(const Board& board, const CallCommand& command, Failure& failure,
                                             std::shared_ptr<BoardSlot>* slot = nullptr);
    PipeHandle openPipe(std::uint32_t instance, const char* selector, const char* pipeName,
                        std::uint32_t direction);
    // A read (Byte std::uint8_t) or a write (const std::uint8_t) on a pipe:
    // the checks and the record of how it ended are the same both ways.
    template <typename Byte>
    std::uint32_t transfer(PipeHandle handle, Byte* data, std::uint32_t length, std::uint32_t* count,
                           std::uint32_t timeoutMs);
    PipeHandle addPipe(Pipe pipe);
    // A pipe of the table, the right way round; called with tableMutex_ held.
    const Pipe* pipeAt(PipeHandle handle, bool in) const;
    std::shared_ptr<BoardConnection> pipeFor(PipeHandle handle, bool in, std::uint8_t& endpoint,
                                             std::uint8_t* captureDevice = nullptr);
    // The connection of a write pipe and a read pipe, if both are on it.
    std::shared_ptr<BoardConnection> pipesFor(PipeHandle out, PipeHandle in, std::uint8_t& outEndpoint,
                                              std::uint8_t& inEndpoint, std::uint8_t& captureDevice);

    std::vector<std::unique_ptr<BoardSource>> sources_;
    std::unique_ptr<LibraryCapture> capture_;

    // Enumeration talks to every source, and so do the opens and closes of
    // sources whose opens may not run concurrently: they are serialised so
    // such a source is never asked two things at once. Opens of the other
    // sources take only their board's slot, so boards set up side by side.
    std::mutex sourcesMutex_;
    // What opens made outside any CommandScope learnt during this snapshot:
    // the snapshot stands for their command.
    std::shared_ptr<CommandLessons> snapshotLessons_ = std::make_shared<CommandLessons>();
    // Failures said per board (source, key, reason), until it opens again.
    std::mutex saidMutex_;
    std::set<std::tuple<std::size_t, std::string, FailureReason>> said_;

    // The snapshot and the boards' slots: held only to read or replace
    // them, never across I/O. A slot lives as long as a pipe or an open holds it.
    std::mutex stateMutex_;
    Snapshot boards_;
    std::map<ConnectionKey, std::weak_ptr<BoardSlot>> slots_;
    std::size_t slotsPruneAt_ = 64;
    // When the snapshot was last used (a steady clock's count), set without the lock.
    std::atomic<Clock::rep> boardsUsedAt_{0};

    mutable std::mutex tableMutex_;
    std::map<PipeHandle, Pipe> pipes_;
    PipeHandle nextHandle_ = 1;
};

}  // namespace brenvo
