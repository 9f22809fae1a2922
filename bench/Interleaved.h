#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brenvo::bench {

// One of the things an interleaved benchmark measures: returns how long one
// run took in ns, or none (with `error` set) if it failed.
struct Contender {
    std::string counter;
    std::function<std::optional<double>(std::string& error)> run;
};

// Runs every contender once per iteration, the first one changing from one
// iteration to the next, so a busy moment on the machine falls on all of them
// rather than on one; reports each one's mean time in ns as its counter.
void runInterleaved(benchmark::State& state, const std::vector<Contender>& contenders);

// Times a call that returns whether it worked, and why not if it did not.
std::function<std::optional<double>(std::string&)> timed(
    std::function<bool(std::string& error)> call);

}  // namespace brenvo::bench
