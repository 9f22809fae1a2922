#include "Tls.h"

#include "NameLookup.h"
#include "TlsPart.h"
#include "TlsPartLoader.h"

namespace brenvo::usbip {

TlsContext::TlsContext(std::unique_ptr<const TlsEngine> engine) : engine_(std::move(engine)) {}

TlsContext::~TlsContext() = default;

std::shared_ptr<const TlsContext> TlsContext::wrap(std::unique_ptr<const TlsEngine> engine)
{
    return engine ? std::shared_ptr<const TlsContext>(new TlsContext(std::move(engine))) : nullptr;
}

std::shared_ptr<const TlsContext> TlsContext::client(const TlsClientSettings& settings, std::string& error)
{
    const auto* part = loadTlsPart(error);
    return part != nullptr ? wrap(part->client(settings, error)) : nullptr;
}

std::shared_ptr<const TlsContext> TlsContext::server(const TlsServerSettings& settings, std::string& error)
{
    const auto* part = loadTlsPart(error);
    return part != nullptr ? wrap(part->server(settings, error)) : nullptr;
}

std::unique_ptr<Stream> TlsContext::connect(Socket socket, const std::string& host) const
{
    // A zone names a link of this machine, not part of the server's address.
    const auto address = host.substr(0, host.find('%'));
    // An address must be in the certificate as one; a name as a name.
    const bool literal = isIpv6Address(address) || address.find_first_not_of("0123456789.") == std::string::npos;
    return engine_->connect(std::move(socket), address, literal);
}

std::unique_ptr<Stream> TlsContext::accept(Socket socket) const
{
    return engine_->accept(std::move(socket));
}

bool looksLikeTls(std::span<const std::uint8_t> bytes)
{
    // A record's type (21 alert, 22 handshake), then its major version, 3.
    return bytes.size() >= 2 && (bytes[0] == 21 || bytes[0] == 22) && bytes[1] == 3;
}

}  // namespace brenvo::usbip
