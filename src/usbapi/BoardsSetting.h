#pragma once

#include "BoardSource.h"
#include "Tls.h"
#include "UsbipCodec.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo {

// One entry of the BRENVO_BOARDS setting.
struct BoardsEntry {
    enum class Kind { Usb, Virtual, Usbip } kind = Kind::Usb;
    std::string host;             // Usbip only
    std::uint16_t port = usbip::kDefaultPort;   // Usbip only
    std::optional<usbip::TlsClientSettings> tls = {};   // usbips:// entries
    bool operator==(const BoardsEntry&) const = default;
};

// An entry of the setting that was skipped, and why, for a person.
struct SettingProblem {
    std::string entry;
    std::string reason;
    bool operator==(const SettingProblem&) const = default;
};

// Parses the setting: entries separated by spaces or commas, each "usb",
// "virtual", "usbip://HOST[:PORT]" (HOST may be "[v6 address]", with a zone
// written "%" or "%25") or "usbips://HOST[:PORT]" for USB/IP over TLS, which
// may go on with "?ca=FILE&cert=FILE&key=FILE" (the CA to trust instead of
// the system's store; a client certificate and its key). An entry that does
// not parse is skipped and goes to `problems`. Empty means "usb".
std::vector<BoardsEntry> parseBoardsSetting(std::string_view setting, std::vector<SettingProblem>& problems);

// The setting in force, for messages: the one given, else BRENVO_BOARDS,
// else "usb".
std::string boardsSettingInForce(const std::optional<std::string>& given);

// Creates the sources the entries name, in order.
std::vector<std::unique_ptr<BoardSource>> makeSources(const std::vector<BoardsEntry>& entries);

}  // namespace brenvo
