/*
 * Decides whether a client's address lies in a configured range, and limits how often refusals are
 * written to the log. Parsing and checking both turn IPv4-mapped IPv6 addresses into plain IPv4,
 * so ranges and clients meet in one family before their bits are compared. The refusal log keeps
 * the start of a time window, the lines logged in it and the refusals not yet told of; the next
 * line or a summary tells of those and sets their count back to zero.
 */
#include "AllowList.h"

#include "CommandLine.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace brenvo::usbip {

std::optional<AddressRange> parseAddressRange(std::string_view text)
{
    const auto slash = text.find('/');
    const std::string address(text.substr(0, slash));
    AddressRange range;
    if (::inet_pton(AF_INET, address.c_str(), range.bytes) == 1)
        range.family = AF_INET;
    else if (::inet_pton(AF_INET6, address.c_str(), range.bytes) == 1)
        range.family = AF_INET6;
    else
        return std::nullopt;
    const unsigned bits = range.family == AF_INET ? 32 : 128;
    range.prefix = bits;
    if (slash != std::string_view::npos) {
        const auto prefix = parseNumber(text.substr(slash + 1), bits);
        if (!prefix)
            return std::nullopt;
        range.prefix = static_cast<unsigned>(*prefix);
    }
    for (unsigned bit = range.prefix; bit < bits; ++bit)
        if (range.bytes[bit / 8] & (0x80u >> (bit % 8)))
            return std::nullopt;
    // Clients reached through an IPv6 socket as ::ffff:a.b.c.d count as their
    // IPv4 address, so a range within that block is kept as the IPv4 range it
    // stands for; left IPv6, it would match no client at all.
    constexpr unsigned kMappedPrefix = 96;
    if (range.family == AF_INET6 && range.prefix >= kMappedPrefix &&
        IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(range.bytes))) {
        AddressRange v4;
        v4.family = AF_INET;
        std::memcpy(v4.bytes, range.bytes + 12, 4);
        v4.prefix = range.prefix - kMappedPrefix;
        return v4;
    }
    return range;
}

namespace {

bool inRange(const AddressRange& range, int family, const std::uint8_t* bytes)
{
    if (range.family != family)
        return false;
    const unsigned whole = range.prefix / 8, rest = range.prefix % 8;
    if (std::memcmp(range.bytes, bytes, whole) != 0)
        return false;
    // Stopping here on a whole-byte prefix also keeps the comparison below from reading past the
    // address: with /32, `whole` is 4, one beyond an IPv4 client's bytes.
    if (rest == 0)
        return true;
    // With `rest` 4, 0xff00 >> 4 is 0xff0, which the cast cuts to 0xf0, the top four bits.
    const auto mask = static_cast<std::uint8_t>(0xff00u >> rest);
    return (range.bytes[whole] & mask) == (bytes[whole] & mask);
}

}  // namespace

bool AllowList::allows(const sockaddr* address, socklen_t size) const
{
    if (ranges_.empty())
        return true;
    int family = 0;
    const std::uint8_t* bytes = nullptr;
    // The size is checked before the address is read, so one too short for its family is refused.
    if (address->sa_family == AF_INET && size >= sizeof(sockaddr_in)) {
        family = AF_INET;
        bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
    } else if (address->sa_family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
        const auto* v6 = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        family = IN6_IS_ADDR_V4MAPPED(v6) ? AF_INET : AF_INET6;
        bytes = reinterpret_cast<const std::uint8_t*>(v6) + (family == AF_INET ? 12 : 0);
    } else {
        return false;
    }
    for (const auto& range : ranges_)
        if (inRange(range, family, bytes))
            return true;
    return false;
}

std::optional<std::string> RefusalLog::refused(const std::string& peer, TimePoint now)
{
    // A new window resets only the line count; `unlogged_` carries over, so the first line of the
    // new window tells of refusals dropped in the last one.
    if (now - start_ >= period_) {
        start_ = now;
        logged_ = 0;
    }
    if (logged_ >= burst_) {
        ++unlogged_;
        return std::nullopt;
    }
    ++logged_;
    std::string line = "client " + peer + ": refused, not in the --allow list";
    if (unlogged_ != 0)
        line += " (and " + std::to_string(unlogged_) + " more refused, not logged)";
    unlogged_ = 0;
    return line;
}

std::optional<RefusalLog::TimePoint> RefusalLog::summaryDue() const
{
    if (unlogged_ == 0)
        return std::nullopt;
    return start_ + period_;
}

std::optional<std::string> RefusalLog::summary(TimePoint now, bool stopping)
{
    if (unlogged_ == 0 || (!stopping && now < start_ + period_))
        return std::nullopt;
    std::string line = std::to_string(unlogged_) + " more clients refused, not in the --allow list, not logged";
    unlogged_ = 0;
    return line;
}

}  // namespace brenvo::usbip
