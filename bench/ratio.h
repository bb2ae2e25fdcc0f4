// Benchmark support: a console reporter that also prints how a measured run compares with its
// baseline, as "name / baseline = ratio", from the best time per iteration of each.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zu::bench {

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Pairs of (measured, baseline) benchmark names as Google Benchmark prints them.
    explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs)
        : pairs_(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
            const double per_iteration = run.real_accumulated_time / static_cast<double>(run.iterations);
            auto [it, fresh] = best_.emplace(run.benchmark_name(), per_iteration);
            if (!fresh && per_iteration < it->second) it->second = per_iteration;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [measured, baseline] : pairs_) {
            const auto m = best_.find(measured), b = best_.find(baseline);
            if (m == best_.end() || b == best_.end()) continue;
            std::printf("ratio %s / %s = %.2f (%.3f ms vs %.3f ms per iteration)\n", measured.c_str(),
                        baseline.c_str(), m->second / b->second, m->second * 1e3, b->second * 1e3);
        }
    }

  private:
    std::vector<std::pair<std::string, std::string>> pairs_;
    std::map<std::string, double> best_;
};

// Runs the registered benchmarks with a RatioReporter; the body of a benchmark program's main.
inline int run_with_ratios(int argc, char** argv, std::vector<std::pair<std::string, std::string>> pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace zu::bench
