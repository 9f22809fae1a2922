#pragma once

// TCP sockets for both sides of USB/IP: always non-blocking, always with
// TCP_NODELAY (each message is small and waits for an answer, so Nagle's
// algorithm would only add delay), and every wait bounded by a deadline.

#include "NameLookup.h"
#include "Stream.h"
#include "UsbipCodec.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace brenvo::usbip {

class TlsContext;

enum class IoStatus { Ok, TimedOut, Closed };

// A server's host and port, with the addresses of the host once looked up:
// the look-up is kept until forget(), so that the connections of one command
// cost one look-up between them. Safe to share between threads: connections
// made at once wait for one look-up.
class ServerAddress {
public:
    ServerAddress(std::string host, std::uint16_t port, std::shared_ptr<const TlsContext> tls = nullptr)
        : host_(std::move(host)), port_(port), tls_(std::move(tls))
    {
    }

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    // How connections to the server are secured; null: plain USB/IP.
    const std::shared_ptr<const TlsContext>& tls() const { return tls_; }

    // The addresses, looked up by `deadline` unless known already. A look-up
    // that failed (or ran out of time) is kept too.
    LookupResult resolve(Deadline deadline);
    void forget();

    // The address that connected last (its place in connectionOrder()), tried
    // first next time: the other connections of a command need not wait for a
    // black hole again.
    void connectedTo(std::size_t index);
    std::size_t preferred() const;

private:
    const std::string host_;
    const std::uint16_t port_;
    const std::shared_ptr<const TlsContext> tls_;
    mutable std::mutex mutex_;
    bool resolved_ = false;
    LookupResult lookup_;
    std::size_t preferred_ = 0;   // 0: as RFC 8305 has it
};

// How connectTcp failed, for callers that treat silence apart from refusal
// and the look-up apart from the connection.
enum class ConnectFailure { None, LookUpTimedOut, LookUpFailed, TimedOut, Failed };

// Connects to one of the server's addresses, looking it up first if need be,
// all by `deadline`. The attempts follow RFC 8305 (Happy Eyeballs): IPv6 and
// IPv4 addresses in turn, a new attempt every 250 ms while earlier ones are
// still pending (or as soon as one fails), and the first to connect wins. On
// failure returns an empty socket and says why in `error`.
Socket connectTcp(ServerAddress& server, Deadline deadline, std::string& error,
                  ConnectFailure* failure = nullptr);
Socket connectTcp(const std::string& host, std::uint16_t port, Deadline deadline, std::string& error);

// The order RFC 8305 tries addresses in: IPv6 first (as RFC 6724's default
// policy ranks it), then the families alternate, each in the resolver's order.
std::vector<SocketAddress> connectionOrder(const std::vector<SocketAddress>& addresses);
inline constexpr std::chrono::milliseconds kConnectionAttemptDelay{250};

// Sends all of `data` unless the peer goes away or the deadline passes;
// `sent` tells how far it got.
IoStatus sendAll(Stream& stream, ByteView data, Deadline deadline, std::size_t& sent);
IoStatus sendAll(const Socket& socket, ByteView data, Deadline deadline, std::size_t& sent);

// Where a receive starts: reading at once suits a socket reported readable;
// waiting first saves a read that would only find nothing, as right after
// sending a request.
enum class ReceiveStart { Read, Wait };

// Waits for at least one byte and appends what is there to `buffer`.
IoStatus receiveSome(Stream& stream, Bytes& buffer, Deadline deadline, ReceiveStart start = ReceiveStart::Read);
IoStatus receiveSome(const Socket& socket, Bytes& buffer, Deadline deadline,
                     ReceiveStart start = ReceiveStart::Read);

// Completes the stream's handshake (none for plain TCP) by `deadline`.
IoStatus completeHandshake(Stream& stream, Deadline deadline);

// Listens on address:port (port 0: any free port), with the system's largest
// backlog (net.core.somaxconn), so that a burst of connections is not dropped
// before the server gets to accept them.
Socket listenTcp(const std::string& address, std::uint16_t port, std::string& error);
// `count` sockets listening on the same address and port (SO_REUSEPORT), among
// which the kernel spreads incoming connections; the port is this process's
// alone: one that another listener holds is refused. Empty on failure.
std::vector<Socket> listenTcpShared(const std::string& address, std::uint16_t port, unsigned count,
                                    std::string& error);
std::uint16_t localPort(const Socket& socket);
int listenBacklog();

// Makes an accepted or connected descriptor fit for this layer: non-blocking,
// with TCP_NODELAY.
void prepareStream(int fd);
void setNoDelay(int fd);

// "host:port" of the other end, for log lines.
std::string peerName(int fd);
// The same for an address already at hand, as accept() gives it.
std::string addressName(const sockaddr* address, socklen_t size);

// Whether `address` is a loopback address (127.0.0.0/8 or ::1) or "localhost".
bool isLoopback(const std::string& address);

}  // namespace brenvo::usbip
