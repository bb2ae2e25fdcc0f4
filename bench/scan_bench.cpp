// Walking a tree of 50,000 photos with scan_folder against a bare walk of the same tree that does the
// walk's own work (bare_walk.h): readdir for each folder, the photos told by name, one fstatat for each
// photo, the path, its text, size and time of each kept; both with the tree's metadata in the kernel's
// caches. (`find -type f` needs no stat at all, and `find -printf` spends its time formatting: neither
// does the walk's work.)

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bare_walk.h"
#include "engine/files.h"
#include "ratio.h"

namespace {

namespace fs = std::filesystem;

constexpr int kTop = 10, kSub = 10, kPerFolder = 500;  // 50,000 photos, a card-like layout
std::string g_tree;

// The tree, made once and kept for later runs; a marker beside it says it is complete.
void make_tree() {
    const char* env = std::getenv("ZU_BENCH_TREE");
    g_tree = env != nullptr && *env != '\0' ? env : "/tmp/zu-bench-tree-50000";
    const fs::path marker = g_tree + ".complete";
    if (fs::exists(marker)) return;
    fs::remove_all(g_tree);
    char name[32];
    for (int t = 0; t < kTop; ++t) {
        for (int s = 0; s < kSub; ++s) {
            const fs::path dir =
                fs::path(g_tree) / ("shoot" + std::to_string(t)) / (std::to_string(100 + s) + "CANON");
            fs::create_directories(dir);
            for (int i = 0; i < kPerFolder; ++i) {
                std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
                std::ofstream(dir / name) << "jpeg";
            }
        }
    }
    std::ofstream{marker};
}

void BM_ScanFolder(benchmark::State& state) {
    for (auto _ : state) {
        auto found = zu::scan_folder(g_tree);
        if (found.size() != kTop * kSub * kPerFolder) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * kTop * kSub * kPerFolder);
}

void BM_BareWalk(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<zu::bench::BareFile> found;
        zu::bench::bare_walk(g_tree, found);
        if (found.size() != kTop * kSub * kPerFolder) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * kTop * kSub * kPerFolder);
}

BENCHMARK(BM_ScanFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    make_tree();
    return zu::bench::run_with_median_ratios(
        argc, argv, {{"BM_ScanFolder", "BM_BareWalk"}, {"BM_ScanFolder", "BM_BareWalk", "cpu"}});
}
