#pragma once

// Finds and loads the TLS part (TlsPart.h), once per process, the first time
// a TLS context is made.

#include <string>

namespace brenvo::usbip {

struct TlsPart;

// The part, or null with the reason in `error` (missing, unreadable, of
// another version; the loader's own words). Thread-safe; the outcome is kept
// for the process.
const TlsPart* loadTlsPart(std::string& error);

}  // namespace brenvo::usbip
