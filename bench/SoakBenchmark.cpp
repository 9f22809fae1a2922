// 100,000 commands over USB/IP, alternating LED and addition, each made as the
// window makes it (pipes opened, one packet, pipes closed). After the first
// 1,000 the resident set and open descriptors of both ends are taken, and again
// at the end: a leak of memory, sockets or threads shows as growth.
#include "BenchmarkNames.h"
#include "BoardCommands.h"
#include "LastError.h"
#include "ProcessStatus.h"
#include "Registration.h"
#include "Servers.h"
#include "UsbLibrary.h"
#include "sources/usbip/UsbipSource.h"

#include <benchmark/benchmark.h>

#include <exception>
#include <string>
#include <unistd.h>

namespace brenvo::bench {

namespace {

// Commands made before the baseline is taken; they are part of kCommands, not added to it.
constexpr int kWarmUp = 1000;
constexpr int kCommands = 100000;

struct Footprint {
    long rssKib = 0;
    long fds = 0;
};

// A figure that cannot be read is given as -1, which no real size or count can be.
Footprint footprintOf(pid_t pid)
{
    return Footprint{statusKib(pid, "VmRSS").value_or(-1), openDescriptorCount(pid).value_or(-1)};
}

// One iteration is the whole soak. Server and library are made once and serve both runs, since a
// fresh one at the baseline would hide what had built up in the old.
void soak(benchmark::State& state)
{
    try {
        for (auto _ : state) {
            const auto server = startBoardServer();
            std::vector<std::unique_ptr<BoardSource>> sources;
            sources.push_back(makeUsbipSource("127.0.0.1", server.port));
            UsbLibrary library(std::move(sources));

            long failures = 0;
            std::string firstFailure;
            const auto run = [&](int from, int to) {
                for (int i = from; i < to; ++i) {
                    // The operands are the two low bytes of i, so they vary over the run: command
                    // 1001 adds 233 and 3.
                    const auto a = static_cast<std::uint8_t>(i), b = static_cast<std::uint8_t>(i >> 8);
                    // Even commands set the LED, stepping through three states: i = 0, 2, 4 give
                    // 0, 1, 2.
                    const auto result = i % 2 == 0
                        ? ledCommand(library, 0, static_cast<board::LedState>((i / 2) % 3))
                        : additionCommand(library, 0, a, b);
                    const bool ok = result.ok() && (i % 2 == 0 || result.sum == board::additionAnswer(a, b));
                    // Every failure is counted but only the first is described. The last error is
                    // read at once, before the next command can replace it.
                    if (!ok && failures++ == 0)
                        firstFailure = "command " + std::to_string(i) + " failed, last error " +
                                       std::to_string(GetLastError());
                }
            };
            // First-use allocations and lazily loaded code settle here, so they fall into the
            // baseline and not into the growth.
            run(0, kWarmUp);
            const auto client0 = footprintOf(getpid());
            const auto server0 = footprintOf(server.process->pid());
            run(kWarmUp, kCommands);
            const auto client1 = footprintOf(getpid());
            const auto server1 = footprintOf(server.process->pid());

            state.counters[names::kClientRssAt1000] = static_cast<double>(client0.rssKib);
            state.counters[names::kClientRssGrowth] = static_cast<double>(client1.rssKib - client0.rssKib);
            state.counters[names::kClientFdsAt1000] = static_cast<double>(client0.fds);
            state.counters[names::kClientFdGrowth] = static_cast<double>(client1.fds - client0.fds);
            state.counters[names::kServerRssAt1000] = static_cast<double>(server0.rssKib);
            state.counters[names::kServerRssGrowth] = static_cast<double>(server1.rssKib - server0.rssKib);
            state.counters[names::kServerFdsAt1000] = static_cast<double>(server0.fds);
            state.counters[names::kServerFdGrowth] = static_cast<double>(server1.fds - server0.fds);
            state.counters[names::kFailures] = static_cast<double>(failures);
            // Empty if no command failed; otherwise the table shows it beside the soak's figures.
            state.SetLabel(firstFailure);
        }
    } catch (const std::exception& error) {
        // A server that did not start, for one, marks this benchmark as failed and lets the others
        // run.
        state.SkipWithError(error.what());
    }
}

}  // namespace

void registerSoakBenchmark()
{
    // The single repetition set here takes precedence over the five that the runner's flag asks
    // for, so the long run is made once.
    benchmark::RegisterBenchmark(names::kSoak, soak)
        ->Iterations(1)
        ->Repetitions(1)
        ->UseRealTime()
        ->Unit(benchmark::kSecond);
}

}  // namespace brenvo::bench
