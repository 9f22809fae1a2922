// brenvo-cli as a shell runs it, whole process from its start to its exit, against
// programs that do the least the same job needs.
#include "BenchmarkNames.h"
#include "ChildProcess.h"
#include "CpuPlacement.h"
#include "Interleaved.h"
#include "Programs.h"
#include "Registration.h"
#include "Servers.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace brenvo::bench {

namespace {

using namespace std::chrono_literals;

// Runs a program to its end; its time from before its start until the moment
// it ended. `acceptable` holds the exit statuses that count as having worked.
Contender wholeProcess(const char* counter, std::vector<std::string> arguments, std::set<int> acceptable,
                       bool spread = false)
{
    return {counter, [arguments = std::move(arguments), acceptable = std::move(acceptable),
                      spread](std::string& error) -> std::optional<double> {
                child::ChildProcess::Options options;
                options.arguments = arguments;
                options.inChild = spread ? spreadChildProcess : placeChildProcess;
                const auto started = std::chrono::steady_clock::now();
                child::ChildProcess child(options);
                const auto status = child.waitForExitStatus(20s);
                const auto ended = std::chrono::steady_clock::now();
                if (!status || !acceptable.contains(*status)) {
                    error = arguments.front() + " failed: " + child.errorOutput();
                    return std::nullopt;
                }
                return std::chrono::duration<double, std::nano>(ended - started).count();
            }};
}

bool haveCli(benchmark::State& state)
{
    if (Programs::brenvoCli == nullptr || Programs::brenvoBoard == nullptr) {
        state.SkipWithError("brenvo-cli or brenvo-board is not built yet");
        return false;
    }
    return true;
}

void cliList(benchmark::State& state)
{
    if (!haveCli(state))
        return;
    // Both exit 1 when no board matches, as on a machine with no board.
    runInterleaved(state, {wholeProcess(names::kCliListNs, {Programs::brenvoCli, "--boards", "usb", "list"}, {0, 1}),
                           wholeProcess(names::kLsusbNs, {LSUSB_PATH, "-d", "04d8:0011"}, {0, 1})});
}

void cliStartup(benchmark::State& state)
{
    if (!haveCli(state))
        return;
    runInterleaved(state,
                   {wholeProcess(names::kCliVirtualAddNs, {Programs::brenvoCli, "--boards", "virtual", "add", "2", "3"},
                                 {0}),
                    wholeProcess(names::kEmptyProgramNs, {Programs::emptyProgram}, {0})});
}

std::string url(const Server& server)
{
    return "usbip://127.0.0.1:" + std::to_string(server.port);
}

void cliAll(benchmark::State& state)
{
    if (!haveCli(state))
        return;
    // brenvo-cli and the servers may use every CPU but the benchmark's: the
    // figure is how well --all serves many boards at once.
    const Server one = startBoardServer(1, true);
    const Server rack = startBoardServer(64, true);
    const Server farm = startBoardServer(1024, true);
    std::vector<Server> racks;
    std::string four;
    for (int i = 0; i < 4; ++i) {
        racks.push_back(startBoardServer(16, true));
        if (i > 0)
            four += ' ';
        four += url(racks.back());
    }
    const auto cli = [](std::string boards) {
        return std::vector<std::string>{Programs::brenvoCli, "--boards", std::move(boards), "--all", "add", "2", "3"};
    };
    runInterleaved(state, {wholeProcess(names::kCliOneBoardNs, cli(url(one)), {0}, true),
                           wholeProcess(names::kCliAll64Ns, cli(url(rack)), {0}, true),
                           wholeProcess(names::kCliAll4x16Ns, cli(four), {0}, true),
                           wholeProcess(names::kCliAll1024Ns, cli(url(farm)), {0}, true)});
}

}  // namespace

void registerCliBenchmarks()
{
    benchmark::RegisterBenchmark(names::kCliList, cliList)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(names::kCliStartup, cliStartup)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(names::kCliAll, cliAll)->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace brenvo::bench
