// Benchmark support: a console reporter that also prints how each measured benchmark compares with
// its baseline, measured in the same run, as "ratio measured / baseline = R". Programs that set
// repetitions compare the medians, with the spread (min-max) of the repetitions beside them; the others
// compare the best time per iteration of each. A pair compares wall time unless it names what it stands
// for: "cpu" (the CPU column) or one of the benchmarks' counters.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zu::bench {

enum class Compare { best, median };

struct RatioPair {
    std::string measured, baseline;  // named by function name and arguments ("BM_Status/20")
    std::string what = "wall";       // "wall", "cpu" or a counter's name
};

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter(std::vector<RatioPair> pairs, Compare compare)
        : pairs_(std::move(pairs)), compare_(compare) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
            // Milliseconds per iteration whatever unit the benchmark prints in; counters as they are.
            const double per = 1e3 / static_cast<double>(run.iterations);
            Values& v = repetitions_[name].emplace_back();
            v["wall"] = run.real_accumulated_time * per;
            v["cpu"] = run.cpu_accumulated_time * per;
            for (const auto& [counter, value] : run.counters) v[counter] = value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n");  // the console's last colour code ends up on a line of its own
        for (const auto& pair : pairs_) {
            const auto m = figure(pair.measured, pair.what), b = figure(pair.baseline, pair.what);
            if (!m || !b) continue;
            const char* unit = pair.what == "wall" || pair.what == "cpu" ? " ms" : "";
            std::printf("ratio %s / %s = %.2f (%s, %s %.3f%s%s vs %.3f%s%s)\n", pair.measured.c_str(),
                        pair.baseline.c_str(), m->value / b->value, pair.what.c_str(),
                        compare_ == Compare::median ? "median" : "best", m->value, unit, m->range.c_str(),
                        b->value, unit, b->range.c_str());
        }
    }

  private:
    using Values = std::map<std::string, double>;
    struct Figure {
        double value;
        std::string range;  // " (min-max)" of the repetitions beside a median
    };

    std::optional<Figure> figure(const std::string& name, const std::string& what) const {
        std::vector<double> all;
        if (auto it = repetitions_.find(name); it != repetitions_.end()) {
            for (const Values& v : it->second) {
                if (auto f = v.find(what); f != v.end()) all.push_back(f->second);
            }
        }
        if (all.empty()) return std::nullopt;
        std::sort(all.begin(), all.end());
        if (compare_ == Compare::best) return Figure{all.front(), ""};
        const std::size_t n = all.size();
        const double median = n % 2 == 1 ? all[n / 2] : (all[n / 2 - 1] + all[n / 2]) / 2;
        char range[64];
        std::snprintf(range, sizeof range, " (%.3f-%.3f)", all.front(), all.back());
        return Figure{median, range};
    }

    std::vector<RatioPair> pairs_;
    Compare compare_;
    std::map<std::string, std::vector<Values>> repetitions_;  // one entry per repetition
};

// Runs the registered benchmarks with a RatioReporter; the body of a benchmark program's main.
inline int run_with_ratios(int argc, char** argv, std::vector<RatioPair> pairs,
                           Compare compare = Compare::best) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(std::move(pairs), compare);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

inline int run_with_median_ratios(int argc, char** argv, std::vector<RatioPair> pairs) {
    return run_with_ratios(argc, argv, std::move(pairs), Compare::median);
}

}  // namespace zu::bench
