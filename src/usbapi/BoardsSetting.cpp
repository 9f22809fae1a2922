/*
 * Turns the boards setting, a list of entries parted by commas or white space, into the sources
 * that boards are looked for in. boardsSettingInForce picks the text, parseBoardsSetting splits it
 * and checks each entry, and makeSources builds one source per entry in the same order. A
 * malformed entry is reported and left out without stopping the others.
 */
#include "BoardsSetting.h"

#include "Ascii.h"
#include "CommandLine.h"

#include "sources/libusb/LibusbSource.h"
#include "NameLookup.h"
#include "sources/usbip/UsbipSource.h"
#include "sources/virtual/VirtualSource.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace brenvo {

namespace {

std::optional<std::uint16_t> parsePort(std::string_view text)
{
    // Port 0 is refused along with numbers above 65535.
    const auto value = parseNumber(text, 65535);
    if (!value || *value == 0)
        return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

bool validHostName(std::string_view host)
{
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return ascii::isAlnum(c) || c == '.' || c == '-' || c == '_';
    });
}

// "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT".
std::optional<BoardsEntry> parseUsbipAuthority(std::string_view text)
{
    BoardsEntry entry{BoardsEntry::Kind::Usbip, {}, usbip::kDefaultPort};
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close == 1)
            return std::nullopt;
        // Of "fe80::1%25eth0" the two characters after '%' are erased, leaving "fe80::1%eth0", and
        // the address is checked in that form. A "%25" with no zone after it is left alone.
        std::string address(text.substr(1, close - 1));
        // RFC 6874 writes the zone's '%' as "%25" in a URL.
        if (const auto zone = address.find("%25"); zone != std::string::npos && zone + 3 < address.size())
            address.erase(zone + 1, 2);
        if (!usbip::isIpv6Address(address))
            return std::nullopt;
        entry.host = std::move(address);
        rest = text.substr(close + 1);
    } else {
        // The first colon ends the host, so an IPv6 address needs its brackets: a bare "::1" gives
        // an empty host and is refused.
        const auto colon = text.find(':');
        entry.host = std::string(text.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
        if (!validHostName(entry.host))
            return std::nullopt;
    }
    // What follows the host must be nothing or a colon and a port, so "[::1]x" is refused.
    if (!rest.empty()) {
        if (rest.front() != ':')
            return std::nullopt;
        const auto port = parsePort(rest.substr(1));
        if (!port)
            return std::nullopt;
        entry.port = *port;
    }
    return entry;
}

// "ca=FILE&cert=FILE&key=FILE", each at most once, in any order; a key
// only with a certificate.
std::optional<usbip::TlsClientSettings> parseTlsOptions(std::string_view text)
{
    usbip::TlsClientSettings settings;
    // Runs once even for empty text. An empty option, as after a bare '?' or a trailing '&', has
    // no '=' and makes the whole entry fail.
    for (bool more = true; more;) {
        const auto amp = text.find('&');
        const auto option = text.substr(0, amp);
        more = amp != std::string_view::npos;
        text = more ? text.substr(amp + 1) : std::string_view();
        const auto equals = option.find('=');
        // The first '=' parts name from value, so a value may hold further ones, but it may not be
        // empty.
        if (equals == std::string_view::npos || equals + 1 == option.size())
            return std::nullopt;
        const auto name = option.substr(0, equals);
        std::string* field = name == "ca" ? &settings.caFile
                             : name == "cert" ? &settings.certFile
                             : name == "key"  ? &settings.keyFile
                                              : nullptr;
        // Since empty values are refused above, a field that is filled already means a repeated
        // name.
        if (field == nullptr || !field->empty())
            return std::nullopt;
        *field = std::string(option.substr(equals + 1));
    }
    if (!settings.keyFile.empty() && settings.certFile.empty())
        return std::nullopt;
    return settings;
}

