/*
 * Collects finished Google Benchmark runs by benchmark name and answers questions about them
 * afterwards. The reporter passes each run to the store before printing it as usual, and the store
 * files it as an error, a single repetition or the library's own median. A metric is then looked
 * up as one number, and a second call explains an empty answer. Lookups see only what has been
 * reported so far.
 */
#include "Results.h"

#include <algorithm>

namespace brenvo::bench {

namespace {

double nanoseconds(const benchmark::BenchmarkReporter::Run& run)
{
    // The multiplier is units per second: 2.5 us gives 2.5 / 1e6 * 1e9 = 2500 ns.
    return run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
}

}  // namespace

void Results::record(const benchmark::BenchmarkReporter::Run& run)
{
    const std::string name = run.run_name.function_name;
    if (!run.report_label.empty())
        labels_[name] = run.report_label;
    if (run.error_occurred)
        errors_[name] = run.error_message;
    else if (run.run_type == benchmark::BenchmarkReporter::Run::RT_Iteration)
        runs_[name].push_back(run);
    else if (run.aggregate_name == "median")
        medians_.insert_or_assign(name, run);
}

std::optional<double> Results::median(const Metric& metric) const
{
    // One failed repetition voids the benchmark, even if others succeeded.
    if (errors_.contains(metric.benchmark))
        return std::nullopt;
    std::vector<benchmark::BenchmarkReporter::Run> runs;
    // The library's median is preferred; without one, the median is worked out below from the
    // single repetitions.
    if (const auto median = medians_.find(metric.benchmark); median != medians_.end())
        runs.push_back(median->second);
    else if (const auto found = runs_.find(metric.benchmark); found != runs_.end())
        runs = found->second;
    std::vector<double> values;
    for (const auto& run : runs) {
        if (metric.counter.empty()) {
            values.push_back(nanoseconds(run));
        } else if (const auto counter = run.counters.find(metric.counter);
                   counter != run.counters.end()) {
            values.push_back(counter->second.value);
        }
    }
    if (values.empty())
        return std::nullopt;
    std::sort(values.begin(), values.end());
    const auto middle = values.size() / 2;
    // With an even count the two middle values are averaged: 1, 2, 4, 9 gives 3.
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string Results::whyMissing(const Metric& metric) const
{
    if (const auto error = errors_.find(metric.benchmark); error != errors_.end())
        return error->second;
    if (!runs_.contains(metric.benchmark) && !medians_.contains(metric.benchmark))
        return "not run";
    // Meaningful only after median() returned nothing, as the counter itself is not looked up
    // here.
    return "no counter " + metric.counter;
}

std::string Results::label(const std::string& benchmark) const
{
    const auto found = labels_.find(benchmark);
    return found == labels_.end() ? std::string() : found->second;
}

void CollectingReporter::ReportRuns(const std::vector<Run>& reports)
{
    for (const auto& run : reports)
        results_.record(run);
    ConsoleReporter::ReportRuns(reports);
}

}  // namespace brenvo::bench
