// A TLS part of another version, as a stale build or another install would
// leave: the entry point is there, its table is not this build's. A loader
// that used it past the version would call a null function.

#include "TlsPart.h"

BRENVO_TLS_PART_EXPORT const brenvo::usbip::TlsPart* brenvo_tls_part()
{
    static const brenvo::usbip::TlsPart other{"0.9.0/1", nullptr, nullptr};
    return &other;
}
