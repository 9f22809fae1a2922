#pragma once

// TCP sockets for both sides of USB/IP: always non-blocking, always with
// TCP_NODELAY (each message is small and waits for an answer, so Nagle's
// algorithm would only add delay), and every wait bounded by a deadline.

#include "UsbipCodec.h"

#include <chrono>
#include <cstdint>
#include <string>

#include <sys/socket.h>

namespace brenvo::usbip {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline deadlineAfter(std::chrono::milliseconds wait)
{
    return Clock::now() + wait;
}

// Owns one socket descriptor.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { reset(); }

    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset();

private:
    int fd_ = -1;
};

enum class IoStatus { Ok, TimedOut, Closed };

// Connects to host:port (name or numeric address, IPv4 or IPv6), giving up at
// `deadline`. On failure returns an empty socket and says why in `error`.
Socket connectTcp(const std::string& host, std::uint16_t port, Deadline deadline, std::string& error);

// Sends all of `data` unless the peer goes away or the deadline passes;
// `sent` tells how far it got.
IoStatus sendAll(const Socket& socket, ByteView data, Deadline deadline, std::size_t& sent);

// Where a receive starts: reading at once suits a socket reported readable;
// waiting first saves a read that would only find nothing, as right after
// sending a request.
enum class ReceiveStart { Read, Wait };

// Waits for at least one byte and appends what is there to `buffer`.
IoStatus receiveSome(const Socket& socket, Bytes& buffer, Deadline deadline,
                     ReceiveStart start = ReceiveStart::Read);

// Listens on address:port (port 0: any free port).
Socket listenTcp(const std::string& address, std::uint16_t port, std::string& error);
std::uint16_t localPort(const Socket& socket);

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
