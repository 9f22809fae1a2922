#pragma once

// brenvo-board's web side (--http): the page of the boards (/), its live
// stream of changes (/events, Server-Sent Events), the boards as JSON
// (/api/boards) and the counts for Prometheus (/metrics). Read-only: nothing
// it serves changes a board.
//
// It runs on a thread of its own (an Asio loop; requests parsed by Beast),
// so a slow browser never holds up a USB/IP client: the serving threads only
// note news in its BoardStates, which posts a wake-up here, and count in
// their atomics, which this side reads.

#include "BoardsOverview.h"
#include "AllowList.h"
#include "Tls.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace brenvo::server {

struct HttpSettings {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;    // 0: any free port
    usbip::AllowList allow;    // as the USB/IP side's: others are closed unread
    std::shared_ptr<const usbip::TlsContext> tls;   // HTTPS; null: plain HTTP
    std::string listening;     // the USB/IP address, shown on the page
    std::vector<BoardIdentity> identities;
};

class HttpServer {
public:
    // Limits on what a client may send or hold.
    static constexpr std::size_t kMaxRequestHead = 8192;      // request line and headers
    // Beyond this many (or a quarter of the descriptor limit, if less), the
    // oldest connection still to ask goes.
    static constexpr std::size_t kMaxConnections = 256;
    static constexpr std::chrono::seconds kRequestTimeout{10};
    static constexpr std::chrono::seconds kKeepAlive{15};     // a comment down each idle stream

    using Counts = std::function<ServedCounts()>;

    // `states` is fed by the server's observer and must outlive this;
    // `counts` is called on this side's thread.
    HttpServer(HttpSettings settings, BoardStates& states, Counts counts);
    ~HttpServer();   // stops and joins the thread
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    bool listen(std::string& error);
    std::uint16_t port() const;
    // Starts serving on its thread.
    void start();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brenvo::server
