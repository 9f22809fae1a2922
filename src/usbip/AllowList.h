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
// that fits its family, or has bits set past the prefix (a likely typo). An
// IPv4-mapped range (::ffff:192.0.2.0/120) comes back as its IPv4 form.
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
// flood of refused connections must not flood the log. How many went
// unlogged is told by the next line, or by a line of its own once the period
// is over (and at stop), so a burst that ends is accounted for.
class RefusalLog {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit RefusalLog(unsigned burst = 10, std::chrono::milliseconds period = std::chrono::seconds(1))
        : burst_(burst), period_(period)
    {
    }
    // The line to log for this refusal, or none while over the limit.
    std::optional<std::string> refused(const std::string& peer, TimePoint now);
    // When the unlogged refusals are to be told of; none if there are none.
    std::optional<TimePoint> summaryDue() const;
    // The line that tells of the unlogged refusals, once due (or at once
    // with `stopping`); none if there is nothing to tell yet.
    std::optional<std::string> summary(TimePoint now, bool stopping = false);

private:
    unsigned burst_;
    std::chrono::milliseconds period_;
    TimePoint start_{};
    unsigned logged_ = 0;
    unsigned unlogged_ = 0;
};

}  // namespace brenvo::usbip
