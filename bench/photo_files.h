// Benchmark support: the photo-sized files the benchmarks read, and the least work a fingerprint needs.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace zu::bench {

inline std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

// count files of size pseudo-random bytes in dir, named prefix + (first + i) + ".JPG"; made once and
// kept for later runs. Returns their paths.
inline std::vector<std::string> make_photo_files(const std::filesystem::path& dir, int count, std::size_t size,
                                                 std::uint64_t seed, const char* prefix, int first) {
    std::filesystem::create_directories(dir);
    std::mt19937_64 rng(seed);
    std::vector<char> bytes(size);
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        std::string name = std::to_string(first + i);
        name.insert(0, prefix);
        name.append(".JPG");
        const std::filesystem::path file = dir / name;
        std::error_code ec;
        if (std::filesystem::file_size(file, ec) != size) {
            for (auto& c : bytes) c = static_cast<char>(rng());
            std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        paths.push_back(file.string());
    }
    return paths;
}

// Reads the bytes a fingerprint covers (the length, the first and the last 256 KiB) with pread and
// hashes them with SHA-256, nothing else. buf holds 256 KiB. False when a read falls short.
inline bool bare_read_hash(const std::string& path, unsigned char* buf, EVP_MD_CTX* ctx) {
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

}  // namespace zu::bench
