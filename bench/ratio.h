// Benchmark support: a console reporter that also prints how each measured benchmark compares with
// its baseline, measured in the same run, as "ratio measured / baseline = R". Programs that set
// repetitions compare the medians; the others compare the best time per iteration of each.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zu::bench {

enum class Compare { best, median };

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Pairs of (measured, baseline), each named by function name and arguments ("BM_Status/20").
    RatioReporter(std::vector<std::pair<std::string, std::string>> pairs, Compare compare)
        : pairs_(std::move(pairs)), compare_(compare) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            if (compare_ == Compare::median) {
                if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
                std::string name = run.run_name.function_name;
                if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
                // Milliseconds whatever unit the benchmark prints in.
                times_[name] = run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond) /
                               benchmark::GetTimeUnitMultiplier(run.time_unit);
            } else {
                if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
                const double ms = run.real_accumulated_time * 1e3 / static_cast<double>(run.iterations);
                auto [it, fresh] = times_.emplace(run.benchmark_name(), ms);
                if (!fresh && ms < it->second) it->second = ms;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [measured, baseline] : pairs_) {
            const auto m = times_.find(measured), b = times_.find(baseline);
            if (m == times_.end() || b == times_.end()) continue;
            std::printf("ratio %s / %s = %.2f (%s%.3f ms vs %.3f ms%s)\n", measured.c_str(), baseline.c_str(),
                        m->second / b->second, compare_ == Compare::median ? "median " : "", m->second, b->second,
                        compare_ == Compare::median ? "" : " per iteration");
        }
    }

  private:
    std::vector<std::pair<std::string, std::string>> pairs_;
    Compare compare_;
    std::map<std::string, double> times_;  // milliseconds per iteration
};

// Runs the registered benchmarks with a RatioReporter; the body of a benchmark program's main.
inline int run_with_ratios(int argc, char** argv, std::vector<std::pair<std::string, std::string>> pairs,
                           Compare compare = Compare::best) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(std::move(pairs), compare);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

inline int run_with_median_ratios(int argc, char** argv, std::vector<std::pair<std::string, std::string>> pairs) {
    return run_with_ratios(argc, argv, std::move(pairs), Compare::median);
}

}  // namespace zu::bench
