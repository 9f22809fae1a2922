// Start-up time and peak memory of brenvo against a minimal Qt Widgets program,
// both offscreen, both timed from process start until their event loop first
// waits with nothing to do (see idle_probe.cpp).
#include "BenchmarkNames.h"
#include "ChildProcess.h"
#include "Programs.h"
#include "Registration.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace brenvo::bench {

namespace {

struct IdleReport {
    double seconds = 0;
    double peakRssKib = 0;
};

long long monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

IdleReport startUntilIdle(const std::vector<std::string>& arguments)
{
    using namespace std::chrono_literals;
    ChildProcess::Options options;
    options.arguments = arguments;
    options.extraPipe = true;
    options.environment = {
        {"QT_QPA_PLATFORM", "offscreen"},
        {"LD_PRELOAD", Programs::idleProbe},
        {"BRENVO_IDLE_PROBE_FD", "3"},
        // What scripts/run starts brenvo with; the minimal program ignores it.
        {"BRENVO_BOARDS", "usb virtual"},
    };
    const long long started = monotonicNs();
    ChildProcess child(options);
    const auto line = child.readExtraLine(20s);
    long long idleAt = 0;
    long peak = -1;
    if (!line || !(std::istringstream(*line) >> idleAt >> peak) || peak <= 0)
        throw std::runtime_error(arguments.front() + " never went idle: " + child.errorOutput());
    child.waitForExit(5s);
    return IdleReport{static_cast<double>(idleAt - started) / 1e9, static_cast<double>(peak)};
}

void startupOf(benchmark::State& state, const char* program, const char* argument = nullptr)
{
    if (program == nullptr) {
        state.SkipWithError("brenvo is not built yet");
        return;
    }
    std::vector<std::string> arguments{program};
    if (argument != nullptr)
        arguments.push_back(argument);
    double peakSum = 0;
    try {
        for (auto _ : state) {
            const auto report = startUntilIdle(arguments);
            state.SetIterationTime(report.seconds);
            peakSum += report.peakRssKib;
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    state.counters[names::kPeakRss] = benchmark::Counter(peakSum, benchmark::Counter::kAvgIterations);
}

void startupMinimal(benchmark::State& state)
{
    startupOf(state, Programs::minimalWindow);
}

void startupMinimalWithLabel(benchmark::State& state)
{
    startupOf(state, Programs::minimalWindow, "--label");
}

void startupBrenvo(benchmark::State& state)
{
    startupOf(state, Programs::brenvo);
}

}  // namespace

void registerStartupBenchmarks()
{
    benchmark::RegisterBenchmark(names::kStartupMinimal, startupMinimal)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(names::kStartupMinimalWithLabel, startupMinimalWithLabel)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(names::kStartupBrenvo, startupBrenvo)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace brenvo::bench
