#include "DeviceSelector.h"

#include <string_view>

namespace brenvo {

namespace {

// ASCII only, whatever the locale: selectors and pipe names are ASCII, and
// the C library's versions are calls that follow the locale.
char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isDigitAscii(char c)
{
    return c >= '0' && c <= '9';
}

bool equalsIgnoringCase(std::string_view text, std::string_view lowerWord)
{
    if (text.size() != lowerWord.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (lowerAscii(text[i]) != lowerWord[i])
            return false;
    return true;
}

std::optional<std::uint16_t> parseHex4(std::string_view text)
{
    if (text.size() != 4)
        return std::nullopt;
    std::uint16_t value = 0;
    for (char c : text) {
        const char lower = lowerAscii(c);
        int digit = 0;
        if (isDigitAscii(c))
            digit = c - '0';
        else if (lower >= 'a' && lower <= 'f')
            digit = lower - 'a' + 10;
        else
            return std::nullopt;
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
        if (!isDigitAscii(c))
            return std::nullopt;
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (number < 1 || number > 15 || (text.size() == prefix.size() + 2 && text[prefix.size()] == '0'))
        return std::nullopt;
    return static_cast<std::uint8_t>(number);
}

}  // namespace brenvo
