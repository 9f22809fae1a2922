// What the listing and a board's choice both ask: the library for a setting,
// the time-out rule, and the warning of sources that could not be asked.
// None of these needs the GIL; warnOf takes it for its warnings.
#pragma once

#include "Failure.h"
#include "ModuleTypes.h"
#include "UsbLibrary.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brenvo::python {

// The library for `setting` (None: BRENVO_BOARDS), capturing where
// BRENVO_CAPTURE says; a setting it cannot use, or a capture file that cannot
// be written, is refused before any board is asked.
std::unique_ptr<UsbLibrary> makeLibrary(const std::optional<std::string>& setting);

// timeout_ms by brenvo-cli's --timeout rule, or TypeError / ValueError.
std::uint32_t timeoutOf(const IntegerArgument& timeout);

inline std::chrono::milliseconds budgetOf(std::uint32_t timeoutMs)
{
    return std::chrono::milliseconds(timeoutMs);
}

// Warns of the sources that could not be asked, when others answered.
void warnOf(const std::vector<Failure>& problems);

}  // namespace brenvo::python
