// Runs every benchmark, then prints each figure against its floor and target.
// Exits 0 only if every target was measured and met.
#include "CpuPlacement.h"
#include "Registration.h"
#include "Runner.h"
#include "TargetTable.h"

#include <iostream>

int main(int argc, char** argv)
{
    using namespace brenvo::bench;
    const auto results = runBenchmarks(argc, argv, [] {
        placeBenchmarkProcess();
        registerExchangeBenchmarks();
        registerStartupBenchmarks();
        registerSoakBenchmark();
        registerNetworkBenchmarks();
        registerCliBenchmarks();
        registerCaptureBenchmarks();
        registerThroughputBenchmark();
    });
    if (!results)
        return 2;
    std::cout << '\n';
    return printTable(targets(), *results, std::cout) ? 0 : 1;
}
