// USB/IP over TLS: the library's usbips:// source against the server core
// with TLS, in-process. Handshakes that must fail end within the command's
// budget, each with its reason and words; ones that must work carry the
// board's commands as plain USB/IP does. And the allow-list.

#include "AllowList.h"
#include "BoardDescriptors.h"
#include "BoardProtocol.h"
#include "CommandScope.h"
#include "Failure.h"
#include "TestPki.h"
#include "Tls.h"
#include "UsbLibrary.h"
#include "UsbipServer.h"
#include "sources/usbip/UsbipSource.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <thread>

namespace brenvo::usbip {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSelector = board::kDeviceSelector;
// What a command may run past its budget on a shared machine.
constexpr auto kOverrun = 300ms;

// Cuts to whole milliseconds, so 1300.9 ms prints as 1300; it serves printed text only, and the
// time limits are checked on the full duration.
std::int64_t ms(Clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The server core on a thread of its own, on a free loopback port.
class ServerThread {
public:
    // Takes the options by value and overwrites address and port in its own copy, so a test can
    // start several servers from one ServerOptions. Port 0 lets the system pick a free port, which
    // port() tells afterwards.
    explicit ServerThread(ServerOptions options, const std::string& address = "127.0.0.1")
    {
        options.address = address;
        options.port = 0;
        // Lines may come from the server's thread while a test reads the log, hence the lock on
        // both sides.
        server_ = std::make_unique<UsbipServer>(options, [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            log_.push_back(line);
        });
        std::string error;
        // Listening comes before the thread starts: once the constructor returns, port() is known
        // and a client can connect even if run() has not been reached. A throw here leaves no
        // running thread behind.
        if (!server_->listen(error))
            throw std::runtime_error("cannot listen: " + error);
        thread_ = std::thread([this] { server_->run(); });
    }
    // The thread uses the server, the mutex and the log, so it has to be joined before any member
    // is destroyed.
    ~ServerThread() { stop(); }
    // Stops the server and waits until it has.
    void stop()
    {
        server_->stop();
        // A test may stop the server itself and the destructor then stops it again; the second
        // time there is nothing left to join.
        if (thread_.joinable())
            thread_.join();
    }

    std::uint16_t port() const { return server_->port(); }
    ServerCounts counts() const { return server_->counts(); }

    // Whether a log line holding `text` came within the wait.
    bool logged(const std::string& text, std::chrono::milliseconds wait = 2s) const
    {
        const auto until = deadlineAfter(wait);
        // The log is searched at least once, however short the wait. The lock is let go before
        // each sleep, otherwise the server could not add the line being waited for.
        do {
            {
                std::lock_guard lock(mutex_);
                for (const auto& line : log_)
                    if (line.find(text) != std::string::npos)
                        return true;
            }
            std::this_thread::sleep_for(10ms);
        } while (Clock::now() < until);
        return false;
    }
    std::vector<std::string> log() const
    {
        std::lock_guard lock(mutex_);
        return log_;
    }

private:
    std::unique_ptr<UsbipServer> server_;
    std::thread thread_;
    // Guards log_, which the server's callback fills and the test reads.
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
};

// Makes the TLS identity for a ServerOptions. With a client CA, clients have to show a certificate
// from it; tests that leave it at its default are served without one.
std::shared_ptr<const TlsContext> serverContext(const test::Issued& identity, const std::string& clientCa = "")
{
    std::string error;
    auto context = TlsContext::server({identity.cert, identity.key, clientCa}, error);
    // Throwing stops the test with the reason. A null context put into the options would start a
    // plain server, and the test would then check something else.
    if (!context)
        throw std::runtime_error(error);
    return context;
}

// The addition through the library: 200 + 100 gives the low byte, 44.
std::optional<std::uint8_t> add(UsbLibrary& library)
{
    // One budget of 1000 ms covers both opens, the write and the read together.
    const CommandScope command(1000ms);
    const auto out = library.open(0, kSelector, board::kPipeName, kDirectionOut, 0);
    const auto in = library.open(0, kSelector, board::kPipeName, kDirectionIn, 0);
    std::optional<std::uint8_t> answer;
    const std::uint8_t packet[] = {board::kCommandAdd, 200, 100};
    std::uint32_t count = 0;
    std::uint8_t reply = 0;
    // Each step is tried only if the one before it worked, and the answer stays empty on any
    // failure or when the read did not bring exactly one byte. 200 + 100 is 300, which is 256 +
    // 44, so a caller compares with 44.
    if (out != INVALID_HANDLE_VALUE && in != INVALID_HANDLE_VALUE
        && library.write(out, packet, sizeof packet, &count, 1000) != 0
        && library.read(in, &reply, 1, &count, 1000) != 0 && count == 1)
        answer = reply;
    // Both are closed on every path, also when an open returned INVALID_HANDLE_VALUE.
    library.close(out);
    library.close(in);
    return answer;
}

// GoogleTest makes a new fixture for each test, so certificates and files written to the PKI's
// directory are not shared between tests.
class Tls : public ::testing::Test {
protected:
    test::TestPki pki;
};

// One server certificate has to fit all three ways of naming the server. Each case runs the
// addition and then checks the source's name, where an IPv6 address stands in brackets so that the
// port can follow it.
TEST_F(Tls, TheBoardWorksOverTlsWithTheCaFromTheEntry)
{
    ServerOptions options;
    options.tls = serverContext(pki.server());
    struct Case {
        const char* listen;
        const char* host;     // as the entry names the server
        const char* source;   // the source's name, less the port
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", "usbips://127.0.0.1:"},   // the certificate's IP entry
        {"127.0.0.1", "localhost", "usbips://localhost:"},   // its DNS entry
        {"::1", "::1", "usbips://[::1]:"},                   // its IPv6 entry
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        ServerThread server(options, c.listen);
        UsbLibrary library(makeUsbipSource(c.host, server.port(), TlsClientSettings{pki.caFile(), "", ""}));
        EXPECT_EQ(add(library), 44);
        const auto boards = library.listBoards(kSelector, false, nullptr);
        ASSERT_EQ(boards.size(), 1u);
        // The port is different on each run, so it is added to the expected name here.
        EXPECT_EQ(boards[0].source, c.source + std::to_string(server.port()));
    }
}

TEST_F(Tls, TheSystemStoreIsTrustedWhenTheEntryNamesNoCa)
{
    ServerOptions options;
    options.tls = serverContext(pki.server());
    ServerThread server(options);
    // OpenSSL's default paths honour SSL_CERT_FILE: the test CA stands in for the store.
    const char* before = std::getenv("SSL_CERT_FILE");
    // A copy, because the pointer from getenv may no longer be valid once setenv has changed the
    // variable.
    const std::string saved = before != nullptr ? before : "";
    ::setenv("SSL_CERT_FILE", pki.caFile().c_str(), 1);
    // The variable is put back before the first command runs, so the addition works only if the CA
    // was read while the source was being made.
    UsbLibrary library(makeUsbipSource("127.0.0.1", server.port(), TlsClientSettings{}));
    // A variable that was not set is removed again; setting it to an empty value would be a
    // different state for later tests in this process.
    if (before != nullptr)
        ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
    else
        ::unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(add(library), 44);
}

TEST_F(Tls, AClientCertificateFromTheClientCaIsServed)
{
    ServerOptions options;
    // The CA file serves both sides: here the server checks clients against it, and below the
    // client checks the server against it.
    options.tls = serverContext(pki.server(), pki.caFile());
    ServerThread server(options);
    const auto client = pki.client();
    UsbLibrary library(makeUsbipSource("127.0.0.1", server.port(), TlsClientSettings{pki.caFile(), client.cert,
                                                                                     client.key}));
    EXPECT_EQ(add(library), 44);
}

// cert= alone names a file that holds the key too; one that holds none is
// refused for the key= it lacks, before anything is sent.
TEST_F(Tls, ACertificateWithoutItsKeyNeedsKeyAndOneWithItIsServed)
{
    ServerOptions options;
    options.tls = serverContext(pki.server(), pki.caFile());
    ServerThread server(options);
    const auto client = pki.client();
    {
        UsbLibrary library(makeUsbipSource("127.0.0.1", server.port(),
                                           TlsClientSettings{pki.caFile(), client.cert, ""}));
        std::vector<Failure> problems;
        EXPECT_TRUE(library.listBoards(kSelector, false, &problems).empty());
        ASSERT_EQ(problems.size(), 1u);
        // rfind with position 0 matches only at the very start, so the detail has to begin with
        // these words.
        EXPECT_EQ(problems[0].detail.rfind("cert= needs key= (" + client.cert + " holds no private key)", 0), 0u)
            << problems[0].detail;
        // The server's lines about a connection hold the word "client", so a log without it shows
        // that no connection was noted.
        for (const auto& line : server.log())
            EXPECT_EQ(line.find("client"), std::string::npos) << line;
    }
    const auto both = pki.directory() + "/both.pem";
    {
        // The block closes the stream, which writes out its buffer, before the library opens the
        // file.
        std::ofstream out(both);
        for (const auto& part : {client.cert, client.key})
            out << std::ifstream(part).rdbuf();
    }
    // The key setting is left out again as in the refused case; only the file's content differs.
    UsbLibrary library(makeUsbipSource("127.0.0.1", server.port(), TlsClientSettings{pki.caFile(), both, ""}));
    EXPECT_EQ(add(library), 44);
}

// A listener that accepts and never says a word: the handshake's silence.
class SilentListener {
public:
    // The thread starts last, when the listener it polls is in place.
    SilentListener()
    {
        std::string error;
        listener_ = listenTcp("127.0.0.1", 0, error);
        thread_ = std::thread([this] {
            // Accepted sockets are kept open until the thread ends. If they were dropped, the
            // client would see a closed connection, which is a different failure from silence.
            std::vector<Socket> held;
            while (!stop_) {
                pollfd p{listener_.fd(), POLLIN, 0};
                // The wait of 20 ms bounds how long the destructor waits for the thread to notice
                // stop_.
                if (::poll(&p, 1, 20) > 0)
                    held.emplace_back(::accept(listener_.fd(), nullptr, nullptr));
            }
        });
    }
    // The flag is set before the join; the other way round the join would never return.
    ~SilentListener()
    {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return localPort(listener_); }

private:
    Socket listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Each row pairs one kind of server with one client and names the reason, step and words of the
// single failure expected. The listing runs under a budget of 1000 ms, and afterwards the server's
// log and counts are checked for the rows where a TLS client met a TLS server.
TEST_F(Tls, HandshakesThatMustFailEndWithinTheBudgetAndSayWhy)
{
    enum class Server { Tls, TlsWantingClients, Plain, Silent };
    struct Case {
        const char* name;
        // The two numbers after the addresses bound the validity relative to now: -3 and -1 lie
        // both in the past, 1 and 3 both ahead. The last flag has the certificate issued by a CA
        // the client does not trust.
        test::TestPki::Request serverCert;
        Server server;
        bool clientTls;
        bool clientCert;
        std::string host;
        FailureReason reason;
        FailureStep step;
        const char* words;   // in the record's detail
    };
    const std::vector<std::string> here = {"127.0.0.1"};
    const Case cases[] = {
        {"expired certificate", {"expired", {"localhost"}, here, -3, -1}, Server::Tls, true, false, "127.0.0.1",
         FailureReason::Untrusted, FailureStep::Handshake, "certificate has expired"},
        {"not yet valid certificate", {"future", {"localhost"}, here, 1, 3}, Server::Tls, true, false, "127.0.0.1",
         FailureReason::Untrusted, FailureStep::Handshake, "certificate is not yet valid"},
        {"wrong host name", {"other-name", {"elsewhere.example"}, {}}, Server::Tls, true, false, "localhost",
         FailureReason::Untrusted, FailureStep::Handshake, "hostname mismatch"},
        {"wrong address", {"other-address", {"localhost"}, {"192.0.2.7"}}, Server::Tls, true, false, "127.0.0.1",
         FailureReason::Untrusted, FailureStep::Handshake, "IP address mismatch"},
        {"untrusted CA", {"stranger", {"localhost"}, here, -1, 1, true}, Server::Tls, true, false, "127.0.0.1",
         FailureReason::Untrusted, FailureStep::Handshake, "unable to get local issuer certificate"},
        {"no client certificate where one is required", {"server", {"localhost"}, here}, Server::TlsWantingClients,
         true, false, "127.0.0.1", FailureReason::TlsFailed, FailureStep::Handshake, "certificate required"},
        {"plain USB/IP to a TLS port", {"server", {"localhost"}, here}, Server::Tls, false, false, "127.0.0.1",
         FailureReason::Gone, FailureStep::DeviceList, "use usbips://"},
        {"TLS to a plain port", {}, Server::Plain, true, false, "127.0.0.1", FailureReason::TlsFailed,
         FailureStep::Handshake, "closed the connection during the TLS handshake"},
        {"TLS to a port that never answers", {}, Server::Silent, true, false, "127.0.0.1", FailureReason::TimedOut,
         FailureStep::Handshake, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerOptions options;
        // Only these two kinds get a context. Without one the server core speaks plain USB/IP,
        // which the row with the plain port relies on.
        if (c.server == Server::Tls || c.server == Server::TlsWantingClients)
            options.tls = serverContext(pki.issue(c.serverCert),
                                        c.server == Server::TlsWantingClients ? pki.caFile() : "");
        // Just one of the two is started. Both are declared out here so that the one in use
        // outlives the library and its log can still be read at the end of the round.
        std::optional<ServerThread> server;
        std::optional<SilentListener> silent;
        std::uint16_t port = 0;
        if (c.server == Server::Silent) {
            port = silent.emplace().port();
        } else {
            server.emplace(options);
            port = server->port();
        }
        std::optional<TlsClientSettings> tls;
        if (c.clientTls)
            tls = TlsClientSettings{pki.caFile(), "", ""};
        UsbLibrary library(makeUsbipSource(c.host, port, tls));
        std::vector<Failure> problems;
        const auto started = Clock::now();
        {
            const CommandScope command(1000ms);
            EXPECT_TRUE(library.listBoards(kSelector, false, &problems).empty());
        }
        const auto took = Clock::now() - started;
        // The limit is the budget plus the overrun, 1300 ms in all, so a handshake that ignores
        // the budget fails here.
        EXPECT_LT(took, 1000ms + kOverrun) << ms(took);
        ASSERT_EQ(problems.size(), 1u);
        const auto& failure = problems[0];
        EXPECT_EQ(failure.reason, c.reason) << reasonName(failure.reason);
        EXPECT_EQ(failure.step, c.step) << stepName(failure.step);
        EXPECT_NE(failure.detail.find(c.words), std::string::npos) << failure.detail;
        std::cout << "[ handshake ] " << c.name << ": " << ms(took) << " ms: " << describe(failure) << "\n";
        // The silent server must really have been waited for: a failure after less than half the
        // budget would mean the client gave up early.
        if (c.reason == FailureReason::TimedOut) {
            EXPECT_GE(failure.waited, 500ms);
        }
        // The server saw the handshake fail too: nothing went on in the clear.
        if (server && c.clientTls && c.server != Server::Plain) {
            // The client can be done before the server has written its line, so this waits for it,
            // up to two seconds by default.
            EXPECT_TRUE(server->logged("TLS handshake failed")) << testing::PrintToString(server->log());
            // ... and counted it as a refusal, logged after the count.
            EXPECT_GE(server->counts().refusedTls, 1u);
            // No board may be handed out on a connection whose handshake failed.
            EXPECT_EQ(server->counts().imports, 0u);
        }
    }
}

TEST_F(Tls, AFileThatCannotBeUsedFailsEveryCommandWithoutConnecting)
{
    ServerOptions options;
    ServerThread server(options);   // plain: a fall-back would be served here
    UsbLibrary library(makeUsbipSource("127.0.0.1", server.port(),
                                       TlsClientSettings{pki.directory() + "/missing.pem", "", ""}));
    std::vector<Failure> problems;
    EXPECT_TRUE(library.listBoards(kSelector, false, &problems).empty());
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].reason, FailureReason::TlsFailed);
    EXPECT_NE(problems[0].detail.find("missing.pem"), std::string::npos) << problems[0].detail;
    // Gives a connection that should not exist time to show up in the log; checking at once could
    // miss it.
    std::this_thread::sleep_for(100ms);
    for (const auto& line : server.log())
        EXPECT_EQ(line.find("client"), std::string::npos) << line;
}

// Each row spoils one of the three files and leaves the others good, so the error can only be
// about that one. The words looked for are the file's name or, for the mixed pair, the mismatch of
// the keys.
TEST(TlsServerContext, RefusesFilesThatDoNotMakeAnIdentity)
{
    test::TestPki pki;
    const auto server = pki.server();
    const auto other = pki.client();
    struct Case {
        const char* name;
        TlsServerSettings settings;
        const char* words;
    };
    const Case cases[] = {
        {"missing certificate", {pki.directory() + "/none.pem", server.key, ""}, "none.pem"},
        {"missing key", {server.cert, pki.directory() + "/none.key", ""}, "none.key"},
        {"key of another certificate", {server.cert, other.key, ""}, "key values mismatch"},
        {"missing client CA", {server.cert, server.key, pki.directory() + "/none-ca.pem"}, "none-ca.pem"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(TlsContext::server(c.settings, error), nullptr) << c.name;
        EXPECT_NE(error.find(c.words), std::string::npos) << c.name << ": " << error;
    }
}

// --- the allow-list ---

TEST(AllowList, ParsesRanges)
{
    struct Case {
        const char* text;
        bool valid;
        int family;
        unsigned prefix;
    };
    // For a mapped range the prefix counts from the 96 fixed bits: /104 becomes 104 - 96 = 8 and
    // /96 becomes 0. /95 is refused, as it would reach past the mapped addresses and has no IPv4
    // form.
    const Case cases[] = {
        {"192.0.2.0/24", true, AF_INET, 24},   {"192.0.2.7", true, AF_INET, 32},
        {"0.0.0.0/0", true, AF_INET, 0},       {"2001:db8::/32", true, AF_INET6, 32},
        {"::1", true, AF_INET6, 128},          {"192.0.2.7/24", false, 0, 0},   // bits past the prefix
        {"192.0.2.0/33", false, 0, 0},         {"2001:db8::/129", false, 0, 0},
        {"192.0.2.0/", false, 0, 0},           {"lab.example", false, 0, 0},
        {"", false, 0, 0},                     {"192.0.2.0/-1", false, 0, 0},
        // IPv4-mapped: kept as the IPv4 range, as clients are.
        {"::ffff:127.0.0.1", true, AF_INET, 32}, {"::ffff:127.0.0.0/104", true, AF_INET, 8},
        {"::ffff:0:0/96", true, AF_INET, 0},   {"::ffff:0:0/95", false, 0, 0},
        {"::/0", true, AF_INET6, 0},
    };
    for (const auto& c : cases) {
        const auto range = parseAddressRange(c.text);
        // Stops the test on a mismatch. The family and prefix of rows marked invalid are fillers
        // and are not compared.
        ASSERT_EQ(range.has_value(), c.valid) << c.text;
        if (range) {
            EXPECT_EQ(range->family, c.family) << c.text;
            EXPECT_EQ(range->prefix, c.prefix) << c.text;
        }
    }
}

// Turns text into a socket address, trying IPv4 first and then IPv6. The port stays zero, and text
// that is neither leaves the family at zero, AF_UNSPEC, so a mistyped row does not pass for a real
// address.
sockaddr_storage addressOf(const char* text)
{
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1)
        v4->sin_family = AF_INET;
    else if (::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1)
        v6->sin6_family = AF_INET6;
    return storage;
}

TEST(AllowList, MatchesAddressesInItsRanges)
{
    AllowList list;
    for (const char* range : {"192.0.2.0/25", "10.1.2.3", "2001:db8:1::/48", "::ffff:172.16.0.0/112"})
        list.add(*parseAddressRange(range));
    struct Case {
        const char* address;
        bool allowed;
    };
    const Case cases[] = {
        {"192.0.2.0", true},         {"192.0.2.127", true},        {"192.0.2.128", false},
        {"10.1.2.3", true},          {"10.1.2.4", false},          {"2001:db8:1:ffff::1", true},
        {"2001:db8:2::1", false},    {"::ffff:192.0.2.5", true},   // an IPv4 client on an IPv6 socket
        {"::ffff:192.0.2.200", false}, {"::1", false},             {"127.0.0.1", false},
        {"172.16.9.9", true},        {"::ffff:172.16.9.9", true},  {"172.17.0.1", false},
    };
    for (const auto& c : cases) {
        const auto address = addressOf(c.address);
        EXPECT_EQ(list.allows(reinterpret_cast<const sockaddr*>(&address), sizeof address), c.allowed) << c.address;
    }
    const auto any = addressOf("192.0.2.200");
    EXPECT_TRUE(AllowList().allows(reinterpret_cast<const sockaddr*>(&any), sizeof any)) << "an empty list allows all";
}

TEST(AllowList, RefusalsAreLoggedAtMostABurstEachPeriod)
{
    // Three lines are allowed in each period of 1000 ms. The time is handed in with every call, so
    // the test steps through periods without waiting.
    RefusalLog log(3, 1000ms);
    const auto start = Clock::now();
    int lines = 0;
    // Ten refusals at 0 to 9 ms fall into one period: three give a line and seven are only
    // counted.
    for (int i = 0; i < 10; ++i)
        lines += log.refused("192.0.2.1:1", start + std::chrono::milliseconds(i)).has_value();
    EXPECT_EQ(lines, 3);
    // At 1001 ms a new period has begun, so this refusal is logged and its line carries the seven
    // held back.
    const auto next = log.refused("192.0.2.1:2", start + 1001ms);
    ASSERT_TRUE(next);
    EXPECT_NE(next->find("192.0.2.1:2"), std::string::npos) << *next;
    EXPECT_NE(next->find("and 7 more"), std::string::npos) << *next;
    // The seven were told in the line before, so the count has started again from nothing.
    const auto after = log.refused("192.0.2.1:3", start + 1002ms);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->find("more"), std::string::npos) << *after;
}

// A burst that ends is counted once its period is over, or at stop, without
// waiting for a refusal that may never come.
TEST(AllowList, RefusalsOfABurstAreCountedAfterItAndAtStop)
{
    const auto start = Clock::now();
    RefusalLog log(3, 1000ms);
    for (int i = 0; i < 10; ++i)
        log.refused("192.0.2.1:1", start + std::chrono::milliseconds(i));
    // Seven refusals are waiting to be told, and their summary is due one period after the first
    // of them came.
    ASSERT_TRUE(log.summaryDue());
    EXPECT_EQ(*log.summaryDue(), start + 1000ms);
    EXPECT_FALSE(log.summary(start + 999ms)) << "not due yet";
    // The end of the period counts as due: 999 ms is too early, 1000 ms is enough.
    const auto line = log.summary(start + 1000ms);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("7 more clients refused", 0), 0u) << *line;
    EXPECT_FALSE(log.summaryDue()) << "told once";
    // Even with the flag used at stop, a count already told is not told again.
    EXPECT_FALSE(log.summary(start + 5000ms, true));
    const auto next = log.refused("192.0.2.1:2", start + 1001ms);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->find("more"), std::string::npos) << "counted twice: " << *next;

    RefusalLog stopped(3, 1000ms);
    for (int i = 0; i < 5; ++i)
        stopped.refused("192.0.2.1:1", start);
    // Of five refusals three were logged, which leaves two. The flag brings the summary out after
    // 1 ms, long before the period ends.
    const auto atStop = stopped.summary(start + 1ms, true);
    ASSERT_TRUE(atStop);
    EXPECT_EQ(atStop->rfind("2 more clients refused", 0), 0u) << *atStop;

    RefusalLog quiet(3, 1000ms);
    // Exactly a full burst: nothing was held back, so there is nothing to sum up, not even at
    // stop.
    for (int i = 0; i < 3; ++i)
        quiet.refused("192.0.2.1:1", start);
    EXPECT_FALSE(quiet.summaryDue()) << "all were logged";
    EXPECT_FALSE(quiet.summary(start + 2000ms, true));
}

