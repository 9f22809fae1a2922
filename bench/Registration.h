#pragma once

namespace brenvo::bench {

// Each benchmark file registers its benchmarks with Google Benchmark.
void registerExchangeBenchmarks();
void registerStartupBenchmarks();
void registerSoakBenchmark();
void registerCliBenchmarks();

}  // namespace brenvo::bench
