/*
 * Connects in the constructor, then exchanges byte counts over that one blocking socket, whose
 * contents are not looked at.
 */
#include "LoopbackClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace brenvo::bench {

LoopbackClient::LoopbackClient(std::uint16_t port) : buffer_(4096)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Taken before close(), which may change errno. The descriptor must be closed here, as the
        // destructor does not run when the constructor throws.
        const std::string reason = std::strerror(errno);
        if (fd_ >= 0)
            close(fd_);
        throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + ": " + reason);
    }
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

LoopbackClient::~LoopbackClient()
{
    close(fd_);
}

bool LoopbackClient::roundTrip(std::size_t request, std::size_t reply)
{
    // Both directions share the 4096-byte buffer: 4096 passes, 4097 is refused before anything is
    // sent.
    if (request > buffer_.size() || reply > buffer_.size())
        return false;
    for (std::size_t sent = 0; sent < request;) {
        // TCP may take fewer bytes than offered, so the loop goes on from `sent`. MSG_NOSIGNAL
        // turns a closed peer into an error return instead of a SIGPIPE.
        const auto done = send(fd_, buffer_.data() + sent, request - sent, MSG_NOSIGNAL);
        if (done <= 0)
            return false;
        sent += static_cast<std::size_t>(done);
    }
    for (std::size_t received = 0; received < reply;) {
        // Zero means the peer closed before the whole reply came, which counts as failure.
        const auto done = recv(fd_, buffer_.data() + received, reply - received, 0);
        if (done <= 0)
            return false;
        received += static_cast<std::size_t>(done);
    }
    return true;
}

}  // namespace brenvo::bench
