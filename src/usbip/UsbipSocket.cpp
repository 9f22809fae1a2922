/*
 * Opens, connects, listens on and moves bytes through TCP sockets, with waits bounded by a
 * deadline. Sockets are non-blocking, so an operation is tried first and poll() runs only when it
 * cannot go on. Connecting takes the look-up kept in ServerAddress, orders its addresses, races
 * attempts over them and stores the winner's index for the next connection. Sending, receiving and
 * handshaking share one pattern over Stream: call it, and on WantRead or WantWrite wait for that
 * direction and call again. Listening tries each resolved address in turn, and `error` keeps the
 * text of the last failure.
 */
#include "UsbipSocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brenvo::usbip {

namespace {

// The longest single poll(); a longer wait takes several.
constexpr std::chrono::milliseconds kLongestPoll{1'000'000};

// Waits for `events` on fd; false when the deadline passed first.
bool waitFor(int fd, short events, Deadline deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, pollWait(deadline, kLongestPoll));
        // This also covers POLLERR and POLLHUP, which poll() reports unasked; the caller's next
        // read or write then meets the failure itself.
        if (ready > 0)
            return true;
        if (ready == 0) {
            // kLongestPoll caps one poll at about 17 minutes; a longer wait takes several.
            if (Clock::now() >= deadline)
                return false;
            continue;
        }
        // An interrupted poll() goes round again, and pollWait() is given the same deadline, so
        // signals do not extend the wait.
        if (errno != EINTR)
            return true;   // let the following call report the error
    }
}

std::string systemError(int code)
{
    // Copied into a string at once, because a later strerror() call may overwrite the text it
    // returned.
    return std::strerror(code);
}

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// The addresses of host:port; a passive lookup of an empty host means "any".
AddressList resolve(const std::string& host, std::uint16_t port, bool passive, std::string& error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV spares a service name look-up, as the port is already a number in text form.
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo* found = nullptr;
    const auto service = std::to_string(port);
    // A null host together with AI_PASSIVE yields the wildcard address; an empty string would be
    // treated as a name instead.
    const int rc = ::getaddrinfo(passive && host.empty() ? nullptr : host.c_str(), service.c_str(),
                                 &hints, &found);
    if (rc != 0) {
        error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
        return AddressList(nullptr, &::freeaddrinfo);
    }
    // Set although the look-up succeeded: it is what the caller reports if it finds nothing to
    // try, and any later failure overwrites it.
    error = "no address";
    return AddressList(found, &::freeaddrinfo);
}

}  // namespace

void prepareStream(int fd)
{
    // The current flags are read first so that adding O_NONBLOCK keeps the others.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    setNoDelay(fd);
}

void setNoDelay(int fd)
{
    // The result is ignored, since a socket without the option still works, only with more delay.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

LookupResult ServerAddress::resolve(Deadline deadline)
{
    // Held through the look-up itself: a second thread blocks here, then finds resolved_ set and
    // takes the same result. The other members that lock wait for it as well.
    std::lock_guard lock(mutex_);
    if (!resolved_) {
        lookup_ = lookUp(host_, port_, deadline);
        resolved_ = true;
        // The index belonged to the old list, so a new look-up starts again from the front.
        preferred_ = 0;
    }
    return lookup_;
}

void ServerAddress::forget()
{
    std::lock_guard lock(mutex_);
    // lookup_ and preferred_ keep their old values until the next resolve() replaces both.
    resolved_ = false;
}

void ServerAddress::connectedTo(std::size_t index)
{
    std::lock_guard lock(mutex_);
    preferred_ = index;
}

std::size_t ServerAddress::preferred() const
{
    std::lock_guard lock(mutex_);
    return preferred_;
}

std::vector<SocketAddress> connectionOrder(const std::vector<SocketAddress>& addresses)
{
    // Splits by family, then deals one from each in turn. With IPv6 addresses A, B, C and the IPv4
    // address X the order is A, X, B, C: once a family runs out, the rest of the other follows.
    std::vector<SocketAddress> v6, v4, order;
    for (const auto& a : addresses)
        (a.family() == AF_INET6 ? v6 : v4).push_back(a);
    for (std::size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
        if (i < v6.size())
            order.push_back(v6[i]);
        if (i < v4.size())
            order.push_back(v4[i]);
    }
    return order;
}

namespace {

// Starts a non-blocking connect; an empty socket (and `error`) if it failed at once.
Socket startConnect(const SocketAddress& address, bool& connected, std::string& error)
{
    connected = false;
    // SOCK_NONBLOCK must be set before connect(), or the call would block and no second attempt
    // could run beside it.
    Socket socket(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!socket) {
        error = systemError(errno);
        return {};
    }
    setNoDelay(socket.fd());
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address.storage), address.size) == 0) {
        connected = true;
        return socket;
    }
    // EINPROGRESS is the normal case: the socket goes back with `connected` false, and the caller
    // polls it for POLLOUT to learn the outcome.
    if (errno != EINPROGRESS) {
        error = systemError(errno);
        return {};
    }
    return socket;
}

}  // namespace

