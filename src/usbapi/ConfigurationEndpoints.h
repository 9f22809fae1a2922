#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace brenvo {

// One endpoint as its descriptor gives it.
struct EndpointInfo {
    std::uint8_t transferType;   // bmAttributes' low two bits: 2 bulk, 3 interrupt
    std::uint16_t maxPacket;     // wMaxPacketSize without the high-bandwidth bits
};
// An interface's endpoints by address (with direction bit).
using Endpoints = std::map<std::uint8_t, EndpointInfo>;

// The endpoints of `interface`'s first alternate setting in a whole
// configuration descriptor (as GET_DESCRIPTOR returns it). Malformed input
// gives what was found before it went wrong.
Endpoints interfaceEndpoints(const std::vector<std::uint8_t>& configuration, std::uint8_t interface);

// Whether a pipe can be opened on this endpoint: it is there and carries bulk
// or interrupt transfers.
bool isDataEndpoint(const Endpoints& endpoints, std::uint8_t address);

// The endpoint's maximum packet size; 0 where it is not there.
std::uint32_t maxPacketOf(const Endpoints& endpoints, std::uint8_t address);

}  // namespace brenvo
