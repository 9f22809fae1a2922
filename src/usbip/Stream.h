#pragma once

// The byte stream a USB/IP connection runs on: plain TCP, or TLS over it. The
// USB/IP messages are the same either way; only this layer knows which.
// Every call is non-blocking and says what it is waiting for, so a caller can
// poll the descriptor (the client, with a deadline) or hand it to epoll (the
// server).

#include "UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace brenvo::usbip {

// Owns one socket descriptor.
using Socket = UniqueFd;

enum class StreamStatus {
    Done,        // some bytes moved (or the handshake is complete)
    WantRead,    // nothing can move until the socket is readable
    WantWrite,   // ... writable
    Closed,      // the peer went away, or the stream broke (see error())
};

// Why a stream broke, where it matters more than that it did.
enum class StreamFault {
    None,         // a plain end of stream, or a socket error
    Untrusted,    // TLS: this end did not accept the peer's certificate
    Tls,          // TLS: the handshake or a record failed otherwise
};

class Stream {
public:
    virtual ~Stream() = default;
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    virtual int fd() const = 0;
    // Whether the stream is TLS.
    virtual bool secure() const { return false; }
    // Moves up to `size` bytes; `moved` tells how many.
    virtual StreamStatus write(const std::uint8_t* data, std::size_t size, std::size_t& moved) = 0;
    virtual StreamStatus read(std::uint8_t* data, std::size_t size, std::size_t& moved) = 0;
    // One step of the handshake, if the stream has one; Done once complete.
    virtual StreamStatus handshake() { return StreamStatus::Done; }
    // Received bytes already waiting in the stream, to be read without a poll.
    virtual bool buffered() const { return false; }
    // Why the stream broke, for a person; empty for a plain end of stream.
    virtual std::string error() const { return {}; }
    virtual StreamFault fault() const { return StreamFault::None; }
    // Whether the last call could not go on until the socket is writable,
    // whatever it was (TLS may have to write to read): a server watching for
    // readiness must then watch for that too.
    virtual bool wantsWrite() const { return false; }
};

// Plain TCP on a socket it owns, or (view) on one owned elsewhere.
class PlainStream final : public Stream {
public:
    explicit PlainStream(Socket socket) : owned_(std::move(socket)), fd_(owned_.fd()) {}
    static PlainStream view(int fd) { return PlainStream(fd); }

    int fd() const override { return fd_; }
    StreamStatus write(const std::uint8_t* data, std::size_t size, std::size_t& moved) override;
    StreamStatus read(std::uint8_t* data, std::size_t size, std::size_t& moved) override;

private:
    explicit PlainStream(int fd) : fd_(fd) {}

    Socket owned_;
    int fd_;
};

}  // namespace brenvo::usbip
