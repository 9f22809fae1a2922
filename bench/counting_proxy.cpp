// Counts the network round trips a client makes to a server: a loopback TCP
// proxy that forwards both ways and counts each connection (its handshake is
// one round trip) and each request, that is each time the client starts
// sending again after the server answered or on a fresh connection.
// Usage: brenvo-bench-counting-proxy TARGET_PORT ; prints its own port, then
// after every count the line "connections C requests R", before forwarding
// the data that was counted, and as each connection ends "closed requests R
// first HEX": its own requests and the first (up to) 4 bytes the client sent,
// so that a reader can tell one kind of connection from another.
#include "LoopbackListener.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void noDelay(int fd)
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

struct Link {
    int client = -1;
    int server = -1;
    bool clientsTurn = true;  // the next client data starts a new request
    long requests = 0;
    unsigned char first[4] = {};
    std::size_t firstSize = 0;
};

long connections = 0;
long requests = 0;

void report()
{
    std::printf("connections %ld requests %ld\n", connections, requests);
    std::fflush(stdout);
}

void reportClosed(const Link& link)
{
    std::printf("closed requests %ld first ", link.requests);
    for (std::size_t i = 0; i < link.firstSize; ++i)
        std::printf("%02x", link.first[i]);
    std::printf("\n");
    std::fflush(stdout);
}

// Moves what is waiting on `from` to `to`, calling `counted` first if any came;
// false when either end is done.
template <typename Counted>
bool forward(int from, int to, Counted counted)
{
    static char buffer[65536];
    const auto got = recv(from, buffer, sizeof buffer, 0);
    if (got <= 0)
        return false;
    counted(buffer, static_cast<std::size_t>(got));
    for (ssize_t sent = 0; sent < got;) {
        const auto done = send(to, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
        if (done <= 0)
            return false;
        sent += done;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const long target = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
    if (target < 1 || target > 65535) {
        std::fprintf(stderr, "usage: %s TARGET_PORT\n", argv[0]);
        return 2;
    }
    const int listener = brenvo::bench::listenOnLoopbackAndAnnounce();
    if (listener < 0)
        return 1;

    std::list<Link> links;
    for (;;) {
        std::vector<pollfd> waits{{listener, POLLIN, 0}};
        for (const auto& link : links) {
            waits.push_back({link.client, POLLIN, 0});
            waits.push_back({link.server, POLLIN, 0});
        }
        if (poll(waits.data(), waits.size(), -1) <= 0)
            continue;
        if (waits[0].revents & POLLIN) {
            Link link;
            link.client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            link.server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const auto to = loopback(static_cast<std::uint16_t>(target));
            if (link.client >= 0 && link.server >= 0 &&
                connect(link.server, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
                noDelay(link.client);
                noDelay(link.server);
                ++connections;
                report();
                links.push_back(link);
            } else {
                close(link.client);
                close(link.server);
            }
        }
        std::size_t index = 1;
        for (auto link = links.begin(); link != links.end(); index += 2) {
            bool open = true;
            if (waits[index].revents & (POLLIN | POLLHUP | POLLERR)) {
                open = forward(link->client, link->server, [&](const char* data, std::size_t size) {
                    for (std::size_t i = 0; i < size && link->firstSize < sizeof link->first; ++i)
                        link->first[link->firstSize++] = static_cast<unsigned char>(data[i]);
                    if (link->clientsTurn) {
                        ++requests;
                        ++link->requests;
                        report();
                        link->clientsTurn = false;
                    }
                });
            }
            if (open && (waits[index + 1].revents & (POLLIN | POLLHUP | POLLERR)))
                open = forward(link->server, link->client, [&](const char*, std::size_t) { link->clientsTurn = true; });
            if (!open) {
                reportClosed(*link);
                close(link->client);
                close(link->server);
                link = links.erase(link);
            } else {
                ++link;
            }
        }
    }
}
