/*
 * Checks the bytes of the board's USB descriptors with no device or host involved: the device
 * descriptor, the configuration for bulk and for interrupt endpoints, and the strings. Fields of
 * two bytes are read through word(), and the configuration is walked by its own length bytes, so
 * that a wrong length shows as well as a wrong value. The tests share no state and can run in any
 * order.
 */
#include "BoardDescriptors.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

using namespace brenvo::board;

namespace {

std::uint16_t word(const Descriptor& d, std::size_t at)
{
    // Low byte first, as USB sends its fields: 0x09, 0x04 gives 0x0409.
    return static_cast<std::uint16_t>(d.at(at) | (d.at(at + 1) << 8));
}

TEST(BoardDescriptors, DeviceDescriptorNamesTheBoardAndItsStrings)
{
    const auto device = deviceDescriptor();
    ASSERT_EQ(device.size(), 18u);
    EXPECT_EQ(device[0], device.size());
    EXPECT_EQ(device[1], kDescriptorDevice);
    // Full speed allows 8, 16, 32 or 64 bytes on endpoint 0.
    EXPECT_TRUE(device[7] == 8 || device[7] == 16 || device[7] == 32 || device[7] == 64) << int(device[7]);
    EXPECT_EQ(word(device, 8), kVendorId);
    EXPECT_EQ(word(device, 10), kProductId);
    EXPECT_EQ(device[14], kManufacturerIndex);
    EXPECT_EQ(device[15], kProductIndex);
    EXPECT_EQ(device[16], kSerialIndex);
    for (const auto index : {device[14], device[15], device[16]})
        EXPECT_FALSE(stringDescriptor(index, serialNumber(0)).empty()) << int(index);
}

// Walks the configuration as a host does: every descriptor by its own
// length, the total length as announced, the endpoints the pipes need.
TEST(BoardDescriptors, ConfigurationHoldsInterfaceZeroWithBothEndpoints)
{
    for (const auto type : {kTransferBulk, kTransferInterrupt}) {
        const auto config = configurationDescriptor(type);
        ASSERT_GE(config.size(), 9u);
        EXPECT_EQ(config[1], kDescriptorConfiguration);
        EXPECT_EQ(word(config, 2), config.size());
        EXPECT_EQ(config[5], kConfigurationValue);
        std::vector<std::uint8_t> endpoints;
        int interfaces = 0;
        std::size_t at = 0;
        while (at < config.size()) {
            const auto length = config[at];
            // Two bytes are the length and the type. A length of 0 would also keep the walk below
            // from ever advancing, so the test must stop here.
            ASSERT_GE(length, 2u);
            ASSERT_LE(at + length, config.size());
            if (config[at + 1] == kDescriptorInterface) {
                ++interfaces;
                EXPECT_EQ(config[at + 2], kInterfaceNumber);
                EXPECT_EQ(config[at + 4], 2);
            } else if (config[at + 1] == kDescriptorEndpoint) {
                EXPECT_EQ(length, 7) << "endpoint descriptors are 7 bytes on the wire";
                endpoints.push_back(config[at + 2]);
                EXPECT_EQ(config[at + 3], type);
                EXPECT_EQ(word(config, at + 4), kMaxPacket);
            }
            at += length;
        }
        EXPECT_EQ(interfaces, 1);
        // The order counts too: OUT comes before IN.
        EXPECT_EQ(endpoints, (std::vector<std::uint8_t>{kEndpointOut, kEndpointIn}));
    }
}

TEST(BoardDescriptors, StringsAreUtf16AndTheSerialFollowsTheBoardIndex)
{
    EXPECT_EQ(serialNumber(0), "BRENVO0001");
    // Serials count from one, so index 31 ends in 0032.
    EXPECT_EQ(serialNumber(31), "BRENVO0032");
    // Index 0 is the list of languages, here only 0x0409, so the text passed in has no effect.
    EXPECT_EQ(stringDescriptor(0, "x"), (Descriptor{4, kDescriptorString, 0x09, 0x04}));
    EXPECT_EQ(stringDescriptor(kSerialIndex, "AB"), (Descriptor{6, kDescriptorString, 'A', 0, 'B', 0}));
    EXPECT_TRUE(stringDescriptor(kSerialIndex + 1, "AB").empty());
    // The length byte cannot hold more than 126 characters.
    EXPECT_EQ(stringDescriptor(kSerialIndex, std::string(300, 'x'))[0], 254);
}

}  // namespace
