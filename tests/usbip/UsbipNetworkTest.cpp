// The USB/IP client on networks that misbehave: a resolver that is slow or
// never answers, a host whose first address drops SYNs, a server that lists
// boards and never answers imports, a peer that sends control characters.

#include "BlackHole.h"
#include "ChildProcess.h"
#include "ScriptedServer.h"
#include "TestDnsServer.h"

#include "BoardProtocol.h"
#include "LastError.h"
#include "RemoteText.h"
#include "UsbLibrary.h"
#include "UsbipClient.h"
#include "sources/usbip/UsbipSource.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <net/if.h>
#include <netinet/in.h>

namespace brenvo::usbip {
namespace {

using namespace std::chrono_literals;
using brenvo::child::BoardServerProcess;
using test::BlackHole;
using test::ScriptedServer;
using test::TestDnsServer;

// The top-level domain test is reserved and exists in no public DNS, so the addresses for this
// name can come only from the TestDnsServer of each test.
constexpr const char* kName = "lab-rack-3.brenvo.test";
constexpr const char* kSelector = board::kDeviceSelector;
constexpr const char* kPipe = board::kPipeName;
// The window's commands use this time-out; each must end within it, plus a margin.
constexpr auto kCommandTimeout = 1000ms;
constexpr auto kMargin = 1000ms;   // generous: the machine is shared

// Without IPv6 loopback a test cannot make its black hole and is skipped;
// CI (CI=true) has it, and there the test must run.
bool onCi()
{
    // getenv returns null for an unset variable, and a string_view must not be made from null,
    // hence the order of the two checks.
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}
// FAIL and GTEST_SKIP both return from the function they stand in, so this belongs directly in a
// test body, and on CI the skip is never reached. The argument is left without parentheses so that
// a caller can pass a chain such as "text" << port << "text".
#define SKIP_UNLESS_CI(why)              \
    do {                                 \
        if (onCi())                      \
            FAIL() << why;               \
        GTEST_SKIP() << why;             \
    } while (false)

std::unique_ptr<UsbLibrary> libraryFor(const std::string& host, std::uint16_t port)
{
    return std::make_unique<UsbLibrary>(makeUsbipSource(host, port));
}

// "Get Summary" as the window makes it: the count, then probes at 0..126 until
// the count is reached. Stops early (and says so) once `giveUp` has passed.
struct Summary {
    std::uint32_t count = 0;
    std::uint32_t opened = 0;
    // One entry for each probe that failed, in the order of the probes.
    std::vector<std::uint32_t> errors;
    bool gaveUp = false;
};
// A failed probe does not end the search. With a count of 0 nothing is probed; with a count of 1
// and a good first board there is one probe; with 1024 boards that all fail there are 127.
Summary summary(UsbLibrary& library, std::chrono::milliseconds giveUp = 30s)
{
    const auto started = Clock::now();
    Summary result;
    result.count = library.deviceCount(kSelector);
    for (std::uint32_t i = 0; i < 127 && result.opened < result.count; ++i) {
        // Looked at only between probes, so a probe that is already waiting can overrun giveUp by
        // its own length.
        if (Clock::now() - started > giveUp) {
            result.gaveUp = true;
            break;
        }
        const auto probe = library.open(i, kSelector, nullptr, 0, 0);
        if (probe == INVALID_HANDLE_VALUE) {
            // Fetched straight after the failed open, before another call can replace the thread's
            // last error.
            result.errors.push_back(GetLastError());
            continue;
        }
        ++result.opened;
        library.close(probe);
    }
    return result;
}

// The window's addition: both pipes opened, one exchange, both closed.
int add(UsbLibrary& library, std::uint8_t a, std::uint8_t b)
{
    const auto out = library.open(0, kSelector, kPipe, 0, 0);
    // The fourth argument is the direction: 0 opened the pipe for writing above, 1 opens it for
    // reading.
    const auto in = library.open(0, kSelector, kPipe, 1, 0);
    // A sum comes back as one byte, 0 to 255, so -1 cannot be mistaken for one.
    int result = -1;
    if (out != INVALID_HANDLE_VALUE && in != INVALID_HANDLE_VALUE) {
        const std::uint8_t packet[] = {0, a, b};
        std::uint8_t reply[64] = {};
        std::uint32_t count = 0;
        // The read is attempted only after the write has succeeded. Both store into count, so the
        // final check sees the read's: exactly one byte, the sum.
        if (library.write(out, packet, 3, &count, 1000) != 0 && library.read(in, reply, 1, &count, 1000) != 0
            && count == 1)
            result = reply[0];
    }
    library.close(out);
    library.close(in);
    return result;
}

TEST(NameLookup, ASilentResolverCostsEachCommandNoMoreThanItsTimeOut)
{
    BoardServerProcess server;
    ASSERT_TRUE(server.running());
    // The board server is up and could answer at once. Whatever fails below therefore fails for
    // want of an address.
    TestDnsServer dns({.silent = true});
    auto library = libraryFor(kName, server.port());
    ::testing::internal::CaptureStderr();
    auto started = Clock::now();
    const auto result = summary(*library);
    const auto summaryTook = Clock::now() - started;
    started = Clock::now();
    // Two pipes are opened here, but the bound for the whole addition is 1000 + 1000 ms. Two full
    // waits for the resolver, one for each pipe, would already exceed it.
    EXPECT_EQ(add(*library, 2, 3), -1);
    const auto additionTook = Clock::now() - started;
    const auto output = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.count, 0u);
    EXPECT_LT(summaryTook, kCommandTimeout + kMargin);
    EXPECT_LT(additionTook, kCommandTimeout + kMargin);
    EXPECT_NE(output.find("looking up the server: no answer"), std::string::npos) << output;
    // Shows that the time went into a question to this resolver and not into some other failure.
    EXPECT_GE(dns.questions(), 1);
}

TEST(NameLookup, ASlowAnswerIsLookedUpOnceACommand)
{
    BoardServerProcess server;
    ASSERT_TRUE(server.running());
    // Even several look-ups of 150 ms would fit the time bound, so the number of A questions is
    // the real check.
    TestDnsServer dns({.v4 = {"127.0.0.1"}, .delay = 150ms});
    auto library = libraryFor(kName, server.port());
    const auto started = Clock::now();
    const auto result = summary(*library);
    EXPECT_LT(Clock::now() - started, kCommandTimeout + kMargin);
    EXPECT_EQ(result.count, 1u);
    EXPECT_EQ(result.opened, 1u);
    // The device list and the probe's import: one look-up between them.
    EXPECT_EQ(dns.questions(TestDnsServer::kA), 1);

    // Once the snapshot has lapsed, the next command looks up again, once for
    // its device list and both its pipes.
    std::this_thread::sleep_for(UsbLibrary::kSnapshotLifetime + 200ms);
    EXPECT_EQ(add(*library, 2, 3), 5);
    EXPECT_EQ(dns.questions(TestDnsServer::kA), 2);
}

TEST(NameLookup, NumericAddressesNeverReachTheResolver)
{
    // These answers are bait. A numeric host passed on to the resolver would come back as two
    // addresses and raise the question count.
    TestDnsServer dns({.v4 = {"10.0.0.1"}, .v6 = {"2001:db8::1"}});
    struct Case { const char* host; int family; };
    const Case cases[] = {{"127.0.0.1", AF_INET}, {"::1", AF_INET6}, {"fe80::1%lo", AF_INET6},
                          {"::1%lo", AF_INET6}, {"fe80::1%1", AF_INET6}};
    for (const auto& c : cases) {
        const auto result = lookUp(c.host, 3240, deadlineAfter(1s));
        ASSERT_EQ(result.addresses.size(), 1u) << c.host << ": " << result.error;
        EXPECT_EQ(result.addresses[0].family(), c.family) << c.host;
    }
    for (const char* zonedHost : {"fe80::1%lo", "::1%lo"}) {
        const auto zoned = lookUp(zonedHost, 3240, deadlineAfter(1s));
        ASSERT_EQ(zoned.addresses.size(), 1u) << zonedHost;
        // The zone must arrive as the interface's index, since that is what the kernel connects
        // by. Reading the storage as sockaddr_in6 is valid because the loop above has found both
        // hosts to be AF_INET6.
        EXPECT_EQ(reinterpret_cast<const sockaddr_in6&>(zoned.addresses[0].storage).sin6_scope_id,
                  ::if_nametoindex("lo"))
            << zonedHost;
    }
    // A zone this machine lacks is an error of its own, not a name to look up.
    const auto noSuchZone = lookUp("fe80::1%nosuchif0", 3240, deadlineAfter(1s));
    EXPECT_TRUE(noSuchZone.addresses.empty());
    EXPECT_NE(noSuchZone.error.find("no interface nosuchif0"), std::string::npos) << noSuchZone.error;
    // Must come before the look-up of a real name below, which raises the count.
    EXPECT_EQ(dns.questions(), 0);
    // A name does go to it.
    EXPECT_EQ(lookUp(kName, 3240, deadlineAfter(1s)).addresses.size(), 2u);
    // One address of each family was found, which takes an A and an AAAA question.
    EXPECT_GE(dns.questions(), 2);
}

// For numeric text only, so no resolver is involved. Text that does not parse makes at(0) throw.
// The port is 1, hence the ":1" at the end of each expected string.
SocketAddress numeric(const char* text)
{
    const auto result = lookUp(text, 1, deadlineAfter(1s));
    return result.addresses.at(0);
}

std::string text(const SocketAddress& address)
{
    return addressName(reinterpret_cast<const sockaddr*>(&address.storage), address.size);
}

TEST(ConnectionAttempts, AlternateFamiliesStartingWithIpv6)
{
    const std::vector<SocketAddress> found = {numeric("10.0.0.1"), numeric("10.0.0.2"), numeric("10.0.0.3"),
                                              numeric("2001:db8::1"), numeric("2001:db8::2")};
    std::vector<std::string> order;
    for (const auto& a : connectionOrder(found))
        order.push_back(text(a));
    EXPECT_EQ(order, (std::vector<std::string>{"2001:db8::1:1", "10.0.0.1:1", "2001:db8::2:1", "10.0.0.2:1",
                                               "10.0.0.3:1"}));
}

TEST(ConnectionAttempts, AHostWhoseIpv6AddressDropsSynsIsReachedOverIpv4)
{
    BoardServerProcess server;
    ASSERT_TRUE(server.running());
    // It needs the board server's own port, because both addresses of the name are tried at the
    // same port.
    BlackHole hole("::1", server.port());
    if (!hole.holds())
        SKIP_UNLESS_CI("cannot make [::1]:" << server.port() << " drop SYNs here");
    TestDnsServer dns({.v4 = {"127.0.0.1"}, .v6 = {"::1"}});
    auto library = libraryFor(kName, server.port());
    const auto started = Clock::now();
    EXPECT_EQ(library->deviceCount(kSelector), 1u);
    EXPECT_LT(Clock::now() - started, kCommandTimeout + kMargin);
    EXPECT_EQ(add(*library, 20, 22), 42);
    // Shows that the IPv6 address was asked for, so that the success above was not simply IPv4
    // alone.
    EXPECT_GE(dns.questions(TestDnsServer::kAaaa), 1);

    // The address that answered is tried first by the command's next connection.
    ServerAddress address(kName, server.port());
    // A new ServerAddress knows nothing of what the library has learned. The connection made here
    // is what sets its preferred address.
    std::string error;
    ASSERT_TRUE(connectTcp(address, deadlineAfter(kCommandTimeout), error)) << error;
    // A deadline of now leaves no time for a look-up, so this relies on the addresses that
    // connectTcp had resolved.
    const auto order = connectionOrder(address.resolve(Clock::now()).addresses);
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(text(order[address.preferred()]), "127.0.0.1:" + std::to_string(server.port()));
}

TEST(ConnectionAttempts, ARefusedAttemptStartsTheNextAtOnce)
{
    // Nothing listens on [::1] at the server's port: that attempt is refused,
    // and IPv4's starts then, not after the 250 ms an attempt is given.
    std::string error;
    // Nobody calls accept. The kernel completes connections to a listening socket by itself, which
    // is enough for connectTcp to succeed.
    auto listener = listenTcp("127.0.0.1", 0, error);
    ASSERT_TRUE(listener) << error;
    TestDnsServer dns({.v4 = {"127.0.0.1"}, .v6 = {"::1"}});
    ServerAddress server(kName, localPort(listener));
    // Resolved before the clock starts, so that only the connection attempts are timed.
    ASSERT_EQ(server.resolve(deadlineAfter(1s)).addresses.size(), 2u);
    const auto started = Clock::now();
    ASSERT_TRUE(connectTcp(server, deadlineAfter(1s), error)) << error;
    // Half the delay is 125 ms. A client that sat out the 250 ms before turning to IPv4 could not
    // meet it.
    EXPECT_LT(Clock::now() - started, kConnectionAttemptDelay / 2);
}

TEST(ConnectionAttempts, AllAddressesBlackHoledEndAtTheDeadline)
{
    std::string error;
    // Supplies a port number for the hole. The connection below goes to ::1 only, so this listener
    // is never reached.
    auto listener = listenTcp("127.0.0.1", 0, error);
    const auto port = localPort(listener);
    BlackHole hole("::1", port);
    if (!hole.holds())
        SKIP_UNLESS_CI("cannot make [::1]:" << port << " drop SYNs here");
    ServerAddress server("::1", port);
    auto failure = ConnectFailure::None;
    const auto started = Clock::now();
    EXPECT_FALSE(connectTcp(server, deadlineAfter(400ms), error, &failure));
    const auto took = Clock::now() - started;
    EXPECT_EQ(failure, ConnectFailure::TimedOut) << error;
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 400ms + kMargin);
}

