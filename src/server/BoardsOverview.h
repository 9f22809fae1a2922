#pragma once

// What brenvo-board's web side shows, taken at one moment: every board's
// state, and the server's counts. The web side only reads these; the counts
// live in the server (ServerCounters), the log's and the capture's drops in
// those.

#include "BoardStates.h"
#include "ServerCounters.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace brenvo::server {

// What never changes of a board once it is exported.
struct BoardIdentity {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};

struct ServedCounts {
    usbip::ServerCounts server;
    std::uint64_t logLinesDropped = 0;
    std::uint64_t captureRecordsDropped = 0;
    bool operator==(const ServedCounts&) const = default;
};

struct BoardsOverview {
    std::string listening;   // the USB/IP address, "127.0.0.1:3240"
    std::chrono::system_clock::time_point started;
    std::chrono::system_clock::time_point now;
    std::vector<BoardIdentity> identities;   // one per board, in order
    std::vector<BoardState> boards;
    ServedCounts counts;
};

}  // namespace brenvo::server
