// What brenvo-gadget writes to gadgetfs and how it finds its files, without a
// device controller (the kernel lane runs the gadget itself on dummy_hcd).

#include "GadgetFs.h"

#include "BoardDescriptors.h"

#include <gtest/gtest.h>

#include <cstring>

namespace brenvo::gadget {
namespace {

std::uint32_t tagOf(const std::vector<std::uint8_t>& message)
{
    std::uint32_t tag = 0;
    std::memcpy(&tag, message.data(), sizeof tag);
    return tag;
}

TEST(GadgetFs, TheDeviceMessageIsTheBoardsOneDescriptorSet)
{
    // gadgetfs reads: tag 0, full-speed configuration, high-speed configuration,
    // device descriptor; each configuration as long as its wTotalLength says.
    const auto message = deviceMessage();
    ASSERT_GE(message.size(), 4u);
    EXPECT_EQ(tagOf(message), 0u);
    auto expected = std::vector<std::uint8_t>(message.begin(), message.begin() + 4);
    for (const auto& part : {board::configurationDescriptor(), board::highSpeedConfigurationDescriptor(),
                             board::deviceDescriptor()})
        expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(message, expected);
    const auto fullSpeed = board::configurationDescriptor();
    EXPECT_EQ(fullSpeed[2] | fullSpeed[3] << 8, static_cast<int>(fullSpeed.size()));
}

TEST(GadgetFs, HighSpeedDiffersOnlyInTheBulkPacketSize)
{
    auto fullSpeed = board::configurationDescriptor();
    const auto highSpeed = board::highSpeedConfigurationDescriptor();
    ASSERT_EQ(fullSpeed.size(), highSpeed.size());
    // wMaxPacketSize of both endpoints: the last two 7-byte descriptors, bytes 4 and 5.
    for (const std::size_t endpoint : {fullSpeed.size() - 14, fullSpeed.size() - 7}) {
        EXPECT_EQ(highSpeed[endpoint + 4] | highSpeed[endpoint + 5] << 8, 512);
        fullSpeed[endpoint + 4] = highSpeed[endpoint + 4];
        fullSpeed[endpoint + 5] = highSpeed[endpoint + 5];
    }
    EXPECT_EQ(fullSpeed, highSpeed);
}

TEST(GadgetFs, EndpointMessagesCarrySevenByteDescriptors)
{
    for (const auto address : {board::kEndpointOut, board::kEndpointIn}) {
        SCOPED_TRACE(static_cast<int>(address));
        const auto message = endpointMessage(address);
        // Not sizeof(struct usb_endpoint_descriptor), 9: gadgetfs wants the wire size.
        ASSERT_EQ(message.size(), 4u + 7u + 7u);
        EXPECT_EQ(tagOf(message), 1u);
        const auto fullSpeed = board::endpointDescriptor(address);
        const auto highSpeed = board::highSpeedEndpointDescriptor(address);
        EXPECT_TRUE(std::equal(fullSpeed.begin(), fullSpeed.end(), message.begin() + 4));
        EXPECT_TRUE(std::equal(highSpeed.begin(), highSpeed.end(), message.begin() + 11));
    }
}

TEST(GadgetFs, EndpointFilesAreChosenByNumberAndDirection)
{
    struct Case {
        std::vector<std::string> files;
        std::uint8_t address;
        std::optional<std::string> expected;
    };
    const std::vector<std::string> dummyHcd{"dummy_udc", "ep-a", "ep-aout-bulk", "ep-bin-bulk", "ep1in-bulk",
                                            "ep1out-bulk", "ep2in-bulk", "ep2out-bulk", "ep3in-iso"};
    const std::vector<std::string> dwc2{"20980000.usb", "ep1in", "ep1out", "ep2in", "ep2out"};
    for (const auto& c : {Case{dummyHcd, 0x01, "ep1out-bulk"}, Case{dummyHcd, 0x81, "ep1in-bulk"},
                          Case{dwc2, 0x01, "ep1out"}, Case{dwc2, 0x81, "ep1in"},
                          Case{{"udc", "ep-a", "ep-b"}, 0x01, std::nullopt},
                          Case{{"udc", "ep2out-bulk", "ep10in-bulk"}, 0x81, std::nullopt}}) {
        SCOPED_TRACE(static_cast<int>(c.address));
        EXPECT_EQ(endpointFile(c.files, c.address), c.expected);
    }
}

TEST(GadgetFs, ControllersMatchTheirEp0File)
{
    struct Case {
        const char* controller;
        const char* ep0File;
        bool matches;
    };
    for (const auto& c : {Case{"dummy_udc.0", "dummy_udc", true}, Case{"dummy_udc.12", "dummy_udc", true},
                          Case{"20980000.usb", "20980000.usb", true}, Case{"dummy_udc.x", "dummy_udc", false},
                          Case{"dummy_udc.", "dummy_udc", false}, Case{"dummy_udc2.0", "dummy_udc", false},
                          Case{"musb-hdrc.0", "ep1in", false}}) {
        SCOPED_TRACE(std::string(c.controller) + " " + c.ep0File);
        EXPECT_EQ(controllerMatches(c.controller, c.ep0File), c.matches);
    }
}

TEST(GadgetFs, MountTableAndFilesystemList)
{
    const char* mounts = "proc /proc proc rw 0 0\n"
                         "none /dev/gadget gadgetfs rw,relatime 0 0\n";
    EXPECT_EQ(gadgetfsMountPoint(mounts), "/dev/gadget");
    EXPECT_EQ(gadgetfsMountPoint("proc /proc proc rw 0 0\n"), std::nullopt);
    EXPECT_EQ(gadgetfsMountPoint("gadgetfs /mnt/gadgetfs tmpfs rw 0 0\n"), std::nullopt);
    const char* filesystems = "nodev\tsysfs\n\text4\nnodev\tgadgetfs\n";
    EXPECT_TRUE(filesystemListed(filesystems, "gadgetfs"));
    EXPECT_TRUE(filesystemListed(filesystems, "ext4"));
    EXPECT_FALSE(filesystemListed(filesystems, "functionfs"));
    EXPECT_FALSE(filesystemListed("nodev\tgadgetfsx\n", "gadgetfs"));
}

}  // namespace
}  // namespace brenvo::gadget
