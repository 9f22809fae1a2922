/*
 * Feeds raw packets to BoardFirmware and checks what comes out: the LED state, the queued replies
 * and the events given to a listener. The table tries single packets, each on fresh firmware. The
 * tests after it cover what takes more than one packet or thread: LED state that outlives a bad
 * packet, the order and limit of the reply queue, and waiting for a reply.
 */
#include "BoardFirmware.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <thread>
#include <vector>

using namespace brenvo::board;

namespace {

// An empty `ledsAfter` means both LEDs stay off; a `reply` of nullopt means that the packet must
// queue nothing.
struct PacketCase {
    const char* name;
    std::vector<std::uint8_t> packet;
    Leds ledsAfter;                                 // starting from both off
    std::optional<std::vector<std::uint8_t>> reply;
};

// The case's name, not its bytes, in test listings.
void PrintTo(const PacketCase& c, std::ostream* os)
{
    *os << c.name;
}

class PacketTest : public ::testing::TestWithParam<PacketCase> {};

TEST_P(PacketTest, LedsAndReply)
{
    const auto& c = GetParam();
    BoardFirmware firmware;
    firmware.receive(c.packet.data(), c.packet.size());
    EXPECT_EQ(firmware.leds(), c.ledsAfter);
    EXPECT_EQ(firmware.takeReply(), c.reply);
    // takeReply() has removed the one reply by now, so anything left would be a second answer to
    // one packet.
    EXPECT_FALSE(firmware.hasReply());
}

// In "addWraps", 200 + 100 = 300, which leaves 44 in one byte. The lambda turns each case's name
// into part of the test's name, so names must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Packets, PacketTest,
    ::testing::Values(
        PacketCase{"add", {0, 2, 3}, {}, std::vector<std::uint8_t>{5}},
        PacketCase{"addWraps", {0, 200, 100}, {}, std::vector<std::uint8_t>{44}},
        PacketCase{"addIgnoresTrailingBytes", {0, 1, 1, 9, 9}, {}, std::vector<std::uint8_t>{2}},
        PacketCase{"ledRed", {1, 1}, {true, false}, std::nullopt},
        PacketCase{"ledGreen", {1, 2}, {false, true}, std::nullopt},
        PacketCase{"ledOff", {1, 0}, {false, false}, std::nullopt},
        PacketCase{"unknownLedState", {1, 3}, {}, std::nullopt},
        PacketCase{"shortAdd", {0, 2}, {}, std::nullopt},
        PacketCase{"shortLed", {1}, {}, std::nullopt},
        PacketCase{"unknownCommand", {7, 1, 1}, {}, std::nullopt},
        PacketCase{"empty", {}, {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoardFirmware, LedStateChangesOnlyWithValidPackets)
{
    BoardFirmware firmware;
    const std::uint8_t red[] = {1, 1}, bad[] = {1, 9}, green[] = {1, 2};
    firmware.receive(red, 2);
    firmware.receive(bad, 2);
    EXPECT_EQ(firmware.leds(), (Leds{true, false}));
    firmware.receive(green, 2);
    EXPECT_EQ(firmware.leds(), (Leds{false, true}));
}

TEST(BoardFirmware, RepliesQueueInOrderAndAreBounded)
{
    BoardFirmware firmware;
    // Adding 0 makes each reply equal to `i`, so its value tells which packet it answers. The
    // counter has eight bits: the limit plus 4 must stay below 256 for the loop to end.
    for (std::uint8_t i = 0; i < BoardFirmware::kMaxQueuedReplies + 4; ++i) {
        const std::uint8_t add[] = {0, i, 0};
        firmware.receive(add, 3);
    }
    // The oldest four were dropped.
    for (std::uint8_t i = 4; i < BoardFirmware::kMaxQueuedReplies + 4; ++i)
        EXPECT_EQ(firmware.takeReply(), std::vector<std::uint8_t>{i});
    EXPECT_EQ(firmware.takeReply(), std::nullopt);
}

TEST(BoardFirmware, TakeReplyWaitsForAReplyFromAnotherThread)
{
    BoardFirmware firmware;
    std::thread host([&] {
        // The pause lets takeReply() start waiting first. The ten seconds below are only a limit,
        // as the reply ends the wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::uint8_t add[] = {0, 20, 22};
        firmware.receive(add, 3);
    });
    const auto reply = firmware.takeReply(std::chrono::seconds(10));
    // The thread uses `firmware` by reference and must be joined before either is destroyed.
    host.join();
    EXPECT_EQ(reply, std::vector<std::uint8_t>{42});
}

TEST(BoardFirmware, ListenerSeesEachPacket)
{
    BoardFirmware firmware;
    std::vector<FirmwareEvent::Kind> kinds;
    // Starts as an ignored event full of zeros, so the 7, 8 and 15 checked below can only come
    // from the addition.
    FirmwareEvent lastAdd{FirmwareEvent::Kind::Ignored, {}, 0, 0, 0};
    firmware.setListener([&](const FirmwareEvent& e) {
        kinds.push_back(e.kind);
        if (e.kind == FirmwareEvent::Kind::Added)
            lastAdd = e;
    });
    const std::uint8_t led[] = {1, 1}, add[] = {0, 7, 8}, junk[] = {9};
    firmware.receive(led, 2);
    firmware.receive(add, 3);
    firmware.receive(junk, 1);
    EXPECT_EQ(kinds, (std::vector{FirmwareEvent::Kind::LedChanged, FirmwareEvent::Kind::Added,
                                  FirmwareEvent::Kind::Ignored}));
    EXPECT_EQ(lastAdd.a, 7);
    EXPECT_EQ(lastAdd.b, 8);
    EXPECT_EQ(lastAdd.sum, 15);
}

}  // namespace
