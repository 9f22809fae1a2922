// The server name a TLS client tells the server (SNI): the host name it was
// given, never an address, which the TLS standard does not allow there. Seen
// from a TLS server of the test's own that reads what came.

#include "BoardProtocol.h"
#include "TestPki.h"
#include "Tls.h"
#include "UsbLibrary.h"
#include "UsbipSocket.h"
#include "sources/usbip/UsbipSource.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

namespace brenvo::usbip {
namespace {

struct FreeContext {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct FreeSsl {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Accepts TLS clients on one address and keeps the server name each sent
// (none: the client sent no SNI), then closes the connection.
class NameReadingServer {
public:
    NameReadingServer(const std::string& address, const test::Issued& identity)
        : context_(SSL_CTX_new(TLS_server_method()))
    {
        std::string error;
        listener_ = listenTcp(address, 0, error);
        if (!listener_)
            return;
        SSL_CTX_use_certificate_chain_file(context_.get(), identity.cert.c_str());
        SSL_CTX_use_PrivateKey_file(context_.get(), identity.key.c_str(), SSL_FILETYPE_PEM);
        thread_ = std::thread([this] { serve(); });
    }
    ~NameReadingServer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    bool listening() const { return static_cast<bool>(listener_); }
    std::uint16_t port() const { return localPort(listener_); }
    std::vector<std::optional<std::string>> names() const
    {
        std::lock_guard lock(mutex_);
        return names_;
    }

private:
    void serve()
    {
        while (!stop_) {
            pollfd p{listener_.fd(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            Socket client(::accept(listener_.fd(), nullptr, nullptr));
            if (!client)
                continue;
            const std::unique_ptr<SSL, FreeSsl> ssl(SSL_new(context_.get()));
            SSL_set_fd(ssl.get(), client.fd());
            const bool shook = SSL_accept(ssl.get()) == 1;
            const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
            {
                std::lock_guard lock(mutex_);
                names_.push_back(name != nullptr ? std::optional<std::string>(name) : std::nullopt);
            }
            if (shook)
                SSL_shutdown(ssl.get());
        }
    }

    std::unique_ptr<SSL_CTX, FreeContext> context_;
    Socket listener_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::optional<std::string>> names_;
};

TEST(TlsServerName, IsTheHostNameAndNeverAnAddress)
{
    test::TestPki pki;
    const auto identity = pki.server();
    const struct {
        const char* listen;
        const char* host;                  // as the entry names the server
        std::optional<std::string> sent;   // the name the server sees
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", std::nullopt},
        {"::1", "::1", std::nullopt},
        {"127.0.0.1", "localhost", "localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        NameReadingServer server(c.listen, identity);
        if (!server.listening()) {
            ASSERT_STREQ(c.listen, "::1") << "cannot listen on " << c.listen;
            continue;   // a machine without IPv6 loopback
        }
        UsbLibrary library(makeUsbipSource(c.host, server.port(), TlsClientSettings{pki.caFile(), "", ""}));
        std::vector<Failure> problems;
        library.listBoards(board::kDeviceSelector, false, &problems);
        const auto names = server.names();
        ASSERT_FALSE(names.empty()) << "no client came";
        for (const auto& name : names)
            EXPECT_EQ(name, c.sent) << name.value_or("(none)");
    }
}

}  // namespace
}  // namespace brenvo::usbip
