#include "DeviceSelector.h"

#include <cctype>
#include <cstring>

namespace brenvo {

namespace {

bool equalsIgnoringCase(std::string_view text, std::string_view lowerWord)
{
    if (text.size() != lowerWord.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != lowerWord[i])
            return false;
    return true;
}

std::optional<std::uint16_t> parseHex4(std::string_view text)
{
    if (text.size() != 4)
        return std::nullopt;
    std::uint16_t value = 0;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isxdigit(u))
            return std::nullopt;
        const int digit = std::isdigit(u) ? u - '0' : std::tolower(u) - 'a' + 10;
        value = static_cast<std::uint16_t>(value * 16 + digit);
    }
    return value;
}

}  // namespace

std::optional<UsbId> parseDeviceSelector(const char* selector)
{
    if (selector == nullptr)
        return std::nullopt;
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
    if (text.size() <= prefix.size() || text.size() > prefix.size() + 2
        || !equalsIgnoringCase(text.substr(0, prefix.size()), prefix))
        return std::nullopt;
    unsigned number = 0;
    for (char c : text.substr(prefix.size())) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (number < 1 || number > 15 || (text.size() == prefix.size() + 2 && text[prefix.size()] == '0'))
        return std::nullopt;
    return static_cast<std::uint8_t>(number);
}

}  // namespace brenvo
