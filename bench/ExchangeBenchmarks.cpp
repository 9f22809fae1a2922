// Exchange and summary costs, each measured interleaved with the floor it is
// held against.
#include "BenchmarkNames.h"
#include "BoardCommands.h"
#include "ExportedBoard.h"
#include "Interleaved.h"
#include "LastError.h"
#include "ListingServer.h"
#include "LoopbackClient.h"
#include "Registration.h"
#include "Servers.h"
#include "SilencedStderr.h"
#include "TestPki.h"
#include "Tls.h"
#include "UsbLibrary.h"
#include "UsbipCodec.h"
#include "UsbipSocket.h"
#include "sources/usbip/UsbipSource.h"
#include "sources/virtual/VirtualSource.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <exception>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace brenvo::bench {

namespace {

// Sizes on the wire of one addition exchange over USB/IP: the write is a
// submit header with 3 bytes of data answered by a bare header, the read a bare
// submit header answered by a header with 1 byte of data.
constexpr std::size_t kUsbipHeader = usbip::kUrbHeaderSize;
constexpr std::size_t kWriteRequest = kUsbipHeader + board::kAdditionPacketSize, kWriteReply = kUsbipHeader;
constexpr std::size_t kReadRequest = kUsbipHeader, kReadReply = kUsbipHeader + board::kAdditionReplySize;

// Sizes of the two requests "Get Summary" makes over USB/IP, each on a
// connection of its own as the protocol has it: the device list (a header
// answered by one device with one interface) and an import of the board
// (a header and bus id answered by a refusing header).
constexpr std::size_t kOpHeader = usbip::kOpHeaderSize;
constexpr std::size_t kListRequest = kOpHeader,
                      kListReply = kOpHeader + 4 + usbip::kDeviceRecordSize + usbip::kInterfaceRecordSize;
constexpr std::size_t kImportRequest = kOpHeader + usbip::kBusIdSize, kImportReply = kOpHeader;

// A source with one matching board that refuses every open, as a board that
// another program holds would: "1 counted, none opens".
class RefusingSource final : public BoardSource {
public:
    std::string name() const override { return "refusing"; }
    Enumeration enumerate(const SetupTime&) override
    {
        return Enumeration{{BoardInfo{"held", board::kVendorId, board::kProductId}}, std::nullopt};
    }
    std::unique_ptr<BoardConnection> open(const BoardInfo&, const SetupTime&, Failure& failure) override
    {
        failure = Failure{ERROR_ACCESS_DENIED, FailureReason::ClaimedByProgram, FailureStep::Claim};
        return nullptr;
    }
};

// Whether an addition came back with the right sum.
bool addsUp(const CommandResult& result, std::uint8_t a, std::uint8_t b)
{
    return result.ok() && result.sum == board::additionAnswer(a, b);
}

UsbLibrary libraryOver(std::unique_ptr<BoardSource> source)
{
    return UsbLibrary(std::move(source));
}

std::string lastErrorText(const char* what)
{
    return std::string(what) + " (last error " + std::to_string(GetLastError()) + ")";
}

// Runs a benchmark body, turning a set-up failure into a skipped benchmark.
template <typename Body>
void guarded(benchmark::State& state, Body body)
{
    try {
        body();
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

// One addition on `pipes` per run, each with the next first operand, as a
// timed contender.
auto timedAddition(BoardPipes& pipes)
{
    return timed([&pipes, a = std::uint8_t{0}](std::string& error) mutable {
        ++a;
        if (addsUp(pipes.add(a, 7), a, 7))
            return true;
        error = lastErrorText("exchange failed");
        return false;
    });
}

// The board's pipes, opened as the window opens them; none if they did not open.
std::unique_ptr<BoardPipes> openPipes(benchmark::State& state, UsbLibrary& library)
{
    if (library.deviceCount(board::kDeviceSelector) < 1) {
        state.SkipWithError("no board counted");
        return nullptr;
    }
    auto pipes = std::make_unique<BoardPipes>(library, 0);
    if (!pipes->opened().ok()) {
        state.SkipWithError(lastErrorText("pipes did not open").c_str());
        return nullptr;
    }
    return pipes;
}

bool countsExactlyOne(benchmark::State& state, UsbLibrary& library)
{
    if (library.deviceCount(board::kDeviceSelector) == 1)
        return true;
    state.SkipWithError("the source does not count exactly one board");
    return false;
}

// One "Get Summary" that must find the board counted but not open.
bool summaryOfRefusedBoard(UsbLibrary& library, std::string& error)
{
    if (attachedInstances(library).empty())
        return true;
    error = "a board opened that should have been refused";
    return false;
}

// One plain request and reply on a connection of its own.
bool connectionRoundTrip(std::uint16_t port, std::size_t request, std::size_t reply)
{
    LoopbackClient client(port);
    return client.roundTrip(request, reply);
}

// Runs `body(port)` with a USB/IP server on `port` that lists brenvo-board's
// board, as brenvo-board lists it, and refuses every import of it as not
// available: the client counts the board and cannot open it. A board held by
// another client would be refused as busy instead, which the USB/IP source
// asks again for a while (a release may be under way), so the summary would
// measure those retries rather than itself.
template <typename Body>
void withRefusedBoard(benchmark::State& state, Body body)
{
    guarded(state, [&] {
        const usbip::ExportedBoard exported(0, false, [](const std::string&) {});
        const ListingServer server({exported.record()}, usbip::kStatusNotAvailable);
        // Each failed open reports itself on standard error.
        SilencedStderr quiet;
        body(server.port());
    });
}

void usbipExchange(benchmark::State& state)
{
    guarded(state, [&] {
        const auto board = startBoardServer();
        auto library = libraryOver(makeUsbipSource("127.0.0.1", board.port));
        const auto pipes = openPipes(state, library);
        if (!pipes)
            return;
        const auto floor = startReplyServer({{kWriteRequest, kWriteReply}, {kReadRequest, kReadReply}});
        LoopbackClient client(floor.port);
        std::uint8_t a = 0;
        runInterleaved(state, {
            {names::kUsbipExchangeNs, timed([&](std::string& error) {
                 ++a;
                 if (addsUp(pipes->add(a, 7), a, 7))
                     return true;
                 error = lastErrorText("exchange failed");
                 return false;
             })},
            {names::kTcpTwoRoundTripsNs, timed([&](std::string& error) {
                 if (client.roundTrip(kWriteRequest, kWriteReply) &&
                     client.roundTrip(kReadRequest, kReadReply))
                     return true;
                 error = "round trip failed";
                 return false;
             })},
        });
    });
}

// brenvo-board serving over TLS with a certificate made for the run, and
// the usbips:// source that trusts it.
struct TlsBoard {
    test::TestPki pki;
    test::Issued identity = pki.server();
    Server server = startBoardServer(1, false, false, {"--tls-cert", identity.cert, "--tls-key", identity.key});
    std::unique_ptr<BoardSource> source(std::uint16_t port) const
    {
        return makeUsbipSource("127.0.0.1", port, usbip::TlsClientSettings{pki.caFile(), "", ""});
    }
};

// The addition over TLS against plain USB/IP, each to a brenvo-board of its
// own, interleaved, once the handshake is behind them (the pipes stay open).
void usbipExchangeTls(benchmark::State& state)
{
    guarded(state, [&] {
        const TlsBoard secure;
        auto tlsLibrary = libraryOver(secure.source(secure.server.port));
        const auto plain = startBoardServer();
        auto plainLibrary = libraryOver(makeUsbipSource("127.0.0.1", plain.port));
        const auto tlsPipes = openPipes(state, tlsLibrary);
        const auto plainPipes = tlsPipes ? openPipes(state, plainLibrary) : nullptr;
        if (!plainPipes)
            return;
        runInterleaved(state, {{names::kTlsExchangeNs, timedAddition(*tlsPipes)},
                               {names::kPlainExchangeNs, timedAddition(*plainPipes)}});
    });
}

// What the TLS handshake costs in round trips: one device list over TLS
// against one in plain, each through a counting proxy, counted once the reply
// is in (before the close, whose close_notify waits for nothing). TLS's last
// handshake flight goes out with the request, so only the turns a client
// waits for are counted.
void tlsHandshakeRoundTrips(benchmark::State& state)
{
    guarded(state, [&] {
        const TlsBoard secure;
        const auto plainBoard = startBoardServer();
        auto tlsProxy = startCountingProxy(secure.server.port);
        auto plainProxy = startCountingProxy(plainBoard.port);
        std::string error;
        const auto context = usbip::TlsContext::client({secure.pki.caFile(), "", ""}, error);
        if (!context)
            throw std::runtime_error(error);
        // Connection and request turns of one device list, `secured` or not.
        const auto deviceList = [&](CountingProxy& proxy, bool secured) {
            const auto deadline = usbip::deadlineAfter(std::chrono::seconds(2));
            const auto before = proxy.counts();
            auto socket = usbip::connectTcp("127.0.0.1", proxy.port, deadline, error);
            std::unique_ptr<usbip::Stream> stream;
            if (secured)
                stream = context->connect(std::move(socket), "127.0.0.1");
            else
                stream = std::make_unique<usbip::PlainStream>(std::move(socket));
            std::size_t sent = 0;
            usbip::Bytes reply;
            const auto request = usbip::encode(usbip::DevlistRequest{});
            if (!stream || usbip::completeHandshake(*stream, deadline) != usbip::IoStatus::Ok ||
                usbip::sendAll(*stream, request, deadline, sent) != usbip::IoStatus::Ok ||
                usbip::receiveSome(*stream, reply, deadline, usbip::ReceiveStart::Wait) != usbip::IoStatus::Ok)
                throw std::runtime_error("the device list failed");
            const auto after = proxy.counts();
            return static_cast<double>(after.connections + after.requests - before.connections - before.requests);
        };
        double secured = 0, plain = 0;
        for (auto _ : state) {
            secured = deviceList(tlsProxy, true);
            plain = deviceList(plainProxy, false);
        }
        state.counters[names::kRoundTrips] = secured - plain;
        state.counters[names::kPlainRoundTrips] = plain;
    });
}

// The same exchange to brenvo-board with its window (offscreen, repainting
// as the board acts) and without: the window must not slow the board. A
// second server without a window shows how far two identical servers differ.
void usbipExchangeWindow(benchmark::State& state)
{
    guarded(state, [&] {
        struct Board {
            explicit Board(bool window)
                : server(startBoardServer(1, false, window)),
                  library(libraryOver(makeUsbipSource("127.0.0.1", server.port)))
            {
            }
            Server server;
            UsbLibrary library;
            std::unique_ptr<BoardPipes> pipes;
        };
        std::vector<std::unique_ptr<Board>> boards;
        for (const bool window : {true, false, false}) {
            boards.push_back(std::make_unique<Board>(window));
            boards.back()->pipes = openPipes(state, boards.back()->library);
            if (!boards.back()->pipes)
                return;
        }
        runInterleaved(state, {
            {names::kWindowExchangeNs, timedAddition(*boards[0]->pipes)},
            {names::kHeadlessExchangeNs, timedAddition(*boards[1]->pipes)},
            {names::kOtherHeadlessExchangeNs, timedAddition(*boards[2]->pipes)},
        });
    });
}

// Browsers with brenvo-board's page open: each holds its stream (/events)
// and reads every event as it comes, all from one thread.
class StreamingBrowsers {
public:
    StreamingBrowsers(std::uint16_t port, int count)
    {
        const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
        for (int i = 0; i < count; ++i) {
            std::string error;
            auto socket = usbip::connectTcp("127.0.0.1", port, usbip::deadlineAfter(std::chrono::seconds(5)), error);
            if (!socket || ::send(socket.fd(), request.data(), request.size(), MSG_NOSIGNAL) !=
                               static_cast<ssize_t>(request.size()))
                throw std::runtime_error("a browser could not open the page's stream: " + error);
            sockets_.push_back(std::move(socket));
        }
        thread_ = std::thread([this] { read(); });
    }
    ~StreamingBrowsers()
    {
        stop_ = true;
        thread_.join();
    }
    // Whether every browser has had an event since the last call, waiting
    // for the last of them at most `wait`.
    bool allHeard(std::chrono::milliseconds wait)
    {
        std::vector<bool> heard(sockets_.size(), false);
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            bool all = true;
            for (std::size_t i = 0; i < heard.size(); ++i) {
                if (!heard[i])
                    heard[i] = heard_[i].exchange(false);
                all = all && heard[i];
            }
            if (all)
                return true;
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    void read()
    {
        std::vector<pollfd> fds;
        for (const auto& socket : sockets_)
            fds.push_back({socket.fd(), POLLIN, 0});
        char buffer[65536];
        while (!stop_) {
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            for (std::size_t i = 0; i < fds.size(); ++i)
                if (fds[i].revents & POLLIN)
                    if (::recv(fds[i].fd, buffer, sizeof buffer, 0) > 0)
                        heard_[i] = true;
        }
    }

    std::vector<usbip::Socket> sockets_;
    std::atomic<bool> heard_[64] = {};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The port of a brenvo-board's web side, from its "web page on" line.
std::uint16_t webPort(Server& server)
{
    if (!server.process->waitForLine("web page on ", std::chrono::seconds(5)))
        throw std::runtime_error("brenvo-board did not serve its page");
    static const std::regex line(R"(web page on http://127\.0\.0\.1:([0-9]+)/)");
    for (const auto& text : server.process->lines())
        if (std::smatch m; std::regex_search(text, m, line))
            return static_cast<std::uint16_t>(std::stoi(m[1]));
    throw std::runtime_error("no web page line");
}

// The same exchange to brenvo-board --http with 20 browsers streaming its
// page (each addition an event to all of them) and with none: the browsers
// must not slow the board. A second server with none is the reference line.
void usbipExchangeBrowsers(benchmark::State& state)
{
    constexpr int kBrowsers = 20;
    guarded(state, [&] {
        struct Board {
            Board() : server(startBoardServer(1, false, false, {"--http", "0"})),
                      library(libraryOver(makeUsbipSource("127.0.0.1", server.port)))
            {
            }
            Server server;
            UsbLibrary library;
            std::unique_ptr<BoardPipes> pipes;
        };
        std::vector<std::unique_ptr<Board>> boards;
        for (int i = 0; i < 3; ++i) {
            boards.push_back(std::make_unique<Board>());
            boards.back()->pipes = openPipes(state, boards.back()->library);
            if (!boards.back()->pipes)
                return;
        }
        StreamingBrowsers browsers(webPort(boards[0]->server), kBrowsers);
        if (!browsers.allHeard(std::chrono::seconds(5))) {
            state.SkipWithError("a browser's stream did not open");
            return;
        }
        runInterleaved(state, {
            {names::kBrowsersExchangeNs, timedAddition(*boards[0]->pipes)},
            {names::kNoBrowsersExchangeNs, timedAddition(*boards[1]->pipes)},
            {names::kOtherNoBrowsersExchangeNs, timedAddition(*boards[2]->pipes)},
        });
        // The browsers were fed all along: the figure is not one of a stalled page.
        if (!browsers.allHeard(std::chrono::seconds(2)))
            state.SkipWithError("a browser heard no event");
    });
}

void virtualExchange(benchmark::State& state)
{
    auto library = libraryOver(std::make_unique<VirtualSource>());
    const auto pipes = openPipes(state, library);
    if (!pipes)
        return;
    std::uint8_t a = 0;
    for (auto _ : state) {
        ++a;
        if (!addsUp(pipes->add(a, 7), a, 7)) {
            state.SkipWithError(lastErrorText("exchange failed").c_str());
            break;
        }
    }
}

void usbipSummary(benchmark::State& state)
{
    withRefusedBoard(state, [&](std::uint16_t port) {
        auto library = libraryOver(makeUsbipSource("127.0.0.1", port));
        if (!countsExactlyOne(state, library))
            return;
        const auto roundTrips = startReplyServer({{kUsbipHeader, kUsbipHeader}});
        LoopbackClient client(roundTrips.port);
        const auto connections =
            startReplyServer({{kListRequest, kListReply}, {kImportRequest, kImportReply}});
        runInterleaved(state, {
            {names::kUsbipSummaryNs,
             timed([&](std::string& error) { return summaryOfRefusedBoard(library, error); })},
            {names::kTcpRoundTripNs, timed([&](std::string& error) {
                 if (client.roundTrip(kUsbipHeader, kUsbipHeader))
                     return true;
                 error = "round trip failed";
                 return false;
             })},
            {names::kTcpTwoConnectionsNs, timed([&](std::string& error) {
                 if (connectionRoundTrip(connections.port, kListRequest, kListReply) &&
                     connectionRoundTrip(connections.port, kImportRequest, kImportReply))
                     return true;
                 error = "round trip failed";
                 return false;
             })},
        });
    });
}

// The same summary once, through a proxy that counts its round trips.
void usbipSummaryRoundTrips(benchmark::State& state)
{
    withRefusedBoard(state, [&](std::uint16_t port) {
        auto proxy = startCountingProxy(port);
        auto library = libraryOver(makeUsbipSource("127.0.0.1", proxy.port));
        if (!countsExactlyOne(state, library))
            return;
        const auto before = proxy.counts();
        for (auto _ : state) {
            std::string error;
            if (!summaryOfRefusedBoard(library, error))
                state.SkipWithError(error.c_str());
        }
        const auto after = proxy.counts();
        state.counters[names::kRoundTrips] = static_cast<double>(
            after.connections + after.requests - before.connections - before.requests);
        state.counters[names::kConnections] = static_cast<double>(after.connections - before.connections);
    });
}

void virtualSummary(benchmark::State& state)
{
    auto library = libraryOver(std::make_unique<RefusingSource>());
    if (!countsExactlyOne(state, library))
        return;
    for (auto _ : state) {
        std::string error;
        if (!summaryOfRefusedBoard(library, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
}

}  // namespace

void registerExchangeBenchmarks()
{
    benchmark::RegisterBenchmark(names::kUsbipExchange, usbipExchange)->UseRealTime();
    // A bound of 5 % is within what a busy machine does to two identical
    // servers over five repetitions; more make the medians steadier.
    benchmark::RegisterBenchmark(names::kUsbipExchangeWindow, usbipExchangeWindow)
        ->UseRealTime()
        ->Repetitions(15);
    benchmark::RegisterBenchmark(names::kUsbipExchangeBrowsers, usbipExchangeBrowsers)
        ->UseRealTime()
        ->Repetitions(15);
    benchmark::RegisterBenchmark(names::kUsbipExchangeTls, usbipExchangeTls)->UseRealTime()->Repetitions(5);
    benchmark::RegisterBenchmark(names::kTlsHandshakeRoundTrips, tlsHandshakeRoundTrips)
        ->Iterations(1)
        ->Repetitions(1);
    benchmark::RegisterBenchmark(names::kVirtualExchange, virtualExchange)->UseRealTime();
    benchmark::RegisterBenchmark(names::kUsbipSummary, usbipSummary)->UseRealTime();
    benchmark::RegisterBenchmark(names::kUsbipSummaryRoundTrips, usbipSummaryRoundTrips)
        ->Iterations(1)
        ->Repetitions(1);
    benchmark::RegisterBenchmark(names::kVirtualSummary, virtualSummary)->UseRealTime();
}

}  // namespace brenvo::bench
