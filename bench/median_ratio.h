// Benchmark support: a console reporter that prints, after the run, the ratio of the median time of
// each measured benchmark to the median of its baseline, measured in the same run. Run the
// benchmarks with repetitions (each program sets them) so that medians exist.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zu::bench {

class MedianRatioReporter : public benchmark::ConsoleReporter {
public:
    // Pairs of (measured, baseline), each named by function name and arguments ("BM_Status/20").
    explicit MedianRatioReporter(std::vector<std::pair<std::string, std::string>> pairs)
        : pairs_(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median" || run.error_occurred) continue;
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
            // Milliseconds whatever unit the benchmark prints in.
            medians_[name] = run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond) /
                             benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [measured, baseline] : pairs_) {
            const auto m = medians_.find(measured), b = medians_.find(baseline);
            if (m == medians_.end() || b == medians_.end()) continue;
            std::printf("ratio %s / %s = %.2f (median %.3f ms vs %.3f ms)\n", measured.c_str(), baseline.c_str(),
                        m->second / b->second, m->second, b->second);
        }
    }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
    std::map<std::string, double> medians_;
};

inline int run_with_median_ratios(int argc, char** argv, std::vector<std::pair<std::string, std::string>> pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    MedianRatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace zu::bench