Socket connectTcp(ServerAddress& server, Deadline deadline, std::string& error, ConnectFailure* failure)
{
    const auto fail = [&](ConnectFailure why) {
        if (failure != nullptr)
            *failure = why;
        return Socket();
    };
    // Reset first, so that a success does not leave the reason of an earlier call behind.
    if (failure != nullptr)
        *failure = ConnectFailure::None;
    const auto lookup = server.resolve(deadline);
    if (lookup.addresses.empty()) {
        error = lookup.error;
        return fail(lookup.timedOut ? ConnectFailure::LookUpTimedOut : ConnectFailure::LookUpFailed);
    }
    auto order = connectionOrder(lookup.addresses);
    std::vector<std::size_t> indices(order.size());   // each attempt's place in connectionOrder()
    for (std::size_t i = 0; i < indices.size(); ++i)
        indices[i] = i;
    // Moves the preferred index to the front and keeps the others in order: with 2 preferred among
    // four, 0 1 2 3 becomes 2 0 1 3. An index beyond the list changes nothing.
    if (const auto first = server.preferred(); first < order.size())
        std::rotate(indices.begin(), indices.begin() + static_cast<std::ptrdiff_t>(first),
                    indices.begin() + static_cast<std::ptrdiff_t>(first) + 1);
    std::vector<Socket> attempts;
    std::vector<std::size_t> attempted;   // the index of each attempt in `attempts`
    std::vector<pollfd> fds;
    std::size_t next = 0;
    auto nextStart = Clock::now();
    // Stands if the deadline passes with no attempt having failed; a failed attempt replaces it
    // with its own reason.
    error = "connection timed out";
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline)
            return fail(ConnectFailure::TimedOut);
        // A new attempt when its delay has passed, or at once when none is pending.
        if (next < order.size() && (now >= nextStart || attempts.empty())) {
            const auto index = indices[next++];
            bool connected = false;
            auto socket = startConnect(order[index], connected, error);
            if (connected) {
                server.connectedTo(index);
                return socket;
            }
            // Only a pending attempt pushes nextStart back. One that failed at once leaves it in
            // the past, so the next pass tries the next address without delay.
            if (socket) {
                attempts.push_back(std::move(socket));
                attempted.push_back(index);
                nextStart = now + kConnectionAttemptDelay;
            }
            continue;
        }
        // Reached only when no address is left to start, since an empty list with addresses
        // remaining takes the branch above.
        if (attempts.empty())
            return fail(ConnectFailure::Failed);
        fds.clear();
        for (const auto& attempt : attempts)
            fds.push_back({attempt.fd(), POLLOUT, 0});
        // While addresses remain, poll() must also wake for the next start and not just for the
        // deadline.
        auto until = deadline;
        if (next < order.size())
            until = std::min(until, nextStart);
        const int ready = ::poll(fds.data(), fds.size(), pollWait(until, kLongestPoll));
        if (ready < 0 && errno != EINTR)
            return fail(ConnectFailure::Failed);
        if (ready <= 0)
            continue;
        // Walks backwards because a failed attempt is erased on the way: that shifts only entries
        // already visited, so fds[i], attempts[i] and attempted[i] still describe the same socket.
        for (std::size_t i = fds.size(); i-- > 0;) {
            if (fds[i].revents == 0)
                continue;
            // Writable only means that the connect has finished; SO_ERROR tells whether it
            // succeeded.
            int soError = 0;
            socklen_t size = sizeof soError;
            ::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &soError, &size);
            if (soError == 0 && (fds[i].revents & (POLLERR | POLLHUP)) == 0) {
                server.connectedTo(attempted[i]);
                return std::move(attempts[i]);   // the others close as they go
            }
            // ECONNREFUSED stands in when poll() flagged an error or hang-up but SO_ERROR held no
            // code.
            error = systemError(soError != 0 ? soError : ECONNREFUSED);
            attempts.erase(attempts.begin() + static_cast<std::ptrdiff_t>(i));
            attempted.erase(attempted.begin() + static_cast<std::ptrdiff_t>(i));
            nextStart = Clock::now();   // a failure starts the next attempt at once
        }
    }
}

