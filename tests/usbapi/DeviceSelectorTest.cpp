/*
 * Checks two text parsers against tables of accepted and refused strings: one reads vendor and
 * product ids, the other an endpoint number. Both ignore case, and give nullopt for null or for
 * text that does not fit from start to end.
 */
#include "DeviceSelector.h"

#include <gtest/gtest.h>

using namespace brenvo;

TEST(DeviceSelector, Parses)
{
    struct Case { const char* text; std::optional<UsbId> id; };
    // Each id takes exactly four hex digits, vendor first: "001" and "00111" are both refused.
    const Case cases[] = {
        {"vid_04d8&pid_0011", UsbId{0x04d8, 0x0011}},
        {"VID_04D8&PID_0011", UsbId{0x04d8, 0x0011}},
        {"vid_FFFF&pid_abCD", UsbId{0xffff, 0xabcd}},
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"vid_04d8", std::nullopt},
        {"vid_04d8&pid_001", std::nullopt},
        {"vid_04d8&pid_00111", std::nullopt},
        {"vid_04g8&pid_0011", std::nullopt},
        {"vid_04d8 pid_0011", std::nullopt},
        {"pid_0011&vid_04d8", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseDeviceSelector(c.text), c.id) << (c.text ? c.text : "(null)");
}

TEST(PipeName, Parses)
{
    struct Case { const char* text; std::optional<std::uint8_t> endpoint; };
    // The number runs from 1 to 15 without a leading zero, so EP01 is refused although EP1 is
    // valid.
    const Case cases[] = {
        {"\\MCHP_EP1", 1}, {"\\mchp_ep1", 1}, {"\\MCHP_EP15", 15},
        {nullptr, std::nullopt}, {"", std::nullopt}, {"\\MCHP_EP", std::nullopt},
        {"\\MCHP_EP0", std::nullopt}, {"\\MCHP_EP16", std::nullopt}, {"\\MCHP_EP01", std::nullopt},
        {"MCHP_EP1", std::nullopt}, {"\\MCHP_EP1x", std::nullopt}, {"\\MCHP_EP123", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsePipeName(c.text), c.endpoint) << (c.text ? c.text : "(null)");
}