std::optional<BoardsEntry> parseEntry(std::string_view text)
{
    // Host and port mean nothing for this kind and the virtual one; makeSources does not look at
    // them.
    if (ascii::equalsIgnoringCase(text, "usb"))
        return BoardsEntry{BoardsEntry::Kind::Usb, {}, usbip::kDefaultPort};
    if (ascii::equalsIgnoringCase(text, "virtual"))
        return BoardsEntry{BoardsEntry::Kind::Virtual, {}, usbip::kDefaultPort};
    constexpr std::string_view scheme = "usbip://";
    if (ascii::startsWithIgnoringCase(text, scheme))
        return parseUsbipAuthority(text.substr(scheme.size()));
    constexpr std::string_view secure = "usbips://";
    if (!ascii::startsWithIgnoringCase(text, secure))
        return std::nullopt;
    const auto rest = text.substr(secure.size());
    const auto query = rest.find('?');
    auto entry = parseUsbipAuthority(rest.substr(0, query));
    if (!entry)
        return std::nullopt;
    // Without a query the entry still gets default settings, which mark it as a TLS one. An empty
    // result can therefore only come from options that did not parse.
    entry->tls = query == std::string_view::npos ? usbip::TlsClientSettings{}
                                                 : parseTlsOptions(rest.substr(query + 1));
    if (!entry->tls)
        return std::nullopt;
    return entry;
}

}  // namespace

// Problems are added to what the caller's list already holds.
std::vector<BoardsEntry> parseBoardsSetting(std::string_view setting, std::vector<SettingProblem>& problems)
{
    std::vector<BoardsEntry> entries;
    bool anyEntry = false;
    std::size_t pos = 0;
    while (pos < setting.size()) {
        // Separators cannot be escaped, so a file name in the TLS options cannot contain a comma
        // or white space.
        const auto isSeparator = [](char c) { return c == ',' || ascii::isSpace(c); };
        while (pos < setting.size() && isSeparator(setting[pos]))
            ++pos;
        auto end = pos;
        while (end < setting.size() && !isSeparator(setting[end]))
            ++end;
        // Only separators were left, as after the comma in "usb,".
        if (end == pos)
            break;
        const auto text = setting.substr(pos, end - pos);
        // Set for malformed entries too: the fallback to USB below is for a setting with no
        // entries, while one with only bad entries gives an empty list and its problems.
        anyEntry = true;
        if (auto entry = parseEntry(text))
            entries.push_back(*entry);
        else
            problems.push_back(SettingProblem{std::string(text), "expected usb, virtual, usbip://HOST[:PORT] or usbips://HOST[:PORT][?ca=FILE&cert=FILE&key=FILE]"});
        pos = end;
    }
    if (!anyEntry)
        entries.push_back(BoardsEntry{BoardsEntry::Kind::Usb, {}, usbip::kDefaultPort});
    return entries;
}

std::string boardsSettingInForce(const std::optional<std::string>& given)
{
    // A given setting wins even when it is empty, and parsing then falls back to USB without
    // asking the environment.
    if (given)
        return *given;
    const char* setting = std::getenv("BRENVO_BOARDS");
    // An empty variable counts as unset.
    return setting != nullptr && *setting != '\0' ? setting : "usb";
}

std::vector<std::unique_ptr<BoardSource>> makeSources(const std::vector<BoardsEntry>& entries)
{
    std::vector<std::unique_ptr<BoardSource>> sources;
    // Counts virtual entries only, so "virtual,usb,virtual" numbers its virtual boards 0 and 1,
    // each with firmware of its own.
    unsigned virtualBoards = 0;
    for (const auto& entry : entries) {
        switch (entry.kind) {
        case BoardsEntry::Kind::Usb:
            sources.push_back(makeLibusbSource());
            break;
        case BoardsEntry::Kind::Virtual:
            sources.push_back(std::make_unique<VirtualSource>(
                std::make_shared<board::BoardFirmware>(), virtualBoards++));
            break;
        case BoardsEntry::Kind::Usbip:
            sources.push_back(makeUsbipSource(entry.host, entry.port, entry.tls));
            break;
        }
    }
    return sources;
}

}  // namespace brenvo
