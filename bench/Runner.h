#pragma once

#include "Results.h"

#include <functional>
#include <optional>

namespace brenvo::bench {

// Runs the benchmarks that `registerAll` registers, five repetitions each,
// interleaved, reporting medians, and collects what they measured. Flags on
// the command line come after these and win. None if a flag was not understood.
std::optional<Results> runBenchmarks(int argc, char** argv, const std::function<void()>& registerAll);

}  // namespace brenvo::bench
