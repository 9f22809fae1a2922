#include "Runner.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace brenvo::bench {

std::optional<Results> runBenchmarks(int argc, char** argv, const std::function<void()>& registerAll)
{
    // Figures and floors are measured in the same run, interleaved and repeated,
    // and compared by their medians, so a busy moment on the machine falls on
    // both rather than on one.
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
        return std::nullopt;

    registerAll();
    Results results;
    CollectingReporter reporter(results);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return results;
}

}  // namespace brenvo::bench
