#pragma once

// The boundary between the programs and the TLS part (libbrenvo-tls.so), the
// one object that links OpenSSL: loaded on first use, so that a program that
// never speaks TLS never maps libssl. Both sides are built together, so C++
// crosses it; the version, read first, refuses a part of another build.

#include "Stream.h"
#include "Tls.h"
#include "TlsPartBuild.h"

#include <memory>
#include <string>

namespace brenvo::usbip {

// An OpenSSL context, as the part makes it; TlsContext wraps it.
class TlsEngine {
public:
    virtual ~TlsEngine() = default;
    // A client stream; the certificate must carry `address`: as an IP
    // address where `literal`, else as a DNS name. Null where that check
    // cannot be set up.
    virtual std::unique_ptr<Stream> connect(Socket socket, const std::string& address, bool literal) const = 0;
    virtual std::unique_ptr<Stream> accept(Socket socket) const = 0;
};

// What the part's entry point returns. `version` stays the first member in
// every version of this table.
struct TlsPart {
    const char* version;
    // Null with the reason in `error` when a file cannot be used.
    std::unique_ptr<TlsEngine> (*client)(const TlsClientSettings& settings, std::string& error);
    std::unique_ptr<TlsEngine> (*server)(const TlsServerSettings& settings, std::string& error);
};

// The project's version and this table's revision: raise the revision when
// the table, TlsEngine, Stream or the settings change.
inline constexpr char kTlsPartVersion[] = BRENVO_TLS_PART_PROJECT_VERSION "/1";

// The entry point's name, and its type.
inline constexpr char kTlsPartEntry[] = "brenvo_tls_part";
using TlsPartEntry = const TlsPart* (*)();

}  // namespace brenvo::usbip

// How a part defines the entry point, the one symbol it exports.
#define BRENVO_TLS_PART_EXPORT extern "C" __attribute__((visibility("default")))
