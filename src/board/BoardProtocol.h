#pragma once

// The board as every part of Brenvo knows it: its USB ids, its endpoints, its
// packets. A change to the board is a change here (and, for its descriptors,
// in BoardDescriptors.cpp), never in a source, a tool or a test.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace brenvo::board {

inline constexpr std::uint16_t kVendorId = 0x04d8;
inline constexpr std::uint16_t kProductId = 0x0011;

// A USB vendor or product id as USB tools and sysfs write it: "04d8".
inline std::string usbIdText(std::uint16_t id)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", id);
    return text;
}
// The device selector that names the board: "vid_XXXX&pid_YYYY" of the ids above.
inline constexpr char kDeviceSelector[] = "vid_04d8&pid_0011";
// The instance indices a summary probes: 0 to 126, as many as a bus has devices.
inline constexpr std::uint32_t kProbeIndexLimit = 127;

// Endpoint 1 in both directions, named by one pipe name and told apart by the
// direction given to open.
inline constexpr char kPipeName[] = "\\MCHP_EP1";
inline constexpr std::uint8_t kEndpointNumber = 1;
inline constexpr std::uint8_t kEndpointOut = kEndpointNumber;          // 0x01
inline constexpr std::uint8_t kEndpointIn = 0x80 | kEndpointNumber;    // 0x81
// Maximum packet size of both endpoint-1 pipes, and of endpoint 0.
inline constexpr std::size_t kMaxPacket = 64;

// Command codes carried in the first byte of every packet on endpoint 1 OUT.
inline constexpr std::uint8_t kCommandAdd = 0;
inline constexpr std::uint8_t kCommandLed = 1;

// LED states of the LED packet's second byte.
enum class LedState : std::uint8_t { Off = 0, Red = 1, Green = 2 };
inline constexpr std::uint8_t kLastLedState = static_cast<std::uint8_t>(LedState::Green);
// The states' words, as programs take and give them: "off", "red", "green".
inline constexpr std::array<const char*, kLastLedState + 1> kLedWords = {"off", "red", "green"};
inline constexpr const char* ledWord(LedState state)
{
    return kLedWords[static_cast<std::uint8_t>(state)];
}
// The state a word names; none for any other word.
inline std::optional<LedState> ledStateNamed(std::string_view word)
{
    for (std::uint8_t state = 0; state <= kLastLedState; ++state)
        if (word == kLedWords[state])
            return static_cast<LedState>(state);
    return std::nullopt;
}

// The addition: [0, a, b]; the board answers one byte, (a + b) mod 256.
inline constexpr std::size_t kAdditionPacketSize = 3;
inline constexpr std::size_t kAdditionReplySize = 1;
inline constexpr std::array<std::uint8_t, kAdditionPacketSize> additionPacket(std::uint8_t a,
                                                                             std::uint8_t b)
{
    return {kCommandAdd, a, b};
}
inline constexpr std::uint8_t additionAnswer(std::uint8_t a, std::uint8_t b)
{
    return static_cast<std::uint8_t>(a + b);
}

// The LED switch: [1, state]; no reply.
inline constexpr std::size_t kLedPacketSize = 2;
inline constexpr std::array<std::uint8_t, kLedPacketSize> ledPacket(LedState state)
{
    return {kCommandLed, static_cast<std::uint8_t>(state)};
}

}  // namespace brenvo::board