Socket connectTcp(const std::string& host, std::uint16_t port, Deadline deadline, std::string& error)
{
    // Lives for this call only, so each call pays for its own look-up and remembers no preferred
    // address.
    ServerAddress server(host, port);
    return connectTcp(server, deadline, error);
}

namespace {

// Waits for what the stream asked for; false when the deadline passed first.
bool waitForStream(const Stream& stream, StreamStatus want, Deadline deadline)
{
    // Callers deal with Done and Closed first, so what arrives here is a wish to read or to write.
    return waitFor(stream.fd(), want == StreamStatus::WantWrite ? POLLOUT : POLLIN, deadline);
}

}  // namespace

IoStatus sendAll(Stream& stream, ByteView data, Deadline deadline, std::size_t& sent)
{
    // Kept up to date after each write, so it is right on every return. Empty data returns Ok
    // without touching the stream.
    sent = 0;
    while (sent < data.size()) {
        std::size_t moved = 0;
        const auto status = stream.write(data.data() + sent, data.size() - sent, moved);
        if (status == StreamStatus::Done) {
            // Done with nothing moved counts as closed; going on would repeat the same write
            // without end.
            if (moved == 0)
                return IoStatus::Closed;
            sent += moved;
            continue;
        }
        if (status == StreamStatus::Closed)
            return IoStatus::Closed;
        if (!waitForStream(stream, status, deadline))
            return IoStatus::TimedOut;
    }
    return IoStatus::Ok;
}

IoStatus sendAll(const Socket& socket, ByteView data, Deadline deadline, std::size_t& sent)
{
    auto stream = PlainStream::view(socket.fd());
    return sendAll(stream, data, deadline, sent);
}

IoStatus receiveSome(Stream& stream, Bytes& buffer, Deadline deadline, ReceiveStart start)
{
    // Bounds one call to 64 KiB; further data stays for the next call.
    std::uint8_t chunk[64 * 1024];
    // Bytes the stream already holds do not make the descriptor readable, so polling for them
    // could wait until the deadline with data at hand.
    if (start == ReceiveStart::Wait && !stream.buffered() && !waitFor(stream.fd(), POLLIN, deadline))
        return IoStatus::TimedOut;
    for (;;) {
        std::size_t moved = 0;
        const auto status = stream.read(chunk, sizeof chunk, moved);
        if (status == StreamStatus::Done) {
            buffer.insert(buffer.end(), chunk, chunk + moved);
            return IoStatus::Ok;
        }
        if (status == StreamStatus::Closed)
            return IoStatus::Closed;
        // TLS may read records that carry no data (a ticket, a key update),
        // or need to write before it can read on.
        if (!waitForStream(stream, status, deadline))
            return IoStatus::TimedOut;
    }
}

IoStatus receiveSome(const Socket& socket, Bytes& buffer, Deadline deadline, ReceiveStart start)
{
    auto stream = PlainStream::view(socket.fd());
    return receiveSome(stream, buffer, deadline, start);
}

IoStatus completeHandshake(Stream& stream, Deadline deadline)
{
    // The direction may change from one round to the next, so each wait follows the status just
    // returned.
    for (;;) {
        const auto status = stream.handshake();
        if (status == StreamStatus::Done)
            return IoStatus::Ok;
        if (status == StreamStatus::Closed)
            return IoStatus::Closed;
        if (!waitForStream(stream, status, deadline))
            return IoStatus::TimedOut;
    }
}

