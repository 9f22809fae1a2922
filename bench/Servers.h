#pragma once

#include "ChildProcess.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace brenvo::bench {

using child::ChildProcess;

// A server the benchmarks talk to over loopback, listening on a port it chose.
struct Server {
    std::unique_ptr<ChildProcess> process;
    std::uint16_t port = 0;
};

// The plain TCP floor: answers requests of the given sizes, in turn, with
// replies of the given sizes.
Server startReplyServer(const std::vector<std::pair<std::size_t, std::size_t>>& sizes);

// A proxy to 127.0.0.1:`target` that counts connections and requests.
struct CountingProxy : Server {
    struct Counts {
        long connections = 0;
        long requests = 0;
    };
    // The totals as of now: complete for every request whose reply has come.
    Counts counts();

    // One connection that ended: its requests and the first bytes its client
    // sent (as many as 4), in hex.
    struct Closed {
        long requests = 0;
        std::string first;
    };
    // Waits until at least `count` connections have ended since the last
    // call, or the wait is over; those that have, in the order they ended.
    std::vector<Closed> takeClosed(std::size_t count, std::chrono::milliseconds wait);

    Counts last;
    std::vector<Closed> closed;
};
CountingProxy startCountingProxy(std::uint16_t target);

// brenvo-board on 127.0.0.1, one board. Throws if brenvo-board was not built.
Server startBoardServer();
// The same with this many boards, on the CPUs spread over (see ChildProcess);
// with `window`, showing its window on the offscreen platform; with `more`
// options of brenvo-board's own (TLS files, say).
Server startBoardServer(unsigned boards, bool spread, bool window = false,
                        const std::vector<std::string>& more = {});

}  // namespace brenvo::bench
