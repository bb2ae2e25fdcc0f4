// Fingerprinting photos of 3 to 25 MB against the physical limit: a bare loop that reads the same
// bytes (length, first and last 256 KiB) and hashes them with the same SHA-256, nothing else.
// Each runs with the files in the page cache ("warm") and with them evicted first ("cold").
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/files.h"
#include "photo_files.h"
#include "ratio.h"

namespace {

namespace fs = std::filesystem;
using zu::bench::bare_read_hash;
using zu::bench::env_or;

std::vector<std::string> g_files;

// N photo-sized files with pseudo-random bytes, made once and kept for later runs.
void make_files() {
    const fs::path dir = env_or("ZU_BENCH_DIR", "/tmp/zu-bench-fingerprint");
    const int count = std::atoi(env_or("ZU_BENCH_PHOTOS", "32").c_str());
    fs::create_directories(dir);
    std::mt19937_64 rng(42);
    std::vector<char> chunk(1 << 20);
    for (int i = 0; i < count; ++i) {
        const std::uint64_t size = 3'000'000 + rng() % 22'000'001;
        const fs::path file = dir / ("IMG_" + std::to_string(1000 + i) + ".JPG");
        std::error_code ec;
        if (fs::file_size(file, ec) != size) {
            const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            for (std::uint64_t done = 0; done < size;) {
                for (auto& c : chunk) c = static_cast<char>(rng());
                const std::size_t n = std::min<std::uint64_t>(chunk.size(), size - done);
                if (write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) std::abort();
                done += n;
            }
            fsync(fd);
            close(fd);
        }
        g_files.push_back(file.string());
    }
}

void evict(const std::vector<std::string>& files) {
    for (const auto& f : files) {
        const int fd = open(f.c_str(), O_RDONLY);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
}

// A cold pass starts with the photos out of the page cache; evicting them is not part of the time.
void evict_untimed(benchmark::State& state) {
    state.PauseTiming();
    evict(g_files);
    state.ResumeTiming();
}

void BM_Fingerprint(benchmark::State& state, bool cold) {
    for (auto _ : state) {
        if (cold) evict_untimed(state);
        for (const auto& f : g_files) {
            auto fp = zu::file_fingerprint(f);
            if (!fp) state.SkipWithError("fingerprint failed");
            benchmark::DoNotOptimize(fp);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(g_files.size()));
}

void BM_BareReadHash(benchmark::State& state, bool cold) {
    std::vector<unsigned char> buf(262'144);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        if (cold) evict_untimed(state);
        for (const auto& f : g_files) {
            if (!bare_read_hash(f, buf.data(), ctx)) state.SkipWithError("read failed");
        }
    }
    EVP_MD_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(g_files.size()));
}

BENCHMARK_CAPTURE(BM_Fingerprint, warm, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareReadHash, warm, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Fingerprint, cold, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareReadHash, cold, true)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    make_files();
    return zu::bench::run_with_ratios(
        argc, argv,
        {{"BM_Fingerprint/warm", "BM_BareReadHash/warm"}, {"BM_Fingerprint/cold", "BM_BareReadHash/cold"}});
}