namespace {

// A TCP socket bound to `address`, with SO_REUSEADDR and, if `sharePort`,
// SO_REUSEPORT; not yet listening.
Socket boundSocket(const addrinfo& a, bool sharePort, std::string& error)
{
    Socket socket(::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC, a.ai_protocol));
    if (!socket) {
        error = systemError(errno);
        return {};
    }
    const int one = 1;
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The group cannot form without SO_REUSEPORT, so its failure ends the attempt. It has to be
    // set before bind() to count.
    if (sharePort && ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        error = systemError(errno);
        return {};
    }
    if (::bind(socket.fd(), a.ai_addr, a.ai_addrlen) != 0) {
        error = systemError(errno);
        return {};
    }
    return socket;
}

// Room for a whole rack of boards connecting at once (brenvo-cli --all).
bool startListening(const Socket& socket, std::string& error)
{
    if (::listen(socket.fd(), listenBacklog()) != 0) {
        error = systemError(errno);
        return false;
    }
    // Lets accept() return at once when the waiting connection has already gone.
    const int flags = ::fcntl(socket.fd(), F_GETFL, 0);
    ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK);
    return true;
}

}  // namespace

Socket listenTcp(const std::string& address, std::uint16_t port, std::string& error)
{
    auto sockets = listenTcpShared(address, port, 1, error);
    return sockets.empty() ? Socket{} : std::move(sockets.front());
}

std::vector<Socket> listenTcpShared(const std::string& address, std::uint16_t port, unsigned count,
                                    std::string& error)
{
    const auto addresses = resolve(address, port, true, error);
    for (auto* a = addresses.get(); a != nullptr; a = a->ai_next) {
        // A count of 0 also gives one socket.
        if (count <= 1) {
            auto socket = boundSocket(*a, false, error);
            if (socket && startListening(socket, error)) {
                std::vector<Socket> one;
                one.push_back(std::move(socket));
                return one;
            }
            continue;
        }
        // A plain socket claims the port first: bound beside other
        // SO_REUSEPORT listeners of this user (a second brenvo-board on the
        // same port), ours would silently share their connections. It stays
        // bound, not listening, until the group is, and picks the port for 0.
        const auto claim = boundSocket(*a, false, error);
        if (!claim)
            continue;
        sockaddr_storage bound{};
        socklen_t size = sizeof bound;
        // Reads back the address really bound: for port 0 this holds the number the kernel picked,
        // which every socket of the group must then use.
        if (::getsockname(claim.fd(), reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
            error = systemError(errno);
            continue;
        }
        // The group can bind beside the claim because both sides set SO_REUSEADDR and the claim
        // does not listen.
        addrinfo same = *a;
        same.ai_addr = reinterpret_cast<sockaddr*>(&bound);
        same.ai_addrlen = size;
        std::vector<Socket> group;
        while (group.size() < count) {
            auto socket = boundSocket(same, true, error);
            if (!socket || !startListening(socket, error))
                break;
            group.push_back(std::move(socket));
        }
        // A partial group is dropped here, closing its sockets, and the next address is tried.
        if (group.size() == count)
            return group;
    }
    return {};
}

int listenBacklog()
{
    // The kernel caps a larger value at somaxconn itself; reading it keeps the
    // figure we ask for the one we get.
    std::ifstream file("/proc/sys/net/core/somaxconn");
    int value = 0;
    // A missing, unreadable or non-positive value falls back to the compiled-in SOMAXCONN.
    if (file >> value && value > 0)
        return value;
    return SOMAXCONN;
}

std::uint16_t localPort(const Socket& socket)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    // 0 means failure or a family other than IPv4 and IPv6; after listening on port 0 this gives
    // the port chosen.
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return 0;
}

std::string peerName(int fd)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return "unknown peer";
    return addressName(reinterpret_cast<sockaddr*>(&address), size);
}

std::string addressName(const sockaddr* address, socklen_t size)
{
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    // The numeric flags avoid a reverse DNS query, which could block. IPv6 gets no brackets: ::1
    // with port 80 reads "::1:80".
    if (size == 0 || ::getnameinfo(address, size, host, sizeof host, service, sizeof service,
                                   NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "unknown peer";
    return std::string(host) + ":" + service;
}

bool isLoopback(const std::string& address)
{
    if (address == "localhost")
        return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

}  // namespace brenvo::usbip
