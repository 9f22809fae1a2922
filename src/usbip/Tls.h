#pragma once

// TLS under USB/IP, with OpenSSL: contexts for both ends, and the stream they
// wrap an accepted or connected socket in. TLS 1.2 at least; the client
// checks the server's certificate chain and its name, and a server that asks
// for client certificates refuses a client without one. Nothing is ever
// accepted unchecked. OpenSSL is in the TLS part (TlsPart.h), loaded by the
// first context made; a part that cannot be loaded is that context's error.

#include "Stream.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace brenvo::usbip {

class TlsEngine;

struct TlsClientSettings {
    std::string caFile;     // certificates to trust; empty: the system's store
    std::string certFile;   // this client's certificate chain, if it has one
    std::string keyFile;    // ... and its key (empty: in certFile)
    bool operator==(const TlsClientSettings&) const = default;
};

struct TlsServerSettings {
    std::string certFile;       // the server's certificate chain
    std::string keyFile;        // its key
    std::string clientCaFile;   // if set, clients need a certificate from these
};

// One SSL_CTX, shared by every connection it makes; immutable once made.
class TlsContext {
public:
    // Null with the reason in `error` when a file cannot be used, or the TLS
    // part cannot be loaded.
    static std::shared_ptr<const TlsContext> client(const TlsClientSettings& settings, std::string& error);
    static std::shared_ptr<const TlsContext> server(const TlsServerSettings& settings, std::string& error);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // A client stream to `host` (whose name, or address, the certificate
    // must carry), handshake still to come.
    std::unique_ptr<Stream> connect(Socket socket, const std::string& host) const;
    // A server stream on an accepted socket, handshake still to come.
    std::unique_ptr<Stream> accept(Socket socket) const;

private:
    explicit TlsContext(std::unique_ptr<const TlsEngine> engine);
    static std::shared_ptr<const TlsContext> wrap(std::unique_ptr<const TlsEngine> engine);
    std::unique_ptr<const TlsEngine> engine_;
};

// Whether bytes received where a USB/IP message was due are the start of a
// TLS record (a handshake or an alert): the peer speaks TLS.
bool looksLikeTls(std::span<const std::uint8_t> bytes);

}  // namespace brenvo::usbip
