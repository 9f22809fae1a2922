/*
 * Builds the board's USB descriptors byte by byte, in the order the USB standard lays out their
 * fields. The full-speed and high-speed variants share the same private builders and differ only
 * in packet size and transfer type. String descriptors are made on request, with the serial passed
 * in by the caller.
 */
#include "BoardDescriptors.h"

namespace brenvo::board {

namespace {

// USB sends 16-bit fields low byte first, so 0x0200 goes out as 0x00, 0x02.
constexpr std::uint8_t low(std::uint16_t value) { return static_cast<std::uint8_t>(value & 0xff); }
constexpr std::uint8_t high(std::uint16_t value) { return static_cast<std::uint8_t>(value >> 8); }

constexpr std::uint16_t kBcdUsb = 0x0200;
constexpr std::uint8_t kBusPowered = 0x80;
constexpr std::uint8_t kMaxPower = 50;   // in 2 mA units: 100 mA

}  // namespace

// Padded to at least four digits: index 0 gives "BRENVO0001", while index 9999 gives
// "BRENVO10000", since longer numbers are not cut.
std::string serialNumber(unsigned boardIndex)
{
    std::string number = std::to_string(boardIndex + 1);
    if (number.size() < 4)
        number.insert(0, 4 - number.size(), '0');
    return "BRENVO" + number;
}

Descriptor deviceDescriptor()
{
    return {kDeviceDescriptorSize, kDescriptorDevice,
            low(kBcdUsb), high(kBcdUsb),
            0x00, 0x00, 0x00,   // class given by the interface
            static_cast<std::uint8_t>(kMaxPacket),
            low(kVendorId), high(kVendorId),
            low(kProductId), high(kProductId),
            low(kBcdDevice), high(kBcdDevice),
            kManufacturerIndex, kProductIndex, kSerialIndex,
            1};                 // one configuration
}

namespace {

Descriptor endpoint(std::uint8_t address, std::uint8_t transferType, std::uint16_t maxPacket)
{
    // Only interrupt endpoints get a polling interval; other types carry 0.
    const std::uint8_t interval = transferType == kTransferInterrupt ? 1 : 0;
    return {kEndpointDescriptorSize, kDescriptorEndpoint, address, transferType,
            low(maxPacket), high(maxPacket), interval};
}

Descriptor configuration(std::uint8_t transferType, std::uint16_t maxPacket)
{
    // The total covers the configuration, its interface and both endpoints, as a host reads them
    // in one request. With the standard sizes that is 9 + 9 + 2 * 7 = 32. Another endpoint would
    // change this sum, the endpoint count below and the loop.
    constexpr std::uint16_t total =
        kConfigurationDescriptorSize + kInterfaceDescriptorSize + 2 * kEndpointDescriptorSize;
    Descriptor descriptor{kConfigurationDescriptorSize, kDescriptorConfiguration,
                          low(total), high(total),
                          1,   // one interface
                          kConfigurationValue, 0, kBusPowered, kMaxPower,
                          kInterfaceDescriptorSize, kDescriptorInterface, kInterfaceNumber, 0,
                          2,   // two endpoints
                          kInterfaceClass, kInterfaceSubClass, kInterfaceProtocol, 0};
    for (const auto address : {kEndpointOut, kEndpointIn}) {
        const auto one = endpoint(address, transferType, maxPacket);
        descriptor.insert(descriptor.end(), one.begin(), one.end());
    }
    return descriptor;
}

}  // namespace

Descriptor endpointDescriptor(std::uint8_t address, std::uint8_t transferType)
{
    return endpoint(address, transferType, kMaxPacket);
}

Descriptor configurationDescriptor(std::uint8_t transferType)
{
    return configuration(transferType, kMaxPacket);
}

Descriptor highSpeedEndpointDescriptor(std::uint8_t address)
{
    return endpoint(address, kTransferBulk, kHighSpeedBulkPacket);
}

Descriptor highSpeedConfigurationDescriptor()
{
    return configuration(kTransferBulk, kHighSpeedBulkPacket);
}

DescriptorSet descriptorSet()
{
    return {deviceDescriptor(), configurationDescriptor()};
}

Descriptor stringDescriptor(std::uint8_t index, std::string_view serial)
{
    std::string_view text;
    switch (index) {
    case 0:
        // Index 0 is not text but the list of languages: a two-byte header and one language code.
        return {4, kDescriptorString, low(kLanguageUsEnglish), high(kLanguageUsEnglish)};
    case kManufacturerIndex:
        text = kManufacturer;
        break;
    case kProductIndex:
        text = kProduct;
        break;
    case kSerialIndex:
        text = serial;
        break;
    default:
        // An unknown index gives an empty descriptor, which the caller can tell from a real one,
        // as those have at least the two header bytes.
        return {};
    }
    // UTF-16LE of ASCII text.
    text = text.substr(0, kMaxStringLength);
    // The length byte counts the header and two bytes for each character, so "BRENVO0001" gives 2
    // + 2 * 10 = 22. The text is cut first because the length must fit in one byte.
    Descriptor descriptor{static_cast<std::uint8_t>(2 + 2 * text.size()), kDescriptorString};
    for (const char c : text) {
        descriptor.push_back(static_cast<std::uint8_t>(c));
        descriptor.push_back(0);
    }
    return descriptor;
}

}  // namespace brenvo::board
