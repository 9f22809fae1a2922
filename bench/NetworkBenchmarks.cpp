// The window's commands on networks that misbehave: a resolver that never
// answers, a host whose IPv6 address drops SYNs, a server that lists boards
// and never answers imports, brenvo-board with idle connections crowding it
// or with its output unread. Each is measured once per repetition: these are
// times bounded by time-outs, not costs against a floor.
#include "BenchmarkNames.h"
#include "BoardCommands.h"
#include "BlackHole.h"
#include "ChildProcess.h"
#include "IdleCrowd.h"
#include "LastError.h"
#include "ListingServer.h"
#include "Registration.h"
#include "Servers.h"
#include "SilencedStderr.h"
#include "TestDnsServer.h"
#include "UsbLibrary.h"
#include "UsbipClient.h"
#include "sources/usbip/UsbipSource.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <optional>

namespace brenvo::bench {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using usbip::test::BlackHole;
using usbip::test::IdleCrowd;
using usbip::test::TestDnsServer;

// The .test domain is reserved, so public DNS holds no such name and an answer has to come from a
// resolver set up for the test.
constexpr const char* kName = "lab-rack-3.brenvo.test";
constexpr const char* kSelector = board::kDeviceSelector;

UsbLibrary libraryFor(const std::string& host, std::uint16_t port)
{
    return UsbLibrary(makeUsbipSource(host, port));
}

std::string lastErrorText(const char* what)
{
    return std::string(what) + " (last error " + std::to_string(GetLastError()) + ")";
}

double nsSince(Clock::time_point start)
{
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// The window's "Get Summary", timed; its time is the iteration's.
template <typename Check>
void timeSummaries(benchmark::State& state, UsbLibrary& library, Check check)
{
    for (auto _ : state) {
        const auto started = Clock::now();
        const auto opened = static_cast<std::uint32_t>(attachedInstances(library).size());
        // The library wants seconds, hence the division by 1e9. The time is taken before the check
        // runs, so whatever the check asks of the library is not counted. It is used only for
        // benchmarks registered with UseManualTime.
        state.SetIterationTime(nsSince(started) / 1e9);
        if (!check(library, opened)) {
            // SkipWithError does not leave the loop by itself; the return does.
            state.SkipWithError("the summary did not count what it should");
            return;
        }
    }
}

// A board server does run on the port the library is given, so the expected count of 0 comes from
// the unanswered name and not from an absent server.
void silentResolver(benchmark::State& state)
{
    const auto board = startBoardServer();
    TestDnsServer dns({.silent = true});
    auto library = libraryFor(kName, board.port);
    SilencedStderr quiet;
    timeSummaries(state, library, [](UsbLibrary&, std::uint32_t opened) { return opened == 0; });
}

void blackHoledIpv6(benchmark::State& state)
{
    const auto board = startBoardServer();
    BlackHole hole("::1", board.port);
    if (!hole.holds()) {
        state.SkipWithError("cannot make [::1] drop SYNs here");
        return;
    }
    TestDnsServer dns({.v4 = {"127.0.0.1"}, .v6 = {"::1"}});
    auto library = libraryFor(kName, board.port);
    for (auto _ : state) {
        const auto started = Clock::now();
        const auto opened = static_cast<std::uint32_t>(attachedInstances(library).size());
        state.SetIterationTime(nsSince(started) / 1e9);
        // One board is served, so this is 0 when it was opened and 1 when it was missed. A miss is
        // reported as a result and does not abort the benchmark.
        state.counters[names::kBoardsMissed] = 1.0 - opened;
    }
}

// 1024 matching boards listed on every connection, no import ever answered.
std::vector<usbip::Device> silentBoards()
{
    std::vector<usbip::Device> boards;
    for (int i = 0; i < 1024; ++i) {
        usbip::Device device;
        // Bus ids run from 1-1 to 1-1024, so each board is distinct.
        device.busId = "1-" + std::to_string(i + 1);
        device.vendorId = board::kVendorId;
        device.productId = board::kProductId;
        boards.push_back(device);
    }
    return boards;
}

void silentImports(benchmark::State& state)
{
    ListingServer server(silentBoards(), std::nullopt);
    auto library = libraryFor("127.0.0.1", server.port());
    SilencedStderr quiet;
    timeSummaries(state, library, [](UsbLibrary& l, std::uint32_t opened) {
        // Nothing can be opened without an import reply, so 0 alone would also fit an empty or
        // failed listing. Counting 1024 devices as well proves that the list arrived.
        return opened == 0 && l.deviceCount(kSelector) == 1024;
    });
}

// The slowest of well-behaved clients one after another for `duration`, each
// a fresh program making the window's count and addition.
std::optional<double> slowestClient(std::uint16_t port, std::chrono::milliseconds duration)
{
    // The deadline is tested only between clients, so the last one may run past it and its full
    // time still counts. Each round builds its own library, and the time covers that set-up, the
    // count and the addition, but not the teardown. A single failed client discards the whole
    // measurement.
    double slowest = 0;
    const auto until = Clock::now() + duration;
    while (Clock::now() < until) {
        const auto started = Clock::now();
        auto library = libraryFor("127.0.0.1", port);
        if (library.deviceCount(kSelector) != 1 || !additionCommand(library, 0, 2, 3).ok())
            return std::nullopt;
        slowest = std::max(slowest, nsSince(started));
    }
    return slowest;
}

void idleCrowd(benchmark::State& state)
{
    const auto board = startBoardServer();
    for (auto _ : state) {
        const auto alone = slowestClient(board.port, 500ms);
        // The baseline has to be taken before this line, since the crowd lives until the end of
        // the iteration and so presses on the second measurement throughout.
        IdleCrowd crowd(board.port, 250);
        // Long enough for the crowd to be dropped and to come back a few times.
        const auto crowded = slowestClient(board.port, 2500ms);
        if (!alone || !crowded) {
            state.SkipWithError(lastErrorText("a well-behaved client was not served").c_str());
            return;
        }
        state.counters[names::kSlowestClientNs] = *crowded;
        state.counters[names::kSlowestClientAloneNs] = *alone;
    }
}

void unreadLog(benchmark::State& state)
{
    for (auto _ : state) {
        child::BoardServerProcess board({}, 0, child::BoardServerProcess::Output::Unread);
        auto failure = usbip::ImportedDevice::ImportError::None;
        std::string message;
        auto device = usbip::ImportedDevice::import("127.0.0.1", board.port(), "1-1", failure, message);
        if (!device) {
            state.SkipWithError(("no import: " + message).c_str());
            return;
        }
        // Failed rounds are counted, not fatal, so the counter tells how many of the 6000 went
        // wrong. A failed send skips the receive, and a round adds at most one.
        int failed = 0;
        for (int i = 0; i < 6000; ++i) {
            // The reply must start with the second byte plus the third, modulo 256: round 5 sends
            // 5 and expects 6, round 255 sends 255 and expects 0, round 256 sends 0 and expects 1.
            const std::uint8_t packet[] = {0, static_cast<std::uint8_t>(i), 1};
            std::uint8_t reply[64] = {};
            std::uint32_t actual = 0;
            if (device->transferOut(1, packet, 3, actual, 1000ms) != usbip::TransferResult::Ok
                || device->transferIn(1, reply, 64, actual, 1000ms) != usbip::TransferResult::Ok
                || reply[0] != static_cast<std::uint8_t>(i + 1))
                ++failed;
        }
        state.counters[names::kFailures] = failed;
    }
}

}  // namespace

void registerNetworkBenchmarks()
{
    // These three set their own iteration time, which UseManualTime makes the reported one. A
    // fixed single iteration keeps the library from repeating a slow wait to fill its minimum
    // time.
    for (auto* b : {benchmark::RegisterBenchmark(names::kSilentResolver, silentResolver),
                    benchmark::RegisterBenchmark(names::kBlackHoledIpv6, blackHoledIpv6),
                    benchmark::RegisterBenchmark(names::kSilentImports, silentImports)})
        b->UseManualTime()->Iterations(1);
    benchmark::RegisterBenchmark(names::kIdleCrowd, idleCrowd)->Iterations(1);
    // Repetitions set here take precedence over the command-line flag, so this one runs once
    // however many repetitions the others get.
    benchmark::RegisterBenchmark(names::kUnreadLog, unreadLog)->Iterations(1)->Repetitions(1);
}

}  // namespace brenvo::bench
