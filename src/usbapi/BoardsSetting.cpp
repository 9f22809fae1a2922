#include "BoardsSetting.h"

#include "LibusbSource.h"
#include "UsbipSource.h"
#include "VirtualSource.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <ostream>

namespace brenvo {

namespace {

std::string lower(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

std::optional<std::uint16_t> parsePort(std::string_view text)
{
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

bool validHostName(std::string_view host)
{
    return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_';
    });
}

// "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT".
std::optional<SourceSpec> parseUsbipAuthority(std::string_view text)
{
    SourceSpec spec{SourceSpec::Kind::Usbip, {}, kUsbipDefaultPort};
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close == 1)
            return std::nullopt;
        const auto address = text.substr(1, close - 1);
        if (!std::all_of(address.begin(), address.end(), [](unsigned char c) {
                return std::isxdigit(c) || c == ':' || c == '.';
            }))
            return std::nullopt;
        spec.host = std::string(address);
        rest = text.substr(close + 1);
    } else {
        const auto colon = text.find(':');
        spec.host = std::string(text.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
        if (!validHostName(spec.host))
            return std::nullopt;
    }
    if (!rest.empty()) {
        if (rest.front() != ':')
            return std::nullopt;
        const auto port = parsePort(rest.substr(1));
        if (!port)
            return std::nullopt;
        spec.port = *port;
    }
    return spec;
}

std::optional<SourceSpec> parseEntry(std::string_view entry)
{
    const auto word = lower(entry);
    if (word == "usb")
        return SourceSpec{SourceSpec::Kind::Usb, {}, kUsbipDefaultPort};
    if (word == "virtual")
        return SourceSpec{SourceSpec::Kind::Virtual, {}, kUsbipDefaultPort};
    constexpr std::string_view scheme = "usbip://";
    if (word.rfind(scheme, 0) == 0)
        return parseUsbipAuthority(entry.substr(scheme.size()));
    return std::nullopt;
}

}  // namespace

std::vector<SourceSpec> parseBoardsSetting(std::string_view setting, std::ostream& errors)
{
    std::vector<SourceSpec> specs;
    bool anyEntry = false;
    std::size_t pos = 0;
    while (pos < setting.size()) {
        const auto isSeparator = [](char c) { return c == ',' || std::isspace(static_cast<unsigned char>(c)); };
        while (pos < setting.size() && isSeparator(setting[pos]))
            ++pos;
        auto end = pos;
        while (end < setting.size() && !isSeparator(setting[end]))
            ++end;
        if (end == pos)
            break;
        const auto entry = setting.substr(pos, end - pos);
        anyEntry = true;
        if (auto spec = parseEntry(entry))
            specs.push_back(*spec);
        else
            errors << "brenvo: BRENVO_BOARDS: skipping '" << entry
                   << "': expected usb, virtual or usbip://HOST[:PORT]\n";
        pos = end;
    }
    if (!anyEntry)
        specs.push_back(SourceSpec{SourceSpec::Kind::Usb, {}, kUsbipDefaultPort});
    return specs;
}

std::vector<std::unique_ptr<BoardSource>> makeSources(const std::vector<SourceSpec>& specs)
{
    std::vector<std::unique_ptr<BoardSource>> sources;
    unsigned virtualBoards = 0;
    for (const auto& spec : specs) {
        switch (spec.kind) {
        case SourceSpec::Kind::Usb:
            sources.push_back(makeLibusbSource());
            break;
        case SourceSpec::Kind::Virtual:
            sources.push_back(std::make_unique<VirtualSource>(
                std::make_shared<board::BoardFirmware>(), virtualBoards++));
            break;
        case SourceSpec::Kind::Usbip:
            sources.push_back(makeUsbipSource(spec.host, spec.port));
            break;
        }
    }
    return sources;
}

}  // namespace brenvo
