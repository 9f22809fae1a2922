#pragma once

// The USB/IP server core of brenvo-board: exports virtual boards to any number
// of clients from one thread. Each client is a state machine fed from an epoll
// loop, so a slow, silent or misbehaving client holds up no one else, and a
// wake-up costs what its ready clients need, not a look at every client.

#include "AllowList.h"
#include "BoardObserver.h"
#include "ExportedBoard.h"
#include "Tls.h"
#include "UsbipSocket.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brenvo::usbip {

struct ServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = kDefaultPort;   // 0: any free port
    unsigned boards = 1;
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

    using Log = std::function<void(const std::string& line)>;
    // Called each time the server is about to wait for its clients, when what
    // it had to send has gone out: the moment to write out buffered log lines
    // without delaying an answer.
    using BeforeWait = std::function<void()>;

    UsbipServer(ServerOptions options, Log log, BeforeWait beforeWait = {});
    ~UsbipServer();
    UsbipServer(const UsbipServer&) = delete;
    UsbipServer& operator=(const UsbipServer&) = delete;

    // Binds and listens; false with a reason on failure.
    bool listen(std::string& error);
    std::uint16_t port() const { return port_; }

    // Serves until stop() is called.
    void run();
    // Makes run() return soon. Safe to call from another thread or a signal handler.
    void stop() noexcept;

    ExportedBoard& board(std::size_t index) { return *boards_.at(index); }

private:
    struct Client;

    void accept();
    // Whether the client at `address` may connect; logs a refusal.
    bool admit(const sockaddr* address, socklen_t size);
    // One step of a client's TLS handshake.
    void handshake(Client& client);
    // Reads and drops what a client whose handshake failed still sends.
    void drain(Client& client);
    // Whether a client is still to send its first whole request.
    static bool waitingForRequest(const Client& client);
    // Takes a client that has sent its first request, or is gone, off waiting_.
    void stopWaiting(Client& client);
    Deadline setupDeadline(const Client& client, bool crowded) const;
    // Drops the client that has waited longest for its first request; false if none.
    bool evictOldestWaiting(const std::string& why);
    // The wait's time-out: until the earliest set-up deadline, or none.
    int pollTimeout() const;
    void dropLateClients();
    // Which readiness epoll reports for the client, as its state asks for.
    void watch(Client& client);
    void watchListener(bool on);
    void serve(Client& client, std::uint32_t events);
    void receive(Client& client);
    void process(Client& client);
    void processOp(Client& client, const OpRequest& request);
    void processUrb(Client& client, const ClientUrb& urb);
    void collectReturns(std::size_t board);
    static void queue(Client& client, const Bytes& bytes);
    void flush(Client& client);
    void disconnect(Client& client, const std::string& why);

    ServerOptions options_;
    Log log_;
    BeforeWait beforeWait_;
    Socket listener_;
    std::uint16_t port_ = 0;
    // Set while the process is out of descriptors: the listener is not polled
    // until a client leaves or a second has passed, so a pending connection
    // cannot spin the loop.
    std::optional<Deadline> acceptResume_;
    RefusalLog refusals_;
    bool listenerWatched_ = false;
    std::size_t preRequestLimit_ = 0;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    UniqueFd epoll_;
    std::vector<std::unique_ptr<ExportedBoard>> boards_;
    // Which client holds each board, if any.
    std::vector<Client*> importers_;
    std::list<Client> clients_;
    // The clients still to send their first request, oldest first: all wait
    // equally long, so the first is the next to be due.
    std::list<Client*> waiting_;
    // Clients disconnected in this round, removed from clients_ at its end.
    std::vector<std::list<Client>::iterator> gone_;
};

}  // namespace brenvo::usbip
