#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brenvo::bench {

// The client end of the plain TCP floor: one connection to 127.0.0.1:PORT,
// Nagle off, blocking request and reply.
class LoopbackClient {
public:
    explicit LoopbackClient(std::uint16_t port);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    // Sends `request` bytes and waits for `reply` bytes back.
    bool roundTrip(std::size_t request, std::size_t reply);

private:
    int fd_ = -1;
    std::vector<char> buffer_;
};

}  // namespace brenvo::bench
