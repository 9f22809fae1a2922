/*
 * Times several contenders side by side inside one benchmark loop and turns each one's summed
 * nanoseconds into a per-iteration average.
 */
#include "Interleaved.h"

#include <chrono>

namespace brenvo::bench {

void runInterleaved(benchmark::State& state, const std::vector<Contender>& contenders)
{
    std::vector<double> totals(contenders.size(), 0);
    std::size_t first = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < contenders.size(); ++k) {
            // With three contenders and first = 2 the order is 2, 0, 1. The total is picked by the
            // same index, so the rotation does not mix up sums.
            const auto index = (first + k) % contenders.size();
            std::string error;
            const auto ns = contenders[index].run(error);
            // One failure ends the benchmark before a counter is set, so no mean comes from a
            // partial round.
            if (!ns) {
                state.SkipWithError((contenders[index].counter + ": " + error).c_str());
                return;
            }
            totals[index] += *ns;
        }
        first = (first + 1) % contenders.size();
    }
    for (std::size_t i = 0; i < contenders.size(); ++i)
        state.counters[contenders[i].counter] =
            benchmark::Counter(totals[i], benchmark::Counter::kAvgIterations);
}

std::function<std::optional<double>(std::string&)> timed(
    std::function<bool(std::string& error)> call)
{
    return [call = std::move(call)](std::string& error) -> std::optional<double> {
        const auto start = std::chrono::steady_clock::now();
        if (!call(error))
            return std::nullopt;
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
            .count();
    };
}

}  // namespace brenvo::bench
