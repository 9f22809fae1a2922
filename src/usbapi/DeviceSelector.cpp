/*
 * Parses the two strings that choose a device and its pipe, refusing whatever does not match the
 * expected form exactly.
 */
#include "DeviceSelector.h"

#include "Ascii.h"

#include <string_view>

namespace brenvo {

namespace {

using ascii::equalsIgnoringCase;
using ascii::isDigit;
using ascii::lower;

std::optional<std::uint16_t> parseHex4(std::string_view text)
{
    // Exactly four digits always fit in 16 bits, so the sum below cannot overflow. For example,
    // "04d8" runs through 0, 4, 77 and 1240.
    if (text.size() != 4)
        return std::nullopt;
    std::uint16_t value = 0;
    for (char c : text) {
        if (!ascii::isHexDigit(c))
            return std::nullopt;
        const int digit = isDigit(c) ? c - '0' : lower(c) - 'a' + 10;
        value = static_cast<std::uint16_t>(value * 16 + digit);
    }
    return value;
}

}  // namespace

std::optional<UsbId> parseDeviceSelector(const char* selector)
{
    if (selector == nullptr)
        return std::nullopt;
    // The length is checked first, which keeps the fixed offsets used below inside the text.
    const std::string_view text(selector);
    // vid_XXXX&pid_YYYY: 17 characters.
    if (text.size() != 17 || text[8] != '&')
        return std::nullopt;
    if (!equalsIgnoringCase(text.substr(0, 4), "vid_") || !equalsIgnoringCase(text.substr(9, 4), "pid_"))
        return std::nullopt;
    const auto vid = parseHex4(text.substr(4, 4));
    const auto pid = parseHex4(text.substr(13, 4));
    if (!vid || !pid)
        return std::nullopt;
    return UsbId{*vid, *pid};
}

std::optional<std::uint8_t> parsePipeName(const char* pipeName)
{
    if (pipeName == nullptr)
        return std::nullopt;
    constexpr std::string_view prefix = "\\mchp_ep";
    const std::string_view text(pipeName);
    // One or two characters must follow the prefix, so the number stays at 99 or less until its
    // range is checked.
    if (text.size() <= prefix.size() || text.size() > prefix.size() + 2
        || !equalsIgnoringCase(text.substr(0, prefix.size()), prefix))
        return std::nullopt;
    unsigned number = 0;
    for (char c : text.substr(prefix.size())) {
        if (!isDigit(c))
            return std::nullopt;
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    // A leading zero is refused so that each endpoint has one spelling: "\MCHP_EP1" is accepted,
    // "\MCHP_EP01" is not.
    if (number < 1 || number > 15 || (text.size() == prefix.size() + 2 && text[prefix.size()] == '0'))
        return std::nullopt;
    return static_cast<std::uint8_t>(number);
}

}  // namespace brenvo
