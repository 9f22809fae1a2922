/*
 * Walks a raw configuration descriptor to collect one interface's endpoints, and answers questions
 * about the resulting map.
 */
#include "ConfigurationEndpoints.h"

#include "BoardDescriptors.h"

namespace brenvo {

Endpoints interfaceEndpoints(const std::vector<std::uint8_t>& configuration, std::uint8_t interface)
{
    Endpoints endpoints;
    bool inInterface = false;
    std::size_t offset = 0;
    while (offset + 2 <= configuration.size()) {
        const std::uint8_t length = configuration[offset];
        const std::uint8_t type = configuration[offset + 1];
        // A length below 2 cannot cover its own two header bytes, and 0 would keep the loop in
        // place forever. A descriptor running past the end also stops the walk.
        if (length < 2 || offset + length > configuration.size())
            break;
        const std::uint8_t* d = configuration.data() + offset;
        // Endpoints follow the interface descriptor they belong to, so another interface or
        // alternate setting switches collecting off. Packet sizes are little-endian: bytes 00 14
        // make 0x1400, and the mask leaves 0x400, or 1024.
        if (type == board::kDescriptorInterface && length >= board::kInterfaceDescriptorSize)
            inInterface = d[2] == interface && d[3] == 0;   // bInterfaceNumber, bAlternateSetting
        else if (type == board::kDescriptorEndpoint && length >= board::kEndpointDescriptorSize && inInterface)
            endpoints[d[2]] = EndpointInfo{static_cast<std::uint8_t>(d[3] & 0x03),
                                           static_cast<std::uint16_t>((d[4] | d[5] << 8) & 0x07ff)};
        offset += length;
    }
    return endpoints;
}

bool isDataEndpoint(const Endpoints& endpoints, std::uint8_t address)
{
    const auto it = endpoints.find(address);
    return it != endpoints.end() && (it->second.transferType == board::kTransferBulk ||
                                     it->second.transferType == board::kTransferInterrupt);
}

std::uint32_t maxPacketOf(const Endpoints& endpoints, std::uint8_t address)
{
    const auto it = endpoints.find(address);
    return it == endpoints.end() ? 0 : it->second.maxPacket;
}

}  // namespace brenvo
