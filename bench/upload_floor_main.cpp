// The upload floor (upload_floor.h) as a program of its own, for program_bench.py: the photos of a
// folder recorded as queued in a fresh store (untimed), then sent through the bare cycle to a connector
// service; prints {"photos": N, "seconds": S, "cpu_seconds": C} on success (C: its CPU time meanwhile).
//
//   bench_upload_floor PHOTO_DIR DATA_DIR CONNECTOR_URL TOKEN EVENT_CODE
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "store/store.h"
#include "upload_floor.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s PHOTO_DIR DATA_DIR CONNECTOR_URL TOKEN EVENT_CODE\n", argv[0]);
        return 2;
    }
    const fs::path photos = argv[1], data = argv[2];
    const std::string url = argv[3], token = argv[4], event = argv[5];

    std::vector<std::string> paths;
    for (const auto& entry : fs::directory_iterator(photos)) {
        if (entry.is_regular_file()) paths.push_back(entry.path().string());
    }
    std::sort(paths.begin(), paths.end());
    fs::remove_all(data);
    {
        auto store = zu::Store::open(data);
        if (!store || !store->save_connection(zu::LinkInfo{event, "Wedding", "Studio", "Main"})) return 1;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            struct stat st {};
            if (stat(paths[i].c_str(), &st) != 0) return 1;
            if (!store->insert_file(paths[i], st.st_size, st.st_mtim.tv_sec, "fp" + std::to_string(i), event,
                                    zu::FileStatus::Queued, "")) {
                return 1;
            }
        }
    }

    zu::bench::UploadFloor floor((data / "uploader.db").string(), url, token);
    const auto cpu = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    const double cpu_start = cpu();
    const auto start = std::chrono::steady_clock::now();
    const auto uploaded = floor.run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double cpu_took = cpu() - cpu_start;
    if (!uploaded || *uploaded != static_cast<long>(paths.size())) {
        std::fprintf(stderr, "floor: %s\n", floor.error().c_str());
        return 1;
    }
    std::printf("{\"photos\": %ld, \"seconds\": %.3f, \"cpu_seconds\": %.3f}\n", *uploaded, took.count(),
                cpu_took);
    return 0;
}
