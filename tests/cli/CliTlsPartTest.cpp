// brenvo-cli with a TLS part it cannot use: a usbips:// entry fails with its
// record (tls_failed, step handshake, the loader's words) and exit status 1,
// and nothing goes to the server, in the clear or otherwise.
#include "BrokenTlsParts.h"
#include "CliRun.h"
#include "TestPki.h"

#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

namespace brenvo::clitest {

namespace {

// A plain TCP listener on loopback that only counts who connected.
class Listener {
public:
    Listener() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))
    {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof where;
        if (::bind(socket_.fd(), reinterpret_cast<sockaddr*>(&where), size) == 0 && ::listen(socket_.fd(), 8) == 0
            && ::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&where), &size) == 0)
            port_ = ntohs(where.sin_port);
    }
    std::uint16_t port() const { return port_; }
    // Whether a connection is waiting to be accepted.
    bool connectedTo()
    {
        UniqueFd accepted(::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        return accepted || (errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    UniqueFd socket_;
    std::uint16_t port_ = 0;
};

TEST(CliTlsPart, AUsbipsEntryWithAPartItCannotUseFailsWithItsRecordAndSendsNothing)
{
    test::TestPki pki;
    for (const auto& part : usbip::test::brokenTlsParts(pki.directory())) {
        SCOPED_TRACE(part.name);
        Listener server;
        ASSERT_NE(server.port(), 0);
        const auto entry = "usbips://127.0.0.1:" + std::to_string(server.port()) + "?ca=" + pki.caFile();
        for (const bool json : {true, false}) {
            std::vector<std::string> arguments{"--boards", entry, "add", "2", "3"};
            if (json)
                arguments.insert(arguments.begin(), "--json");
            const auto run = runCli(arguments, {.environment = {{usbip::test::kTlsPartVariable, part.path}},
                                                .withoutFileAccessOverride = part.unreadable});
            if (run.exitCode == kCannotDropFileAccessOverride) {
                std::cout << "not checked: running as root, the right to bypass file permissions cannot be dropped\n";
                continue;
            }
            EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
            const auto& said = json ? run.out : run.err;
            if (json) {
                EXPECT_NE(said.find("\"reason\": \"tls_failed\", \"step\": \"handshake\""), std::string::npos)
                    << said;
            }
            EXPECT_NE(said.find("securing the connection (TLS): the TLS handshake failed (TLS support is not "
                                "installed: " + part.words),
                      std::string::npos)
                << said;
        }
        EXPECT_FALSE(server.connectedTo());
    }
}

}  // namespace

}  // namespace brenvo::clitest
