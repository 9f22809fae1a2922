// What brenvo-gadget writes to gadgetfs and how it finds its files, without a
// device controller (the kernel lane runs the gadget itself on dummy_hcd).

#include "GadgetFs.h"

#include "BoardDescriptors.h"
#include "BoardFirmware.h"
#include "LogQueue.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <regex>
#include <thread>

namespace brenvo::gadget {
namespace {

// Reads the first four bytes in the machine's own byte order. The message must hold at least four;
// the tests assert its size before they call this.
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
    // The expected message starts with the real one's tag, already checked to be 0. Comparing
    // whole vectors then fixes the order of the three parts and leaves no room for bytes between
    // or after them.
    auto expected = std::vector<std::uint8_t>(message.begin(), message.begin() + 4);
    for (const auto& part : {board::configurationDescriptor(), board::highSpeedConfigurationDescriptor(),
                             board::deviceDescriptor()})
        expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(message, expected);
    const auto fullSpeed = board::configurationDescriptor();
    // wTotalLength is little-endian in bytes 2 and 3, and the shift binds tighter than the or:
    // bytes 0x20 0x00 would give 32.
    EXPECT_EQ(fullSpeed[2] | fullSpeed[3] << 8, static_cast<int>(fullSpeed.size()));
}

TEST(GadgetFs, HighSpeedDiffersOnlyInTheBulkPacketSize)
{
    auto fullSpeed = board::configurationDescriptor();
    const auto highSpeed = board::highSpeedConfigurationDescriptor();
    ASSERT_EQ(fullSpeed.size(), highSpeed.size());
    // wMaxPacketSize of both endpoints: the last two 7-byte descriptors, bytes 4 and 5.
    for (const std::size_t endpoint : {fullSpeed.size() - 14, fullSpeed.size() - 7}) {
        // Low byte first: 512 is stored as 0x00 0x02, and 0 | 2 << 8 is 512.
        EXPECT_EQ(highSpeed[endpoint + 4] | highSpeed[endpoint + 5] << 8, 512);
        // The one permitted difference is copied into the full-speed set, so the comparison after
        // the loop fails on a difference in any other byte.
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
        // The tag takes bytes 0 to 3, the full-speed descriptor 4 to 10 and the high-speed one 11
        // to 17.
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
    // Bit 7 of the address is the direction and the low bits the number: 0x81 is endpoint 1 IN,
    // 0x01 endpoint 1 OUT. Names such as ep-a carry no number and must not be chosen. In the last
    // case ep10in-bulk begins with "ep1" but is endpoint 10, so a bare prefix match would wrongly
    // take it.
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
    // A match is the same name, or the file's name followed by a dot and at least one digit. The
    // false cases each break one part of that: a letter after the dot, nothing after it, a longer
    // name before it, and an unrelated file.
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
    // The filesystem type, the third field, decides: here gadgetfs appears as the device and in
    // the path, but the type is tmpfs.
    EXPECT_EQ(gadgetfsMountPoint("gadgetfs /mnt/gadgetfs tmpfs rw 0 0\n"), std::nullopt);
    const char* filesystems = "nodev\tsysfs\n\text4\nnodev\tgadgetfs\n";
    // Names are found with and without the nodev column, and only as a whole: gadgetfsx does not
    // count as gadgetfs.
    EXPECT_TRUE(filesystemListed(filesystems, "gadgetfs"));
    EXPECT_TRUE(filesystemListed(filesystems, "ext4"));
    EXPECT_FALSE(filesystemListed(filesystems, "functionfs"));
    EXPECT_FALSE(filesystemListed("nodev\tgadgetfsx\n", "gadgetfs"));
}

// The gadget's log on an output nobody reads: the endpoint thread must go on
// answering, and the lines it could not write are counted once output moves.
TEST(GadgetLog, RepliesDoNotWaitOnABlockedOutput)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    // The pipe filled up, then blocking again as standard output would be.
    ASSERT_EQ(::fcntl(writeEnd.fd(), F_SETFL, O_NONBLOCK), 0);
    const std::string filler(4096, 'x');
    while (::write(writeEnd.fd(), filler.data(), filler.size()) > 0) {
    }
    // EAGAIN shows that the loop ended because the pipe was full and not on some other error.
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(::fcntl(writeEnd.fd(), F_SETFL, 0), 0);

    LogQueue log(writeEnd.fd(), 64);
    board::BoardFirmware firmware;
    logEvents(firmware, "dummy_udc.0", log);
    constexpr int kAdditions = 1000;
    std::promise<int> answered;
    auto answeredCount = answered.get_future();
    std::thread endpoint([&] {
        int right = 0;
        for (int i = 0; i < kAdditions; ++i) {
            // The operand wraps at 256, so addition 256 sends 0 + 1 again. The expected answer is
            // worked out from the wrapped value.
            const auto a = static_cast<std::uint8_t>(i);
            const auto packet = board::additionPacket(a, 1);
            firmware.receive(packet.data(), packet.size());
            const auto reply = firmware.takeReply(std::chrono::seconds(5));
            // Counts 1 only for a one-byte reply with the right sum; a reply that did not come
            // within 5 seconds counts 0 and is not dereferenced.
            right += reply && reply->size() == 1 && (*reply)[0] == board::additionAnswer(a, 1) ? 1 : 0;
        }
        answered.set_value(right);
    });
    // Nothing has read the pipe yet, so finishing within this wait means that the replies did not
    // depend on the output. The check must not return from the test: destroying a thread that is
    // still joinable ends the program.
    const bool finished = answeredCount.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "the firmware waited on the blocked log";

    // Output moves again: the filler, the lines queued before it was full, then how many were dropped.
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (output.find("log lines dropped\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        // Polling for 100 ms at a time lets the loop look at its deadline even when no output
        // comes.
        pollfd ready{readEnd.fd(), POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        char buffer[65536];
        const auto n = ::read(readEnd.fd(), buffer, sizeof buffer);
        if (n <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    // Joined only after the pipe was drained, so that a thread held up by the output could go on
    // and end.
    endpoint.join();
    EXPECT_EQ(answeredCount.get(), kAdditions);
    const auto lines = output.substr(output.find_first_not_of('x'));
    // A search with rfind from position 0 is a starts-with test: the oldest line must have been
    // kept, directly after the filler.
    EXPECT_EQ(lines.rfind("board dummy_udc.0: 0 + 1 = 1\n", 0), 0u) << lines.substr(0, 200);
    std::smatch dropped;
    ASSERT_TRUE(std::regex_search(lines, dropped, std::regex("\\.\\.\\. ([0-9]+) log lines dropped\n")))
        << lines.substr(0, 200);
    const auto count = std::stoi(dropped[1]);
    // Some lines must have been dropped, but not all 1000, since the first one was just found in
    // the output.
    EXPECT_GT(count, 0);
    EXPECT_LT(count, kAdditions);
}

}  // namespace
}  // namespace brenvo::gadget
