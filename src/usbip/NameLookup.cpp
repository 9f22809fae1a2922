/*
 * Turns a host and port into socket addresses in a fixed order: an IPv6 address is converted here,
 * other numeric text goes through the C library, and what is left goes to c-ares as a name. A name
 * lookup runs its own poll loop on the calling thread: c-ares reports the sockets to watch through
 * one callback and delivers the answer through another, and the loop ends on the answer, the
 * deadline or a poll error. The name server setting is shared between calls and guarded by a
 * mutex.
 */
#include "NameLookup.h"

#include "AresLibrary.h"
#include "Ascii.h"

#include <ares.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <vector>

namespace brenvo::usbip {

namespace {

std::mutex serversMutex;
std::string nameServers;

// Returns a copy made under the lock, so a lookup under way keeps its setting while another thread
// changes it.
std::string configuredServers()
{
    std::lock_guard lock(serversMutex);
    return nameServers;
}

// An IPv6 address with or without a zone ("fe80::1%eth0", "::1%lo",
// "fe80::1%2"), converted here: the C library takes a zone only on a
// link-local address and would leave the rest to a resolver, which must never
// see an address.
LookupResult ipv6Literal(const std::string& host, std::uint16_t port)
{
    LookupResult result;
    const auto percent = host.find('%');
    const std::string address = host.substr(0, percent);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) != 1) {
        result.error = "not an IPv6 address: " + host;
        return result;
    }
    if (percent != std::string::npos) {
        const std::string zone = host.substr(percent + 1);
        unsigned index = 0;
        // The caller has checked the text with isIpv6Address, so the zone is not empty; an empty
        // one would count as numeric here and make std::stoul throw. Nine digits, at most
        // 999999999, fit an unsigned. A longer number, or 0, leaves the index at 0 and is reported
        // as an unknown interface.
        const bool numeric = std::all_of(zone.begin(), zone.end(), ascii::isDigit);
        if (numeric && zone.size() <= 9)
            index = static_cast<unsigned>(std::stoul(zone));
        else if (!numeric)
            index = ::if_nametoindex(zone.c_str());
        if (index == 0) {
            result.error = "cannot connect to " + host + ": this machine has no interface " + zone;
            return result;
        }
        v6.sin6_scope_id = index;
    }
    SocketAddress socketAddress;
    std::memcpy(&socketAddress.storage, &v6, sizeof v6);
    socketAddress.size = sizeof v6;
    result.addresses.push_back(socketAddress);
    return result;
}

// Numeric host text to addresses, without a resolver; false if it is a name.
bool numericAddresses(const std::string& host, std::uint16_t port, LookupResult& result)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With one socket type each address comes back once, not once per type.
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST makes a name fail at once instead of going out to a resolver.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const auto service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0)
        return false;
    for (auto* a = found; a != nullptr; a = a->ai_next) {
        SocketAddress address;
        std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
        address.size = a->ai_addrlen;
        result.addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    return true;
}

struct ChannelDeleter {
    void operator()(ares_channeldata* channel) const { ares->ares_destroy(channel); }
    const AresLibrary* ares;
};
using Channel = std::unique_ptr<ares_channeldata, ChannelDeleter>;

// Links the callback to the lookup waiting for it. It lives on resolveName's stack, so no callback
// may run after that function is done with it.
struct Query {
    bool done = false;
    int status = ARES_SUCCESS;
    LookupResult* result = nullptr;
    const AresLibrary* ares = nullptr;
};

void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* info)
{
    auto& query = *static_cast<Query*>(arg);
    query.done = true;
    query.status = status;
    // A failed query may bring no list; a list that does come is freed below whatever the status.
    if (info == nullptr)
        return;
    if (status == ARES_SUCCESS) {
        for (auto* node = info->nodes; node != nullptr; node = node->ai_next) {
            if (node->ai_family != AF_INET && node->ai_family != AF_INET6)
                continue;
            SocketAddress address;
            std::memcpy(&address.storage, node->ai_addr, node->ai_addrlen);
            address.size = node->ai_addrlen;
            query.result->addresses.push_back(address);
        }
    }
    query.ares->ares_freeaddrinfo(info);
}

// The sockets c-ares wants watched, and for what, as it reports them through
// ARES_OPT_SOCK_STATE_CB (ares_getsock is deprecated from c-ares 1.34):
// neither readable nor writable means it closed the socket.
struct WatchedSockets {
    std::vector<pollfd> fds;
};

void onSocketState(void* data, ares_socket_t socket, int readable, int writable)
{
    auto& fds = static_cast<WatchedSockets*>(data)->fds;
    const auto found = std::find_if(fds.begin(), fds.end(), [socket](const pollfd& p) { return p.fd == socket; });
    const auto events = static_cast<short>((readable != 0 ? POLLIN : 0) | (writable != 0 ? POLLOUT : 0));
    if (events == 0) {
        if (found != fds.end())
            fds.erase(found);
    } else if (found != fds.end()) {
        found->events = events;
    } else {
        fds.push_back(pollfd{socket, events, 0});
    }
}

