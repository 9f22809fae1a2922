#pragma once

// The USB/IP server core of brenvo-board: exports virtual boards to any number
// of clients from one epoll loop per thread (ServeLoop), all listening on one
// port. The boards are shared between the loops, each held by at most one
// client at a time.

#include "AllowList.h"
#include "BoardObserver.h"
#include "ExportedBoard.h"
#include "ServeLoop.h"
#include "Tls.h"
#include "UsbipSocket.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brenvo::usbip {

struct ServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = kDefaultPort;   // 0: any free port
    unsigned boards = 1;
    // The boards to serve instead of `boards` virtual ones (brenvo-board's
    // export mode): called as the server is made, and again before each
    // device list for the boards plugged in since. Called on any serving
    // thread, one call at a time.
    std::function<std::vector<std::unique_ptr<ServedBoard>>()> makeBoards;
    // Serving threads; 0: one per CPU the process may run on, up to
    // kDefaultThreadsCap. Fewer when the descriptor limit is low.
    unsigned threads = 0;
    bool muteReplies = false;
    // A client must have sent its device list or import request by then.
    std::chrono::milliseconds setupTimeout{10000};
    // ... or by this, while more than kCrowded connections have sent nothing
    // whole yet: idle connections then make room for those that talk.
    std::chrono::milliseconds crowdedSetupTimeout{1000};
    // Connections held before their first request; when one more arrives the
    // oldest of them is dropped. 0: as many as the descriptor limit leaves.
    std::size_t preRequestLimit = 0;
    // Told of imports, releases and what the firmware does; not owned, and
    // must outlive the server.
    BoardObserver* observer = nullptr;
    // Clients must speak TLS with this context; null: plain USB/IP.
    std::shared_ptr<const TlsContext> tls;
    // Only clients from these addresses are served; empty: all.
    AllowList allow;
};

class UsbipServer {
public:
    static constexpr std::size_t kCrowded = 32;
    static constexpr unsigned kDefaultThreadsCap = 8;

    using Log = std::function<void(const std::string& line)>;
    // Called each time the server is about to wait for its clients, when what
    // it had to send has gone out: the moment to write out buffered log lines
    // without delaying an answer.
    using BeforeWait = std::function<void()>;

    // Lines one at a time, or each thread's at once (the vector emptied).
    using LogBatch = std::function<void(std::vector<std::string>& lines)>;

    UsbipServer(ServerOptions options, Log log, BeforeWait beforeWait = {});
    UsbipServer(ServerOptions options, LogBatch log, BeforeWait beforeWait);
    ~UsbipServer();
    UsbipServer(const UsbipServer&) = delete;
    UsbipServer& operator=(const UsbipServer&) = delete;

    // Binds and listens; false with a reason on failure.
    bool listen(std::string& error);
    std::uint16_t port() const { return port_; }
    // The serving threads run() uses, known once listening.
    unsigned threads() const { return static_cast<unsigned>(loops_.size()); }
    // Connections accepted that have not sent their first request yet.
    std::size_t waitingConnections() const { return shared_.waiting.load(std::memory_order_relaxed); }
    // What the server has done so far; safe from any thread.
    // The boards counted are those the device list shows now.
    ServerCounts counts() const;

    // Serves until stop() is called, on this thread and threads() - 1 more.
    void run();
    // Makes run() return soon. Safe to call from another thread or a signal handler.
    void stop() noexcept;

    // The boards as the server was made; once it runs, more may come.
    std::size_t boardCount() const { return shared_.boards.size(); }
    // Once the server runs, the serving threads'.
    ServedBoard& served(std::size_t index) { return *shared_.boards.at(index)->board; }
    // A virtual board: its firmware may be watched from any thread; the rest
    // is the serving threads' while the server runs.
    ExportedBoard& board(std::size_t index) { return dynamic_cast<ExportedBoard&>(served(index)); }

private:
    unsigned loopCount() const;

    ServerOptions options_;
    LoopShared shared_;
    std::uint16_t port_ = 0;
    UniqueFd stopRead_;
    UniqueFd stopWrite_;
    std::vector<std::unique_ptr<ServeLoop>> loops_;
};

}  // namespace brenvo::usbip
