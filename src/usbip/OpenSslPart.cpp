// The TLS part: everything that speaks OpenSSL, in a shared object of its
// own (TlsPart.h), linked against the system's libssl and libcrypto.

#include "TlsPart.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstring>
#include <type_traits>
#include <sys/socket.h>

namespace brenvo::usbip {

namespace {

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextFree>;

// The first of OpenSSL's queued errors, the cause the rest only wrap, in
// words; the queue is emptied.
std::string queuedErrors()
{
    const auto code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return {};
    // A failed system call (a missing file) carries its errno.
    const char* reason = ERR_SYSTEM_ERROR(code) ? std::strerror(ERR_GET_REASON(code)) : ERR_reason_error_string(code);
    return reason != nullptr ? reason : "error " + std::to_string(code);
}

// The socket under a TLS stream, as a BIO of our own: OpenSSL's socket BIO
// writes with write(), which raises SIGPIPE when the peer has gone, and a
// library must not kill a program that left SIGPIPE alone.
struct SocketEnd {
    int fd = -1;
    bool ended = false;   // the peer closed its side
};

int bioWrite(BIO* bio, const char* data, int size)
{
    auto* end = static_cast<SocketEnd*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const auto n = ::send(end->fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int bioRead(BIO* bio, char* data, int size)
{
    auto* end = static_cast<SocketEnd*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const auto n = ::recv(end->fd, data, static_cast<std::size_t>(size), 0);
    if (n == 0)
        end->ended = true;
    else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

long bioControl(BIO* bio, int command, long, void*)
{
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;   // nothing is held back
    case BIO_CTRL_EOF:
        return static_cast<SocketEnd*>(BIO_get_data(bio))->ended ? 1 : 0;
    default:
        return 0;
    }
}

int bioCreate(BIO* bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* socketMethod()
{
    // Made once and kept for the process, as OpenSSL's own methods are.
    static BIO_METHOD* const method = [] {
        auto* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brenvo socket");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_ctrl(m, bioControl);
        BIO_meth_set_create(m, bioCreate);
        return m;
    }();
    return method;
}

class TlsStream final : public Stream {
public:
    TlsStream(Socket socket, SslPtr ssl, bool client)
        : socket_(std::move(socket)), ssl_(std::move(ssl)), client_(client)
    {
        end_.fd = socket_.fd();
        BIO* bio = BIO_new(socketMethod());
        if (bio == nullptr) {
            fail(StreamFault::Tls, "cannot make a BIO: " + queuedErrors());
            return;
        }
        BIO_set_data(bio, &end_);
        SSL_set_bio(ssl_.get(), bio, bio);   // one reference, given to the SSL
    }

    ~TlsStream() override
    {
        // A close_notify, if it goes out at once; nobody waits for the answer.
        if (established_ && !broken_)
            SSL_shutdown(ssl_.get());
    }

    int fd() const override { return socket_.fd(); }
    bool secure() const override { return true; }

    StreamStatus handshake() override
    {
        if (established_)
            return StreamStatus::Done;
        if (broken_)
            return StreamStatus::Closed;
        ERR_clear_error();
        const int rc = SSL_do_handshake(ssl_.get());
        if (rc == 1) {
            established_ = true;
            wantsWrite_ = false;
            return StreamStatus::Done;
        }
        return settle(rc);
    }

    StreamStatus write(const std::uint8_t* data, std::size_t size, std::size_t& moved) override
    {
        moved = 0;
        if (broken_)
            return StreamStatus::Closed;
        ERR_clear_error();
        const int rc = SSL_write_ex(ssl_.get(), data, size, &moved);
        return rc == 1 ? done() : settle(rc);
    }

    StreamStatus read(std::uint8_t* data, std::size_t size, std::size_t& moved) override
    {
        moved = 0;
        if (broken_)
            return StreamStatus::Closed;
        ERR_clear_error();
        const int rc = SSL_read_ex(ssl_.get(), data, size, &moved);
        return rc == 1 ? done() : settle(rc);
    }

    bool buffered() const override { return !broken_ && SSL_has_pending(ssl_.get()) == 1; }
    std::string error() const override { return error_; }
    StreamFault fault() const override { return fault_; }
    bool wantsWrite() const override { return wantsWrite_; }

private:
    StreamStatus done()
    {
        wantsWrite_ = false;
        return StreamStatus::Done;
    }

    StreamStatus fail(StreamFault fault, std::string why)
    {
        broken_ = true;
        fault_ = fault;
        error_ = std::move(why);
        return StreamStatus::Closed;
    }

    // What a failed SSL call means for the caller.
    StreamStatus settle(int rc)
    {
        const int code = SSL_get_error(ssl_.get(), rc);
        wantsWrite_ = code == SSL_ERROR_WANT_WRITE;
        switch (code) {
        case SSL_ERROR_WANT_READ:
            return StreamStatus::WantRead;
        case SSL_ERROR_WANT_WRITE:
            return StreamStatus::WantWrite;
        case SSL_ERROR_ZERO_RETURN:
            // The peer closed (with SSL_OP_IGNORE_UNEXPECTED_EOF, also without
            // close_notify: USB/IP frames its own messages, so a cut one shows).
            broken_ = true;
            if (!established_)
                return fail(StreamFault::Tls, "the peer closed the connection during the TLS handshake");
            return StreamStatus::Closed;
        case SSL_ERROR_SYSCALL: {
            const int saved = errno;
            if (!established_)
                return fail(StreamFault::Tls, std::string("the peer closed the connection during the TLS handshake") +
                                                  (saved != 0 ? " (" + std::string(std::strerror(saved)) + ")" : ""));
            broken_ = true;
            return StreamStatus::Closed;
        }
        default:
            break;
        }
        auto queued = queuedErrors();
        if (client_) {
            const long verdict = SSL_get_verify_result(ssl_.get());
            if (verdict != X509_V_OK)
                return fail(StreamFault::Untrusted, X509_verify_cert_error_string(verdict));
        }
        return fail(StreamFault::Tls, queued.empty() ? "TLS failed" : queued);
    }

    SocketEnd end_;
    Socket socket_;
    SslPtr ssl_;   // after socket_: freed first
    bool client_;
    bool established_ = false;
    bool broken_ = false;
    bool wantsWrite_ = false;
    StreamFault fault_ = StreamFault::None;
    std::string error_;
};

// What both ends set alike.
ContextPtr newContext(const SSL_METHOD* method, std::string& error)
{
    ContextPtr context(SSL_CTX_new(method));
    if (!context) {
        error = "cannot make a TLS context: " + queuedErrors();
        return context;
    }
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // One recv for a record's header and body and whatever follows it, not one
    // each: readers ask buffered() before they wait on the socket.
    SSL_CTX_set_read_ahead(context.get(), 1);
    return context;
}

// Loads a certificate chain and its key; false with the reason.
bool loadIdentity(SSL_CTX* context, const std::string& certFile, const std::string& keyFile, std::string& error)
{
    const auto& key = keyFile.empty() ? certFile : keyFile;
    if (SSL_CTX_use_certificate_chain_file(context, certFile.c_str()) != 1) {
        error = "cannot use the certificate " + certFile + ": " + queuedErrors();
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = "cannot use the key " + key + ": " + queuedErrors();
        return false;
    }
    if (SSL_CTX_check_private_key(context) != 1) {
        error = "the key " + key + " does not belong to the certificate " + certFile;
        ERR_clear_error();
        return false;
    }
    return true;
}

class OpenSslContext final : public TlsEngine {
public:
    explicit OpenSslContext(ContextPtr context) : context_(std::move(context)) {}

    std::unique_ptr<Stream> connect(Socket socket, const std::string& address, bool literal) const override
    {
        SslPtr ssl(SSL_new(context_.get()));
        if (!ssl)
            return nullptr;
        // A check that cannot be set up is no connection, never an unchecked one.
        const bool checked = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), address.c_str()) == 1
                                     : SSL_set1_host(ssl.get(), address.c_str()) == 1
                                           && SSL_set_tlsext_host_name(ssl.get(), address.c_str()) == 1;
        if (!checked) {
            ERR_clear_error();
            return nullptr;
        }
        SSL_set_connect_state(ssl.get());
        return std::make_unique<TlsStream>(std::move(socket), std::move(ssl), true);
    }

    std::unique_ptr<Stream> accept(Socket socket) const override
    {
        SslPtr ssl(SSL_new(context_.get()));
        if (!ssl)
            return nullptr;
        SSL_set_accept_state(ssl.get());
        return std::make_unique<TlsStream>(std::move(socket), std::move(ssl), false);
    }

private:
    ContextPtr context_;
};

std::unique_ptr<TlsEngine> clientContext(const TlsClientSettings& settings, std::string& error)
{
    auto context = newContext(TLS_client_method(), error);
    if (!context)
        return nullptr;
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    const bool trusted = settings.caFile.empty()
                             ? SSL_CTX_set_default_verify_paths(context.get()) == 1
                             : SSL_CTX_load_verify_locations(context.get(), settings.caFile.c_str(), nullptr) == 1;
    if (!trusted) {
        error = (settings.caFile.empty() ? std::string("cannot load the system's certificates")
                                         : "cannot use the CA file " + settings.caFile) +
                ": " + queuedErrors();
        return nullptr;
    }
    if (!settings.certFile.empty() && !loadIdentity(context.get(), settings.certFile, settings.keyFile, error))
        return nullptr;
    return std::make_unique<OpenSslContext>(std::move(context));
}

std::unique_ptr<TlsEngine> serverContext(const TlsServerSettings& settings, std::string& error)
{
    auto context = newContext(TLS_server_method(), error);
    if (!context)
        return nullptr;
    if (!loadIdentity(context.get(), settings.certFile, settings.keyFile, error))
        return nullptr;
    if (!settings.clientCaFile.empty()) {
        if (SSL_CTX_load_verify_locations(context.get(), settings.clientCaFile.c_str(), nullptr) != 1) {
            error = "cannot use the client CA file " + settings.clientCaFile + ": " + queuedErrors();
            return nullptr;
        }
        // The names of the CAs go to the client, so it can pick its certificate.
        if (auto* names = SSL_load_client_CA_file(settings.clientCaFile.c_str()))
            SSL_CTX_set_client_CA_list(context.get(), names);
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    // Connections are few and long; tickets would only cost a flight.
    SSL_CTX_set_num_tickets(context.get(), 0);
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
    return std::make_unique<OpenSslContext>(std::move(context));
}

constexpr TlsPart kPart{kTlsPartVersion, clientContext, serverContext};

}  // namespace

}  // namespace brenvo::usbip

BRENVO_TLS_PART_EXPORT const brenvo::usbip::TlsPart* brenvo_tls_part()
{
    return &brenvo::usbip::kPart;
}
static_assert(std::is_same_v<decltype(&brenvo_tls_part), brenvo::usbip::TlsPartEntry>);