// A server that lists `count` boards (all matching) on every connection and
// never answers an import.
struct HostileServer {
    // The script runs for each connection. A list request is answered and the connection ends; an
    // import is counted first and then left in silence, so imports also includes those the client
    // gave up on.
    explicit HostileServer(std::uint32_t count)
        : server(ScriptedServer::EveryConnection{}, [this, count](const Socket& socket) {
              Bytes buffer;
              const auto request = test::receive(socket, buffer, decodeOpRequest);
              if (std::holds_alternative<DevlistRequest>(request)) {
                  DevlistReply list;
                  for (std::uint32_t i = 0; i < count; ++i) {
                      auto device = test::board();
                      device.busId = "1-" + std::to_string(i + 1);
                      list.devices.push_back(device);
                  }
                  test::send(socket, encode(list));
                  return;
              }
              ++imports;
              test::drain(socket);   // silence until the client gives up
          })
    {
    }
    // Declared before server, so it exists before the first connection can run the script and
    // outlives the server's shutdown. It is atomic because the script counts while the test reads.
    std::atomic<int> imports{0};
    ScriptedServer server;
};

TEST(SilentSource, ASummaryAgainstAServerThatNeverAnswersImportsTakesOneTimeOut)
{
    HostileServer hostile(1024);
    auto library = libraryFor("127.0.0.1", hostile.server.port());
    ::testing::internal::CaptureStderr();
    const auto started = Clock::now();
    // Were each of the 127 probes to wait for its own time-out, this would last 127 budgets.
    // Giving up after 4 turns that into a quick failure.
    const auto result = summary(*library, 4 * kDefaultSetupBudget);
    const auto took = Clock::now() - started;
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(result.gaveUp);
    EXPECT_EQ(result.count, 1024u);
    EXPECT_EQ(result.opened, 0u);
    // Each probe must report the time-out, including the 126 that never reached the server: the
    // single import counted below is the first probe's, and its failure has to stand for the
    // others.
    ASSERT_EQ(result.errors.size(), 127u);
    for (const auto error : result.errors)
        EXPECT_EQ(error, ERROR_SEM_TIMEOUT);
    EXPECT_LT(took, 2 * kDefaultSetupBudget + kMargin);
    EXPECT_EQ(hostile.imports, 1);

    // The next command asks the server again.
    EXPECT_EQ(library->deviceCount(kSelector), 1024u);
    // A different board from the one that timed out first. The import count of 2 shows that the
    // earlier failure was not simply repeated after the new device list.
    EXPECT_EQ(library->open(5, kSelector, nullptr, 0, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    EXPECT_EQ(hostile.imports, 2);
}

TEST(RemoteText, ControlCharactersAreEscaped)
{
    struct Case { std::string_view raw; std::string shown; };
    // The backslash is doubled so that a typed \n and a real line break stay distinguishable.
    // Bytes above 0x7e are written in hex one by one, even where they form valid UTF-8, as c3 a9
    // does. The text with a zero byte needs its length given, 5, or it would end at the zero.
    const Case cases[] = {
        {"1-1", "1-1"},
        {"1-1\n2-2", "1-1\\n2-2"},
        {"\x1b[2J", "\\x1b[2J"},
        {"a\tb\rc", "a\\tb\\rc"},
        {"back\\slash", "back\\\\slash"},
        {std::string_view("nul\0x", 5), "nul\\x00x"},
        {"\x7f\x9b", "\\x7f\\x9b"},
        {"\xc3\xa9", "\\xc3\\xa9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escapedText(c.raw), c.shown) << c.shown;
}

TEST(RemoteText, BusIdsFromAServerReachStandardErrorEscaped)
{
    // An escape sequence that clears a terminal, then a line break. Printed raw, it would wipe the
    // screen and leave "forged: line" looking like a message of the program's own.
    const std::string hostileId = "1-1\x1b[2J\nforged: line";
    auto d = test::board();
    d.busId = hostileId;
    // One script for each connection, in order: the first serves the device list, the second
    // refuses the import so that an error naming the bus id is printed.
    ScriptedServer server({
        [&](const Socket& socket) {
            Bytes buffer;
            test::receive(socket, buffer, decodeOpRequest);
            DevlistReply list;
            list.devices = {d};
            test::send(socket, encode(list));
        },
        [](const Socket& socket) {
            Bytes buffer;
            test::receive(socket, buffer, decodeOpRequest);
            ImportReply reply;
            reply.status = kStatusNoDevice;
            test::send(socket, encode(reply));
        },
    });
    auto library = libraryFor("127.0.0.1", server.port());
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(library->deviceCount(kSelector), 1u);
    EXPECT_EQ(library->open(0, kSelector, nullptr, 0, 0), INVALID_HANDLE_VALUE);
    const auto output = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(output.find("1-1\\x1b[2J\\nforged: line"), std::string::npos) << output;
    EXPECT_EQ(output.find('\x1b'), std::string::npos) << output;
    // No line begins with what the server made up.
    std::istringstream lines(output);
    // A raw line break in the id would put "forged: line" on a line without the escaped id in
    // front of it, and the check below would fail.
    for (std::string line; std::getline(lines, line);)
        if (line.find("forged") != std::string::npos) {
            EXPECT_NE(line.find("1-1\\x1b[2J\\nforged"), std::string::npos) << line;
        }
}

}  // namespace
}  // namespace brenvo::usbip
