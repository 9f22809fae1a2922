#pragma once

// The USB/IP server core of brenvo-board: exports virtual boards to any number
// of clients from one thread. Each client is a state machine fed from a poll
// loop, so a slow, silent or misbehaving client holds up no one else.

#include "BoardObserver.h"
#include "ExportedBoard.h"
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
    // Told of imports, releases and what the firmware does; not owned, and
    // must outlive the server.
    BoardObserver* observer = nullptr;
};

class UsbipServer {
public:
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
    // poll()'s time-out: until the earliest set-up deadline, or none.
    int pollTimeout() const;
    void dropLateClients();
    void receive(Client& client);
    void process(Client& client);
    void processOp(Client& client, const OpRequest& request);
    void processUrb(Client& client, const ClientUrb& urb);
    void collectReturns();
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
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::vector<std::unique_ptr<ExportedBoard>> boards_;
    // Which client holds each board, if any.
    std::vector<Client*> importers_;
    std::list<Client> clients_;
};

}  // namespace brenvo::usbip
