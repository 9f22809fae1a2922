#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brenvo::bench {

// One figure a benchmark reports: its time per iteration (no counter) or one of
// its counters.
struct Metric {
    std::string benchmark;
    std::string counter;  // empty: real time per iteration, in ns
};

// What the benchmarks measured: every repetition of each, or the median over
// them where only aggregates are reported.
class Results {
public:
    void record(const benchmark::BenchmarkReporter::Run& run);

    // The median over repetitions, or none if the benchmark did not run or failed.
    std::optional<double> median(const Metric& metric) const;
    // Why a metric has no value, for the table.
    std::string whyMissing(const Metric& metric) const;
    // What a benchmark said of how it ran (its label: where its processes
    // ran, say), or empty.
    std::string label(const std::string& benchmark) const;

private:
    std::map<std::string, std::vector<benchmark::BenchmarkReporter::Run>> runs_;
    std::map<std::string, benchmark::BenchmarkReporter::Run> medians_;
    std::map<std::string, std::string> errors_;
    std::map<std::string, std::string> labels_;
};

// Prints as the console reporter does and keeps every run in `results`.
class CollectingReporter final : public benchmark::ConsoleReporter {
public:
    explicit CollectingReporter(Results& results) : results_(results) {}
    void ReportRuns(const std::vector<Run>& reports) override;

private:
    Results& results_;
};

}  // namespace brenvo::bench
