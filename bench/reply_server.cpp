// The floor of the network figures: a plain loopback TCP server that answers
// each request of a given size with a reply of a given size, doing nothing else.
// Usage: brenvo-bench-reply-server REQUEST:REPLY... ; prints its port, then
// serves one client at a time, walking the list of sizes round and round and
// going on where it was when a client comes back on a new connection.
#include "LoopbackListener.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

bool transfer(int fd, char* data, std::size_t length, bool sending)
{
    while (length > 0) {
        const auto done = sending ? send(fd, data, length, MSG_NOSIGNAL) : recv(fd, data, length, 0);
        if (done <= 0)
            return false;
        data += done;
        length -= static_cast<std::size_t>(done);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::pair<std::size_t, std::size_t>> sizes;
    for (int i = 1; i < argc; ++i) {
        std::size_t request = 0, reply = 0;
        if (std::sscanf(argv[i], "%zu:%zu", &request, &reply) != 2 || request == 0 ||
            request > 4096 || reply > 4096) {
            std::fprintf(stderr, "bad size pair '%s' (want REQUEST:REPLY, 1..4096)\n", argv[i]);
            return 2;
        }
        sizes.emplace_back(request, reply);
    }
    if (sizes.empty()) {
        std::fprintf(stderr, "usage: %s REQUEST:REPLY...\n", argv[0]);
        return 2;
    }

    const int listener = brenvo::bench::listenOnLoopbackAndAnnounce();
    if (listener < 0)
        return 1;

    static char buffer[4096];
    std::size_t next = 0;
    for (;;) {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        const int on = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        while (transfer(client, buffer, sizes[next].first, false) &&
               transfer(client, buffer, sizes[next].second, true))
            next = (next + 1) % sizes.size();
        close(client);
    }
}
