#pragma once

// Host names to socket addresses within a deadline. Names go to c-ares, which
// has time-outs of its own and is configured from the system's resolv.conf;
// the C library's getaddrinfo() would retry on its own schedule, far past any
// deadline of ours. Numeric addresses are converted here and never reach a
// resolver.

#include "Deadline.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

namespace brenvo::usbip {

using brenvo::Clock;
using brenvo::Deadline;
using brenvo::deadlineAfter;

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t size = 0;
    int family() const { return storage.ss_family; }
};

struct LookupResult {
    std::vector<SocketAddress> addresses;   // empty on failure
    std::string error;                      // why, when empty
    bool timedOut = false;                  // the resolver had not answered by the deadline
};

// The TCP addresses of host:port, IPv4 and IPv6, looked up by `deadline`.
LookupResult lookUp(const std::string& host, std::uint16_t port, Deadline deadline);

// An IPv6 address as text, optionally with a zone ("fe80::1%eth0").
bool isIpv6Address(std::string_view text);

// "HOST:PORT", with an IPv6 address in brackets: "[::1]:3240".
std::string hostAndPort(const std::string& host, std::uint16_t port);

// Where later look-ups ask: "ADDRESS[:PORT],..." as c-ares takes it, e.g.
// "127.0.0.1:5353" or "[::1]:5353"; empty: the servers of resolv.conf. Tests
// point look-ups at a DNS server of their own with it.
void useNameServers(std::string servers);

}  // namespace brenvo::usbip
