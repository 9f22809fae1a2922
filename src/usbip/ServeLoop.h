#pragma once

// One of brenvo-board's serving threads: an epoll loop over the clients the
// kernel handed to its own listening socket (all loops listen on the same
// port with SO_REUSEPORT, so accepting is spread as well). Each client is a
// state machine, so a slow, silent or misbehaving client holds up no one else,
// and a wake-up costs what its ready clients need, not a look at every client.
// The boards are shared by all loops: a board's claim decides which client,
// on whichever loop, may use it.

#include "AllowList.h"
#include "BoardObserver.h"
#include "ServedBoard.h"
#include "ServerCounters.h"
#include "Stream.h"
#include "Tls.h"
#include "UsbipSocket.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace brenvo::usbip {

// A board and who holds it. Only the holder's loop touches the board between
// claim and release; the lock orders one holder's use before the next one's.
struct SharedBoard {
    std::unique_ptr<ServedBoard> board;
    std::mutex mutex;
    const void* holder = nullptr;   // guarded by mutex
    std::string holderPeer;         // guarded by mutex
    int holderFd = -1;              // guarded by mutex; open while holder is set
    bool releasing = false;         // guarded by mutex: the holder's loop is letting go
};

class ServeLoop;

// A connection still to send its first request, as every loop sees it.
struct WaitingConnection {
    int fd = -1;              // open until its loop takes it off the list
    std::string peer;
    ServeLoop* loop = nullptr;
    void* client = nullptr;   // the loop's own record of it
    bool evicted = false;     // shut down by another loop, not yet closed by its own
};

// What the loops of one server share; set up before any loop runs.
struct LoopShared {
    // Takes a loop's lines at once (emptying the vector), in order.
    using Log = std::function<void(std::vector<std::string>& lines)>;
    using BeforeWait = std::function<void()>;

    std::vector<std::unique_ptr<SharedBoard>> boards;
    // Which board a bus id names.
    std::unordered_map<std::string, std::size_t> byBusId;
    // Boards that come while serving (real ones plugged in), asked for at
    // each device list; with it, boards and byBusId only grow, under
    // boardsMutex, within the capacity reserved for them.
    std::function<std::vector<std::unique_ptr<ServedBoard>>()> findBoards;
    mutable std::mutex boardsMutex;
    Log log;
    BeforeWait beforeWait;
    BoardObserver* observer = nullptr;
    std::chrono::milliseconds setupTimeout{10000};
    std::chrono::milliseconds crowdedSetupTimeout{1000};
    std::size_t crowded = 32;
    // Connections still to send their first request, over all loops, oldest
    // first, and how many of them may be held: one more makes the oldest give
    // way, whichever loop holds it.
    std::mutex waitingMutex;
    std::list<WaitingConnection> waitingAll;   // guarded by waitingMutex
    std::atomic<std::size_t> waiting{0};       // its size, read without the lock
    std::size_t preRequestLimit = 1;
    // Readable once the server is to stop; every loop watches it.
    int stopFd = -1;
    // Clients must speak TLS with this context; null: plain USB/IP.
    std::shared_ptr<const TlsContext> tls;
    // Only clients from these addresses are served, the others refused with
    // one log line each, at most so many a second over all loops.
    AllowList allow;
    std::mutex refusalsMutex;
    RefusalLog refusals;   // guarded by refusalsMutex
    ServerCounters counters;
};

// Adds the boards findBoards has found, up to a device list's worth. Called
// with boardsMutex held, or before serving.
void addBoards(LoopShared& shared);

// Where a board's own log lines go: to the loop serving its holder, which
// hands them on once its answers are out, or straight to the log elsewhere.
void boardLog(const LoopShared& shared, const std::string& line);

class ServeLoop {
public:
    ServeLoop(LoopShared& shared, Socket listener);
    ~ServeLoop();
    ServeLoop(const ServeLoop&) = delete;
    ServeLoop& operator=(const ServeLoop&) = delete;

    // False with a reason if the loop could not be set up.
    bool ready(std::string& error) const;
    // Serves until the stop descriptor becomes readable.
    void run();

private:
    struct Client;

    void log(std::string line) { lines_.push_back(std::move(line)); }
    // Hands this round's lines to the server's log, unpublished.
    void passOnLog();
    void handOverLog();
    void accept();
    // Whether the client at `address` may connect; logs a refusal.
    bool admit(const sockaddr* address, socklen_t size);
    // Logs how many refusals went unlogged, once that is due (or at stop).
    void tellRefusals(bool stopping);
    // One step of a client's TLS handshake.
    void handshake(Client& client);
    // Reads and drops what a client whose handshake failed still sends.
    void drain(Client& client);
    static bool waitingForRequest(const Client& client);
    void stopWaiting(Client& client);
    Deadline setupDeadline(const Client& client, bool crowded) const;
    bool crowded() const;
    // Drops the connection that has waited longest for its first request, on
    // whichever loop: none (there is none), here (closed already), or
    // elsewhere (shut down; its own loop closes it when it notices).
    enum class Eviction { None, Here, Elsewhere };
    Eviction evictOldestWaiting(const std::string& why);
    int pollTimeout() const;
    void dropLateClients();
    void watch(Client& client);
    void watchListener(bool on);
    void serve(Client& client, std::uint32_t events);
    void receive(Client& client);
    void process(Client& client);
    void processOp(Client& client, const OpRequest& request);
    // Answers an import, or leaves it waiting while the board's holder is on
    // its way out (hung up, its loop not yet there); false if it waits.
    bool import(Client& client, bool mayWait);
    void retryImports();
    void processUrb(Client& client, const ClientUrb& urb);
    void collectReturns(Client& client);
    // The imported board's ready descriptor was readable.
    void boardReady(Client& importer);
    // Queues a board's returns, counting the failed ones.
    void queueReturns(Client& client, const std::vector<RetSubmit>& returns);
    static void queue(Client& client, const Bytes& bytes);
    void flush(Client& client);
    void disconnect(Client& client, const std::string& why);

    LoopShared& shared_;
    Socket listener_;
    UniqueFd epoll_;
    // Set while the process is out of descriptors: the listener is not polled
    // until a client leaves or a second has passed, so a pending connection
    // cannot spin the loop.
    std::optional<Deadline> acceptResume_;
    // Set while refusals this loop left unlogged are still to be counted in
    // the log: when the count is due.
    std::optional<Deadline> refusalsDue_;
    bool listenerWatched_ = false;
    std::list<Client> clients_;
    // This loop's clients still to send their first request, oldest first:
    // all wait equally long, so the first is the next to be due.
    std::list<Client*> waiting_;
    // Clients disconnected in this round, removed from clients_ at its end.
    std::vector<std::list<Client>::iterator> gone_;
    // Imports waiting for a departing holder's loop to let go of the board.
    std::list<Client*> importing_;
    // Log lines of this round, handed on once its answers are sent.
    std::vector<std::string> lines_;
};

}  // namespace brenvo::usbip
