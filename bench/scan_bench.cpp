// Walking a tree of 50,000 photos with scan_folder against `find DIR -type f` on the same tree
// (output to /dev/null), both with the tree's metadata in the kernel's caches.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/files.h"
#include "ratio.h"

extern char** environ;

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

// Runs find on the tree with the given tests and actions, output to /dev/null.
void run_find(benchmark::State& state, std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    args.insert(args.begin(), {"find", g_tree});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ) != 0)
            state.SkipWithError("no find");
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("find failed");
    }
    posix_spawn_file_actions_destroy(&actions);
    state.SetItemsProcessed(state.iterations() * kTop * kSub * kPerFolder);
}

void BM_FindTypeF(benchmark::State& state) { run_find(state, {"-type", "f"}); }

// The same work as the walk: find also reads each file's size and time.
void BM_FindTypeFSizeTime(benchmark::State& state) {
    run_find(state, {"-type", "f", "-printf", "%s %T@\\n"});
}

BENCHMARK(BM_ScanFolder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindTypeF)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindTypeFSizeTime)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    make_tree();
    return zu::bench::run_with_ratios(argc, argv,
                                      {{"BM_ScanFolder/real_time", "BM_FindTypeF/real_time"},
                                       {"BM_ScanFolder/real_time", "BM_FindTypeFSizeTime/real_time"}});
}
