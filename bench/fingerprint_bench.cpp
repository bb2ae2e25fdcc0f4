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
#include "ratio.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> g_files;

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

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

bool bare_read_hash(const std::string& path, unsigned char* buf, EVP_MD_CTX* ctx) {
    constexpr std::size_t k = 262'144;
    const int fd = open(path.c_str(), O_RDONLY);
    struct stat st {};
    fstat(fd, &st);
    const auto len = static_cast<std::uint64_t>(st.st_size);
    unsigned char le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(len >> (8 * i));
    unsigned char md[32];
    unsigned int md_len = 0;
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, le, 8);
    const std::size_t n = std::min<std::uint64_t>(len, k);
    bool ok = pread(fd, buf, n, 0) == static_cast<ssize_t>(n);
    EVP_DigestUpdate(ctx, buf, n);
    if (len > 2 * k) {
        ok = ok && pread(fd, buf, k, static_cast<off_t>(len - k)) == static_cast<ssize_t>(k);
        EVP_DigestUpdate(ctx, buf, k);
    }
    EVP_DigestFinal_ex(ctx, md, &md_len);
    close(fd);
    return ok;
}

void BM_Fingerprint(benchmark::State& state, bool cold) {
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            evict(g_files);
            state.ResumeTiming();
        }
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
        if (cold) {
            state.PauseTiming();
            evict(g_files);
            state.ResumeTiming();
        }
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
