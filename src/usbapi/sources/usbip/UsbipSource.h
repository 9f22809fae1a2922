#pragma once

#include "BoardSource.h"
#include "Tls.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace brenvo {

// How long an import is kept after its last pipe closed, for the next command
// to reuse; and how long a board released that long ago still counts as there
// when the server leaves it out of its list (usbipd does, while it resets it).
inline constexpr std::chrono::milliseconds kUsbipImportLinger{300};
inline constexpr std::chrono::milliseconds kUsbipResetAllowance{2000};

// The trace line's words when a server broke an import that a request
// followed before its reply, and the source waits for the reply from then on.
inline constexpr const char* kLockStepWords = "the server took no request behind the import: asking in turn";

// The boards a USB/IP server exports; with `tls`, over TLS (usbips://).
std::unique_ptr<BoardSource> makeUsbipSource(const std::string& host, std::uint16_t port,
                                             const std::optional<usbip::TlsClientSettings>& tls = std::nullopt);

}  // namespace brenvo
