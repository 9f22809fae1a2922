#pragma once

#include "ChildProcess.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace brenvo::bench {

// A server the benchmarks talk to over loopback, listening on a port it chose.
struct Server {
    std::unique_ptr<ChildProcess> process;
    std::uint16_t port = 0;
};

// The plain TCP floor: answers requests of the given sizes, in turn, with
// replies of the given sizes.
Server startReplyServer(const std::vector<std::pair<std::size_t, std::size_t>>& sizes);

// brenvo-board on 127.0.0.1, one board. Throws if brenvo-board was not built.
Server startBoardServer();

}  // namespace brenvo::bench
