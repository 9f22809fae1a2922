// Start-up time and peak memory of brenvo against its own form shown bare and
// against minimal Qt Widgets programs, all offscreen, started in turn, each
// timed from process start until its event loop first waits with nothing to do
// (see idle_probe.cpp).
#include "BenchmarkNames.h"
#include "ChildProcess.h"
#include "CpuPlacement.h"
#include "Interleaved.h"
#include "Programs.h"
#include "Registration.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

namespace brenvo::bench {

namespace {

long long monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Starts a program and waits until it is idle; adds its peak resident set to
// `peakSumKib` and returns how long it took.
std::optional<double> startUntilIdle(const std::vector<std::string>& arguments, double& peakSumKib,
                                     std::string& error)
{
    using namespace std::chrono_literals;
    child::ChildProcess::Options options;
    options.arguments = arguments;
    options.inChild = placeChildProcess;
    options.extraPipe = true;
    options.environment = {
        {"QT_QPA_PLATFORM", "offscreen"},
        {"LD_PRELOAD", Programs::idleProbe},
        {"BRENVO_IDLE_PROBE_FD", "3"},
        // What scripts/run starts brenvo with; the minimal programs ignore it.
        {"BRENVO_BOARDS", "usb virtual"},
    };
    const long long started = monotonicNs();
    child::ChildProcess program(options);
    const auto line = program.readExtraLine(20s);
    long long idleAt = 0;
    long peak = -1;
    if (!line || !(std::istringstream(*line) >> idleAt >> peak) || peak <= 0) {
        error = arguments.front() + " never went idle: " + program.errorOutput();
        return std::nullopt;
    }
    program.waitForExit(5s);
    peakSumKib += static_cast<double>(peak);
    return static_cast<double>(idleAt - started);
}

void startup(benchmark::State& state)
{
    if (Programs::brenvo == nullptr) {
        state.SkipWithError("brenvo is not built yet");
        return;
    }
    struct Program {
        const char* timeCounter;
        const char* peakCounter;
        std::vector<std::string> arguments;
        double peakSumKib = 0;
    };
    std::vector<Program> programs{
        {names::kBrenvoNs, names::kBrenvoPeakRss, {Programs::brenvo}},
        {names::kEmptyWindowNs, names::kEmptyWindowPeakRss, {Programs::minimalWindow}},
        {names::kLabelWindowNs, names::kLabelWindowPeakRss, {Programs::minimalWindow, "--label"}},
        {names::kBareFormNs, names::kBareFormPeakRss, {Programs::bareForm}},
    };
    std::vector<Contender> contenders;
    for (auto& program : programs)
        contenders.push_back({program.timeCounter, [&program](std::string& error) {
                                  return startUntilIdle(program.arguments, program.peakSumKib, error);
                              }});
    runInterleaved(state, contenders);
    for (const auto& program : programs)
        state.counters[program.peakCounter] =
            benchmark::Counter(program.peakSumKib, benchmark::Counter::kAvgIterations);
}

}  // namespace

void registerStartupBenchmarks()
{
    benchmark::RegisterBenchmark(names::kStartup, startup)->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace brenvo::bench
