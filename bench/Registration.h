#pragma once

namespace brenvo::bench {

// Each benchmark file registers its benchmarks with Google Benchmark.
void registerExchangeBenchmarks();
void registerStartupBenchmarks();
void registerSoakBenchmark();
void registerNetworkBenchmarks();
void registerCliBenchmarks();
void registerCaptureBenchmarks();
void registerThroughputBenchmark();

}  // namespace brenvo::bench