// At most a minute per poll; the loop looks at the deadline again after each.
int msUntil(Deadline deadline)
{
    return pollWait(deadline, std::chrono::milliseconds(60'000));
}

void resolveName(const std::string& host, std::uint16_t port, Deadline deadline, LookupResult& result)
{
    std::string problem;
    const AresLibrary* ares = loadAres(problem);
    if (ares == nullptr) {
        result.error = "cannot look up " + host + ": the resolver cannot start (" + problem + ")";
        return;
    }
    // Each try gets a third of what is left: with its one retry (which c-ares
    // gives twice as long) a single server has used it all at the deadline.
    // Declared before the channel, which reports its sockets closed as it goes.
    WatchedSockets watched;
    ares_options options{};
    // With 9 s left the time-out is about 3000 ms: 3 s for the first try and 6 s for the second.
    // Under 150 ms left, the floor of 50 ms applies, and the loop below still stops at the
    // deadline.
    options.timeout = std::max(50, msUntil(deadline) / 3);
    options.tries = 2;
    options.sock_state_cb = onSocketState;
    options.sock_state_cb_data = &watched;
    ares_channel raw = nullptr;
    if (ares->ares_init_options(&raw, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB)
        != ARES_SUCCESS) {
        result.error = "cannot look up " + host + ": the resolver cannot start";
        return;
    }
    Channel channel(raw, ChannelDeleter{ares});
    // Without a setting, c-ares keeps the servers it found in the system's configuration.
    if (const auto servers = configuredServers(); !servers.empty()
        && ares->ares_set_servers_ports_csv(channel.get(), servers.c_str()) != ARES_SUCCESS) {
        result.error = "cannot look up " + host + ": bad name server setting " + servers;
        return;
    }

    Query query;
    query.result = &result;
    query.ares = ares;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ARES_AI_NUMERICSERV;
    const auto service = std::to_string(port);
    // The callback may run before this call returns, which is why the loop tests `done` before it
    // polls.
    ares->ares_getaddrinfo(channel.get(), host.c_str(), service.c_str(), &hints, onAnswer, &query);

    while (!query.done) {
        // A copy: processing a socket may change what c-ares watches.
        std::vector<pollfd> fds = watched.fds;
        const auto count = static_cast<nfds_t>(fds.size());
        timeval limit{};
        timeval* next = ares->ares_timeout(channel.get(), nullptr, &limit);
        int wait = msUntil(deadline);
        // Rounded up: 1500 microseconds become 2 ms. Rounded down, poll would return just before
        // the time-out is due and the loop would spin.
        if (next != nullptr)
            wait = std::min<long long>(wait, next->tv_sec * 1000LL + (next->tv_usec + 999) / 1000);
        if (wait == 0 && Clock::now() >= deadline)
            break;
        const int ready = ::poll(fds.data(), count, wait);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0) {
            ares->ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);   // its own time-outs
        } else {
            for (nfds_t i = 0; i < count && !query.done; ++i) {
                if (fds[i].revents == 0)
                    continue;
                // Errors and hang-ups are passed on as readable, so that c-ares reads the socket
                // and finds the failure itself.
                const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
                const bool writable = (fds[i].revents & POLLOUT) != 0;
                ares->ares_process_fd(channel.get(), readable ? fds[i].fd : ARES_SOCKET_BAD,
                                writable ? fds[i].fd : ARES_SOCKET_BAD);
            }
        }
        // Tested after the sockets are handled, so an answer that came in with the deadline still
        // counts.
        if (!query.done && Clock::now() >= deadline)
            break;
    }
    // The channel is destroyed here, while `query` still exists, because c-ares calls onAnswer for
    // the unfinished query as it goes. Left to the end of the function, that call would come after
    // `query` is gone, since it is declared later than the channel.
    if (!query.done) {
        // Destroying the channel ends the query; its answer no longer matters.
        channel.reset();
        result.addresses.clear();
        result.timedOut = true;
        result.error = "cannot look up " + host + ": no answer in time";
        return;
    }
    // A successful answer can still hold no usable address, as onAnswer skips other families; that
    // is reported as an error too.
    if (query.status == ARES_SUCCESS && !result.addresses.empty())
        return;
    if (query.status == ARES_ETIMEOUT)
        result.timedOut = true;
    result.error = "cannot look up " + host + ": " +
                   (query.status == ARES_SUCCESS ? "no address" : ares->ares_strerror(query.status));
}

}  // namespace

LookupResult lookUp(const std::string& host, std::uint16_t port, Deadline deadline)
{
    LookupResult result;
    if (host.empty()) {
        result.error = "no host";
        return result;
    }
    if (isIpv6Address(host))
        return ipv6Literal(host, port);
    if (numericAddresses(host, port, result))
        return result;
    resolveName(host, port, deadline, result);
    return result;
}

// Checks the form only: fe80::1%eth0 passes whether or not that interface exists, which
// ipv6Literal finds out, while fe80::1% fails for its empty zone.
bool isIpv6Address(std::string_view text)
{
    const auto percent = text.find('%');
    const std::string address(text.substr(0, percent));
    in6_addr parsed{};
    if (::inet_pton(AF_INET6, address.c_str(), &parsed) != 1)
        return false;
    if (percent == std::string_view::npos)
        return true;
    const auto zone = text.substr(percent + 1);
    // Interface names.
    return !zone.empty() && std::all_of(zone.begin(), zone.end(), [](char c) {
        return ascii::isAlnum(c) || c == '.' || c == '-' || c == '_';
    });
}

std::string hostAndPort(const std::string& host, std::uint16_t port)
{
    // A colon in the host marks an IPv6 address, and brackets keep its colons apart from the
    // port's: ::1 and 80 give [::1]:80.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

void useNameServers(std::string servers)
{
    std::lock_guard lock(serversMutex);
    nameServers = std::move(servers);
}

}  // namespace brenvo::usbip
