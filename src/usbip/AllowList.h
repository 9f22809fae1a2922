#pragma once

// Which client addresses brenvo-board serves (--allow CIDR): checked right
// after accept, before a byte is read from the client. An empty list allows
// everyone, as without the option.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

namespace brenvo::usbip {

// An address range: "192.0.2.0/24", "2001:db8::/32", or one address.
struct AddressRange {
    int family = 0;                     // AF_INET or AF_INET6
    std::uint8_t bytes[16] = {};        // network order; 4 used for IPv4
    unsigned prefix = 0;                // bits that must match
};

// Parses one range; none if it is not an address with an optional /prefix
// that fits its family, or has bits set past the prefix (a likely typo).
std::optional<AddressRange> parseAddressRange(std::string_view text);

class AllowList {
public:
    void add(const AddressRange& range) { ranges_.push_back(range); }
    bool empty() const { return ranges_.empty(); }
    // Whether `address` is in one of the ranges; an IPv4 client reached
    // through an IPv6 socket (::ffff:a.b.c.d) counts as its IPv4 address.
    bool allows(const sockaddr* address, socklen_t size) const;

private:
    std::vector<AddressRange> ranges_;
};

// One log line for each refusal, but at most `burst` in each `period`: a
// flood of refused connections must not flood the log. The first line after
// a quiet spell tells how many went unlogged.
class RefusalLog {
public:
    explicit RefusalLog(unsigned burst = 10, std::chrono::milliseconds period = std::chrono::seconds(1))
        : burst_(burst), period_(period)
    {
    }
    // The line to log for this refusal, or none while over the limit.
    std::optional<std::string> refused(const std::string& peer, std::chrono::steady_clock::time_point now);

private:
    unsigned burst_;
    std::chrono::milliseconds period_;
    std::chrono::steady_clock::time_point start_{};
    unsigned logged_ = 0;
    unsigned unlogged_ = 0;
};

}  // namespace brenvo::usbip
