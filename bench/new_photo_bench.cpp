// A new photo to recorded: how long after a photo is dropped into a watched folder its row appears, with
// the engine's loops running as in the program, on a store that already holds a studio's photos.
//
//   bench_new_photo ROOT ROWS SOURCES DROPS
//
// Makes (once, kept for later runs) ROOT/tree-ROWS-SOURCES: SOURCES folders of subfolders of 1,000 empty
// photo files, and ROOT/store-ROWS-SOURCES: a row "uploaded" for every file, the folders as sources of one
// event whose connection is off (nothing is sent). Copies the store for the run, starts the engine and
// waits for its first pass to end (a photo put in the last source before the start is recorded), then
// DROPS times: waits a random 0 to 4 s (so the drops fall anywhere in the tick), writes a new photo of
// 4 KiB into a random subfolder, as a copy from a card would (its time is now, so it is young at first),
// and times until its row is there (polled every 10 ms on a connection of its own). Prints each time and
// the median and maximum, and the process's CPU over the drops in cores. Busy loops, when wanted, are the
// caller's (README.md).
//
// It uses only Engine::create, start and stop, so the build before compiles it too (bench/build-before).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPerFolder = 1000;
constexpr std::int64_t kOld = 1'600'000'000;  // the files' time: long before any run

// prefix followed by n in decimal. (The `"literal" + std::to_string(n)` form sets off GCC 12's false
// -Wrestrict warning at -O3.)
std::string numbered(std::string prefix, long n) {
    prefix += std::to_string(n);
    return prefix;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_new_photo: %s\n", what.c_str());
    std::exit(1);
}

void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        fail(std::string(what) + ": " + sqlite3_errmsg(db));
}

std::string source_dir(const fs::path& tree, int s) { return (tree / numbered("source", s)).string(); }

// Photo i of a source lives in its subfolder i / 1000.
std::string photo_path(const fs::path& tree, int s, int i) {
    char name[64];
    std::snprintf(name, sizeof name, "/%dCANON/IMG_%06d.JPG", 100 + i / kPerFolder, i);
    return source_dir(tree, s) + name;
}

void make_tree(const fs::path& tree, int rows, int sources) {
    const fs::path marker = tree.string() + ".complete";
    if (fs::exists(marker)) return;
    fs::remove_all(tree);
    const struct timespec old[2] = {{kOld, 0}, {kOld, 0}};
    for (int s = 0; s < sources; ++s) {
        for (int i = 0; i < rows / sources; ++i) {
            const std::string path = photo_path(tree, s, i);
            if (i % kPerFolder == 0) fs::create_directories(fs::path(path).parent_path());
            std::ofstream{path};
            utimensat(AT_FDCWD, path.c_str(), old, 0);
        }
    }
    std::ofstream{marker};
}

