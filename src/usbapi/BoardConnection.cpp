#include "BoardSource.h"

#include "LastError.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

namespace brenvo {

std::uint32_t BoardConnection::inTransferLength(std::uint8_t endpoint, std::uint32_t length) const
{
    const std::uint64_t packet = std::max<std::uint32_t>(maxPacket(endpoint), 1);
    const std::uint64_t whole = (length + packet - 1) / packet * packet;
    return whole > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(whole);
}

std::uint32_t BoardConnection::read(std::uint8_t endpoint, std::uint8_t* data, std::uint32_t length,
                                    std::uint32_t& received, std::uint32_t timeoutMs)
{
    received = 0;
    if (!hasEndpoint(endpoint))
        return ERROR_INVALID_PARAMETER;
    // Asking for nothing must not take a reply off the board only to drop it.
    if (length == 0)
        return ERROR_SUCCESS;
    const auto asked = inTransferLength(endpoint, length);
    if (asked == 0)
        return ERROR_INVALID_PARAMETER;

    // A length of whole packets is read in place; otherwise through a buffer
    // that rounds it up, on the stack for the one-packet reads the board gets.
    std::array<std::uint8_t, 512> small;
    std::vector<std::uint8_t> large;
    std::uint8_t* buffer = data;
    if (asked != length) {
        if (asked <= small.size()) {
            buffer = small.data();
        } else {
            large.resize(asked);
            buffer = large.data();
        }
    }
    std::uint32_t actual = 0;
    const auto error = transferIn(endpoint, buffer, asked, actual, timeoutMs);
    if (error != ERROR_SUCCESS)
        return error;
    received = std::min(actual, length);
    if (buffer != data)
        std::memcpy(data, buffer, received);
    return ERROR_SUCCESS;
}

}  // namespace brenvo
