/*
 * Supplies the reads common to board connections on top of each source's own transferIn. A read
 * goes through readThrough, which sizes the transfer with inTransferLength; the default
 * writeThenRead runs write and then that read.
 */
#include "BoardSource.h"

#include "LastError.h"

#include <algorithm>
#include <limits>

namespace brenvo {

std::uint32_t BoardConnection::inTransferLength(std::uint8_t endpoint, std::uint32_t length) const
{
    const std::uint64_t packet = std::max<std::uint32_t>(maxPacket(endpoint), 1);
    // Rounds up in 64 bits, where the sum cannot wrap: with 64-byte packets, 65 bytes ask for 128.
    // The lower bound of 1 above keeps a packet size of 0 from dividing by zero.
    const std::uint64_t whole = (length + packet - 1) / packet * packet;
    return whole > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(whole);
}

std::uint32_t BoardConnection::read(std::uint8_t endpoint, std::uint8_t* data, std::uint32_t length,
                                    std::uint32_t& received, std::uint32_t timeoutMs)
{
    return readThrough(endpoint, data, length, received,
                       [&](std::uint8_t* buffer, std::uint32_t asked, std::uint32_t& actual) {
                           return transferIn(endpoint, buffer, asked, actual, timeoutMs);
                       });
}

std::uint32_t BoardConnection::writeThenRead(std::uint8_t outEndpoint, const std::uint8_t* data,
                                             std::uint32_t length, std::uint32_t& sent,
                                             std::uint32_t writeTimeoutMs, std::uint8_t inEndpoint,
                                             std::uint8_t* buffer, std::uint32_t inLength,
                                             std::uint32_t& received, std::uint32_t readTimeoutMs,
                                             bool& readFailed)
{
    readFailed = false;
    received = 0;
    if (const auto error = write(outEndpoint, data, length, sent, writeTimeoutMs); error != ERROR_SUCCESS)
        return error;
    // Set before the read, so it is true after a success too; it has meaning only beside an error.
    readFailed = true;
    return read(inEndpoint, buffer, inLength, received, readTimeoutMs);
}

}  // namespace brenvo
