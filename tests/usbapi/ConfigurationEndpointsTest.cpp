/*
 * Checks how interfaceEndpoints walks the bytes of a USB configuration descriptor and collects one
 * interface's endpoints by address. The board's own descriptor is the input; later tests extend or
 * damage a copy of it. Endpoints read before the damage must be kept.
 */
#include "ConfigurationEndpoints.h"

#include "BoardDescriptors.h"

#include <gtest/gtest.h>

using namespace brenvo;

namespace {

TEST(ConfigurationEndpoints, FindsTheBoardsEndpointsOfEachTransferType)
{
    for (const auto type : {board::kTransferBulk, board::kTransferInterrupt}) {
        const auto endpoints =
            interfaceEndpoints(board::configurationDescriptor(type), board::kInterfaceNumber);
        ASSERT_EQ(endpoints.size(), 2u);
        for (const auto address : {board::kEndpointOut, board::kEndpointIn}) {
            ASSERT_TRUE(endpoints.contains(address)) << int(address);
            EXPECT_EQ(endpoints.at(address).transferType, type);
            EXPECT_EQ(endpoints.at(address).maxPacket, board::kMaxPacket);
            EXPECT_TRUE(isDataEndpoint(endpoints, address));
        }
        // Picks a different endpoint number within 1 to 15: 1 becomes 2, and 15 would wrap to 1.
        EXPECT_FALSE(isDataEndpoint(endpoints, board::kEndpointOut % 15 + 1));
    }
}

TEST(ConfigurationEndpoints, OnlyTheFirstSettingOfTheInterfaceAskedFor)
{
    const auto board = board::configurationDescriptor();
    EXPECT_TRUE(interfaceEndpoints(board, 1).empty());

    // An alternate setting 1 of interface 0 with an endpoint 0x82 after the board's.
    auto withAlternate = board;
    // Each descriptor starts with its own length, 9 for the interface and 7 for the endpoint. If
    // the walk ignored the alternate setting number, 0x82 would make three endpoints instead of
    // two.
    const board::Descriptor alternate = {9, board::kDescriptorInterface, 0, 1, 1, 0xff, 0, 0, 0,
                                         7, board::kDescriptorEndpoint, 0x82, board::kTransferBulk, 64, 0, 0};
    withAlternate.insert(withAlternate.end(), alternate.begin(), alternate.end());
    EXPECT_EQ(interfaceEndpoints(withAlternate, 0).size(), 2u);
}

TEST(ConfigurationEndpoints, MalformedDescriptorsEndTheWalk)
{
    const auto whole = board::configurationDescriptor();
    // The IN endpoint comes last, so its length byte lies one endpoint descriptor before the end.
    const std::size_t inStart = whole.size() - board::kEndpointDescriptorSize;
    struct Case { const char* what; board::Descriptor bytes; std::size_t endpoints; };
    auto zeroLength = whole;
    // A zero length would never move the walk forward, so it has to end there.
    zeroLength[inStart] = 0;
    auto pastTheEnd = whole;
    // 20 is more than the bytes left, so the descriptor cannot be read whole; only the OUT
    // endpoint counts.
    pastTheEnd[inStart] = 20;
    const Case cases[] = {
        {"empty", {}, 0},
        {"cut in the IN endpoint", board::Descriptor(whole.begin(), whole.end() - 2), 1},
        {"a zero length", zeroLength, 1},
        {"a length past the end", pastTheEnd, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(interfaceEndpoints(c.bytes, 0).size(), c.endpoints) << c.what;
}

}  // namespace