// A client connects from `source` and sends a device list request at once.
Socket connectFrom(const char* source, std::uint16_t port)
{
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    EXPECT_EQ(::bind(socket.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    EXPECT_EQ(::connect(socket.fd(), reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
    const auto request = encode(DevlistRequest{});
    // The server may already have closed the connection. With MSG_NOSIGNAL that shows as a failed
    // send instead of a SIGPIPE that ends the test program.
    EXPECT_EQ(::send(socket.fd(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // The connection stays open only as long as the caller keeps the socket.
    return socket;
}

TEST(AllowList, TheServerClosesOthersUnreadAndServesTheListed)
{
    ServerOptions options;
    options.allow.add(*parseAddressRange("127.0.0.2"));
    ServerThread server(options);
    // Listed: the device list comes back.
    {
        auto socket = connectFrom("127.0.0.2", server.port());
        std::uint8_t reply[64];
        pollfd p{socket.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        EXPECT_GT(::recv(socket.fd(), reply, sizeof reply, 0), 0);
    }
    // Not listed: closed at once, no answer (an end, or a reset where the
    // request came before the close and was never read).
    {
        auto socket = connectFrom("127.0.0.1", server.port());
        std::uint8_t reply[64];
        pollfd p{socket.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        // 0 is an orderly end and -1 a reset; a single byte of answer would fail the check.
        EXPECT_LE(::recv(socket.fd(), reply, sizeof reply, 0), 0);
    }
    // The refused address and the reason are both looked for in the log, each with its own wait.
    EXPECT_TRUE(server.logged("client 127.0.0.1:"));
    EXPECT_TRUE(server.logged("refused, not in the --allow list"));
    // And the library, from 127.0.0.1, finds nothing there.
    UsbLibrary library(makeUsbipSource("127.0.0.1", server.port()));
    std::vector<Failure> problems;
    EXPECT_TRUE(library.listBoards(kSelector, false, &problems).empty());
    ASSERT_EQ(problems.size(), 1u);
    // The connection itself was made, so the failure belongs to the request for the list and not
    // to connecting.
    EXPECT_EQ(problems[0].step, FailureStep::DeviceList);
    // Told what can have happened, not that a board went away.
    const auto words = describe(problems[0]);
    EXPECT_EQ(words.rfind("listing the server's boards: the server closed the connection before answering (an "
                          "allow-list, ",
                          0),
              0u)
        << words;
    EXPECT_EQ(words.find("gone"), std::string::npos) << words;
}

// The refusals past the log's burst are counted in a line of their own, once
// the burst is a second old, or when the server stops before that.
TEST(AllowList, TheServerCountsARefusedBurstAfterItAndAtStop)
{
    for (const bool stopAtOnce : {false, true}) {
        ServerOptions options;
        options.allow.add(*parseAddressRange("127.0.0.2"));
        ServerThread server(options);
        // With 25 refusals and 15 expected in the summary, the server's burst is ten lines. The
        // sum holds while all 25 fall within one period, as a refusal in the next one would be
        // logged with the count.
        for (int i = 0; i < 25; ++i) {
            auto socket = connectFrom("127.0.0.1", server.port());
            pollfd p{socket.fd(), POLLIN, 0};
            // Waits until this client has been closed before the next one connects, so the server
            // has taken all 25 by the time it is stopped.
            ASSERT_EQ(::poll(&p, 1, 2000), 1) << "closed by the server";
        }
        // Stopping now, before the burst is a second old, leaves the summary to the stop itself.
        // The log belongs to ServerThread and can still be read afterwards.
        if (stopAtOnce)
            server.stop();
        // The longer wait leaves room for the second that has to pass before the summary is due.
        EXPECT_TRUE(server.logged("15 more clients refused, not in the --allow list", 2500ms))
            << (stopAtOnce ? "at stop" : "after the burst");
    }
}

}  // namespace
}  // namespace brenvo::usbip
