#pragma once

// An address:port whose SYNs go unanswered, as behind a filtered route,
// without root: a listener that never accepts, its queue filled.

#include "UsbipSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace brenvo::usbip::test {

// IPv6 only. The kernel drops SYNs to a listener whose accept queue is full.
class BlackHole {
public:
    BlackHole(const char* address, std::uint16_t port)
    {
        sockaddr_in6 where{};
        where.sin6_family = AF_INET6;
        where.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &where.sin6_addr);
        listener_ = Socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int one = 1;
        ::setsockopt(listener_.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (::bind(listener_.fd(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0
            || ::listen(listener_.fd(), 0) != 0) {
            listener_.reset();
            return;
        }
        // Fill the queue: connections complete until it is full, then hang.
        for (int i = 0; i < 8; ++i) {
            Socket filler(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            ::connect(filler.fd(), reinterpret_cast<sockaddr*>(&where), sizeof where);
            pollfd p{filler.fd(), POLLOUT, 0};
            const bool connected = ::poll(&p, 1, 200) == 1;
            fillers_.push_back(std::move(filler));
            if (!connected)
                break;
        }
        std::string error;
        holds_ = !connectTcp(address, port, deadlineAfter(std::chrono::milliseconds(300)), error);
    }

    // The kernel refuses to black-hole here (no IPv6 loopback, ...).
    bool holds() const { return listener_ && holds_; }

private:
    Socket listener_;
    std::vector<Socket> fillers_;
    bool holds_ = false;
};

}  // namespace brenvo::usbip::test