void make_store(const fs::path& tree, const fs::path& data, int rows, int sources) {
    const fs::path marker = data / "complete";
    if (fs::exists(marker)) return;
    fs::remove_all(data);
    if (!zu::Store::open(data)) fail("store");
    sqlite3* db = nullptr;
    check(sqlite3_open((data / "uploader.db").c_str(), &db), db, "open");
    check(sqlite3_exec(db,
                       "BEGIN; INSERT INTO connections (event_code, event_name, studio, link_name, active) "
                       "VALUES ('EVNEW', 'Wedding', 'Studio', 'Main', 0)",
                       nullptr, nullptr, nullptr),
          db, "connection");
    sqlite3_stmt* src = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO sources (path, event_code, event_name, kind) VALUES (?1, 'EVNEW', "
                       "'Wedding', 'folder')",
                       -1, &src, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO files (path, size, mtime, fingerprint, event_code, status, zorbet_uuid, "
                       "error, updated_at) VALUES (?1, 0, ?2, ?3, 'EVNEW', 'uploaded', ?4, '', ?2)",
                       -1, &ins, nullptr);
    char fingerprint[65];
    for (int s = 0; s < sources; ++s) {
        const std::string dir = source_dir(tree, s);
        sqlite3_bind_text(src, 1, dir.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(src), db, "source");
        sqlite3_reset(src);
        for (int i = 0; i < rows / sources; ++i) {
            const std::string path = photo_path(tree, s, i);
            const long n = static_cast<long>(s) * rows + i;
            std::snprintf(fingerprint, sizeof fingerprint, "%064lx", n);
            const std::string uuid = numbered("z", n);
            sqlite3_bind_text(ins, 1, path.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(ins, 2, kOld);
            sqlite3_bind_text(ins, 3, fingerprint, -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ins, 4, uuid.c_str(), -1, SQLITE_TRANSIENT);
            check(sqlite3_step(ins), db, "insert");
            sqlite3_reset(ins);
        }
    }
    sqlite3_finalize(src);
    sqlite3_finalize(ins);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_close(db);
    std::ofstream{marker};
}

void write_photo(const std::string& path, std::mt19937_64& rng) {
    std::string bytes(4096, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    std::ofstream(path, std::ios::binary) << bytes;
}

bool recorded(sqlite3* db, const std::string& path) {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT 1 FROM files WHERE path = ?1", -1, &q, nullptr);
    sqlite3_bind_text(q, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    const bool found = sqlite3_step(q) == SQLITE_ROW;
    sqlite3_finalize(q);
    return found;
}

// Seconds until the row of path is there, or the limit.
double wait_for_row(sqlite3* db, const std::string& path, Clock::time_point since, double limit) {
    for (;;) {
        const double waited = std::chrono::duration<double>(Clock::now() - since).count();
        if (recorded(db, path) || waited > limit) return waited;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

double process_cpu_seconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) fail("usage: bench_new_photo ROOT ROWS SOURCES DROPS");
    const fs::path root = argv[1];
    const int rows = std::atoi(argv[2]), sources = std::atoi(argv[3]), drops = std::atoi(argv[4]);
    const std::string size = std::to_string(rows) + "-" + std::to_string(sources);
    const fs::path tree = root / ("tree-" + size);
    const fs::path seed = root / ("store-" + size);
    make_tree(tree, rows, sources);
    make_store(tree, seed, rows, sources);

    const fs::path data = root / ("run-" + size);
    fs::remove_all(data);
    fs::create_directories(data);
    fs::copy_file(seed / "uploader.db", data / "uploader.db");
    fs::create_directories(root / "media");
    // What earlier runs dropped goes, so every run starts from the same tree.
    for (int s = 0; s < sources; ++s) {
        for (const auto& entry : fs::recursive_directory_iterator(source_dir(tree, s))) {
            if (entry.path().filename().string().starts_with("NEW_")) fs::remove(entry.path());
        }
    }
    std::mt19937_64 rng(std::random_device{}());
    const std::string first = source_dir(tree, sources - 1) + "/100CANON/NEW_first.JPG";
    write_photo(first, rng);
    const struct timespec old[2] = {{kOld, 0}, {kOld, 0}};
    utimensat(AT_FDCWD, first.c_str(), old, 0);

    zu::EngineOptions options;
    options.data_dir = data;
    options.api_base_url = "http://127.0.0.1:9";
    options.card_mount_roots = {root / "media"};
    auto engine = zu::Engine::create(options);
    if (!engine) fail(engine.error());
    sqlite3* db = nullptr;
    check(sqlite3_open_v2((data / "uploader.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "reader");

    const auto started = Clock::now();
    zu::Engine::start(*engine);
    const double first_pass = wait_for_row(db, first, started, 600);
    std::printf("%d photos in %d folders: first pass %.1f s\n", rows, sources, first_pass);

    std::vector<double> times;
    const double cpu_before = process_cpu_seconds();
    const auto drops_began = Clock::now();
    std::uniform_real_distribution<double> phase(0, 4);
    for (int d = 0; d < drops; ++d) {
        std::this_thread::sleep_for(std::chrono::duration<double>(phase(rng)));
        const int s = static_cast<int>(rng() % static_cast<unsigned>(sources));
        const int folder =
            static_cast<int>(rng() % static_cast<unsigned>(std::max(1, rows / sources / kPerFolder)));
        const std::string path = source_dir(tree, s) + "/" + std::to_string(100 + folder) + "CANON/NEW_" +
                                 std::to_string(d) + ".JPG";
        write_photo(path, rng);
        const double t = wait_for_row(db, path, Clock::now(), 600);
        times.push_back(t);
        std::printf("drop %d: %.2f s\n", d, t);
        std::fflush(stdout);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - drops_began).count();
    const double cpu = process_cpu_seconds() - cpu_before;
    (*engine)->stop();
    sqlite3_close(db);
    std::sort(times.begin(), times.end());
    if (!times.empty()) {
        std::printf("new photo to recorded: median %.2f s, min %.2f, max %.2f (n=%zu); CPU %.3f cores\n",
                    times[times.size() / 2], times.front(), times.back(), times.size(), cpu / wall);
    }
    fs::remove_all(data);
    return 0;
}
