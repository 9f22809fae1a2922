// How brenvo-board's throughput grows with the CPUs it may use: 64 clients,
// each making additions on a board of its own, against one client alone on
// the same server, brenvo-board pinned to 1, 2, 4 and 8 CPUs (with as many
// serving threads) and the clients on CPUs of their own.
#include "BenchmarkNames.h"
#include "ChildProcess.h"
#include "CpuPlacement.h"
#include "Interleaved.h"
#include "Programs.h"
#include "Registration.h"

#include <benchmark/benchmark.h>

#include <sched.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace brenvo::bench {

namespace {

using namespace std::chrono_literals;

constexpr int kClients = 64;
constexpr auto kLoadTime = 300ms;

// Set before each child is started, read in the child before exec.
cpu_set_t serverCpus;
cpu_set_t clientCpus;

void placeServer()
{
    sched_setaffinity(0, sizeof serverCpus, &serverCpus);
}

void placeClients()
{
    sched_setaffinity(0, sizeof clientCpus, &clientCpus);
}

// Runs the load program; its time per addition, over all its clients.
std::optional<double> timePerAddition(std::uint16_t port, int clients, std::string& error)
{
    child::ChildProcess::Options options;
    options.arguments = {Programs::additionLoad, std::to_string(port), std::to_string(clients),
                         std::to_string(kLoadTime.count())};
    options.inChild = placeClients;
    child::ChildProcess load(options);
    const auto status = load.waitForExitStatus(30s);
    long additions = 0;
    long long ns = 0;
    const auto lines = load.lines();
    if (!status || *status != 0 || lines.empty() ||
        std::sscanf(lines.back().c_str(), "additions %ld ns %lld", &additions, &ns) != 2 || additions <= 0) {
        error = "the clients failed: " + load.errorOutput();
        return std::nullopt;
    }
    return static_cast<double>(ns) / static_cast<double>(additions);
}

void serverThroughput(benchmark::State& state)
{
    if (Programs::brenvoBoard == nullptr || Programs::additionLoad == nullptr) {
        state.SkipWithError("brenvo-board or the load program is not built yet");
        return;
    }
    const auto cpus = static_cast<int>(state.range(0));
    const auto spare = spareCpus();
    // The clients need CPUs too: at least half as many as the server's.
    if (static_cast<int>(spare.size()) < cpus + std::max(1, cpus / 2)) {
        state.SkipWithError(("needs " + std::to_string(cpus + std::max(1, cpus / 2)) + " spare CPUs").c_str());
        return;
    }
    CPU_ZERO(&serverCpus);
    CPU_ZERO(&clientCpus);
    std::vector<int> serverList, clientList;
    for (std::size_t i = 0; i < spare.size(); ++i) {
        const bool server = static_cast<int>(i) < cpus;
        CPU_SET(spare[i], server ? &serverCpus : &clientCpus);
        (server ? serverList : clientList).push_back(spare[i]);
    }
    state.SetLabel("brenvo-board on " + cpusText(serverList) + ", the clients on " + cpusText(clientList));
    child::ChildProcess::Options options;
    options.arguments = {Programs::brenvoBoard, "--address", "127.0.0.1", "--port", "0", "--boards",
                         std::to_string(kClients), "--threads", std::to_string(cpus)};
    options.inChild = placeServer;
    child::ChildProcess server(options);
    const auto port = child::announcedPort(server, 5s);
    if (!port) {
        state.SkipWithError(("brenvo-board announced no port: " + server.errorOutput()).c_str());
        return;
    }
    const std::uint16_t p = *port;
    runInterleaved(state, {{names::kOne, [p](std::string& error) { return timePerAddition(p, 1, error); }},
                           {names::kMany, [p](std::string& error) { return timePerAddition(p, kClients, error); }}});
}

}  // namespace

void registerThroughputBenchmark()
{
    for (const int cpus : {1, 2, 4, 8})
        benchmark::RegisterBenchmark(names::throughputBenchmark(cpus).c_str(), serverThroughput)
            ->Arg(cpus)
            ->Iterations(3)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
}

}  // namespace brenvo::bench
