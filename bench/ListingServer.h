#pragma once

#include "UsbipCodec.h"
#include "UsbipSocket.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace brenvo::bench {

// A USB/IP server on 127.0.0.1 that lists `devices` on every connection and
// answers every import with `importStatus` (never OK), or never answers one
// if it has none. It serves all its clients from one thread.
class ListingServer {
public:
    ListingServer(std::vector<usbip::Device> devices, std::optional<std::uint32_t> importStatus);
    ~ListingServer();
    ListingServer(const ListingServer&) = delete;
    ListingServer& operator=(const ListingServer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    void serve();

    usbip::Socket listener_;
    std::uint16_t port_ = 0;
    usbip::Bytes listReply_;
    std::optional<usbip::Bytes> importReply_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace brenvo::bench
