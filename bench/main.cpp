// Runs every benchmark, then prints each figure against its floor and target.
// Exits 0 only if every target was measured and met.
#include "CpuPlacement.h"
#include "Registration.h"
#include "Results.h"
#include "TargetTable.h"

#include <benchmark/benchmark.h>

#include <iostream>
#include <vector>

int main(int argc, char** argv)
{
    using namespace brenvo::bench;

    // Figures and floors are measured in the same run, interleaved and repeated,
    // and compared by their medians, so a busy moment on the machine falls on
    // both rather than on one. Flags given on the command line come later and win.
    std::vector<char*> arguments{argv[0]};
    char repetitions[] = "--benchmark_repetitions=5";
    char interleaving[] = "--benchmark_enable_random_interleaving=true";
    char aggregatesOnly[] = "--benchmark_display_aggregates_only=true";
    arguments.push_back(repetitions);
    arguments.push_back(interleaving);
    arguments.push_back(aggregatesOnly);
    for (int i = 1; i < argc; ++i)
        arguments.push_back(argv[i]);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data()))
        return 2;

    placeBenchmarkProcess();
    registerExchangeBenchmarks();
    registerStartupBenchmarks();
    registerSoakBenchmark();
    registerCliBenchmarks();

    Results results;
    CollectingReporter reporter(results);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::cout << '\n';
    return printTable(targets(), results, std::cout) ? 0 : 1;
}
