// The engine's scan and status snapshot against the least that their fixed statements allow, each
// pair measured in the same run:
// - rescan of 50,000 photos that all have rows, in 1, 5 and 20 sources: Engine::scan against a bare loop
//   doing, per pass, the source list, a bare walk of each source (bare_walk.h) and, per file, the lookup
//   statement, prepared once and run in one read transaction;
// - ingest of 2,000 new photos: Engine::scan on a fresh store against reading and hashing the same
//   bytes that the fingerprint covers, alone and with the three statements each new photo needs;
// - Engine::status over 100,000 file rows in 1, 5 and 20 sources against its four statements run in a
//   bare loop on the same database;
// - one minute of an idle program with 10,000 recorded photos in 5 folders (15 rescans, 60 page polls
//   and 20 tray passes of the status, 40 empty claims) against the same fixed statements and bare walks,
//   each snapshot's statements run only when the database changed since the last: the difference is what
//   our own code costs while nothing happens.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bare_walk.h"
#include "engine/engine.h"
#include "engine/files.h"
#include "page_reads.h"
#include "photo_files.h"
#include "ratio.h"

namespace {

namespace fs = std::filesystem;
using zu::bench::env_or;

const fs::path g_root = env_or("ZU_BENCH_ENGINE_DIR", "/tmp/zu-bench-engine");
const fs::path g_empty_mounts = g_root / "media";

// prefix followed by n in decimal. (The `"literal" + std::to_string(n)` form sets off GCC 12's false
// -Wrestrict warning at -O3.)
std::string numbered(std::string prefix, long n) {
    prefix += std::to_string(n);
    return prefix;
}

void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::abort();
    }
}

sqlite3* open_db(const fs::path& data_dir) {
    sqlite3* db = nullptr;
    check(sqlite3_open((data_dir / "uploader.db").c_str(), &db), db, "open");
    sqlite3_busy_timeout(db, 5000);
    return db;
}

// A fresh store (schema made by the program itself) in data_dir.
void fresh_store(const fs::path& data_dir) {
    fs::remove_all(data_dir);
    if (!zu::Store::open(data_dir)) std::abort();
}

std::shared_ptr<zu::Engine> make_engine(const fs::path& data_dir, zu::Clock clock = zu::system_now) {
    zu::EngineOptions options;
    options.data_dir = data_dir;
    options.api_base_url = "http://127.0.0.1:9";
    options.card_mount_roots = {g_empty_mounts};
    options.clock = std::move(clock);
    auto engine = zu::Engine::create(options);
    if (!engine) std::abort();
    return *engine;
}

// Runs one statement to its end, touching every column of every row.
void run_all(sqlite3* db, const char* sql, std::int64_t bind = -1) {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &q, nullptr);
    if (bind >= 0) sqlite3_bind_int64(q, 1, bind);
    while (sqlite3_step(q) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(q); ++c) {
            if (sqlite3_column_type(q, c) == SQLITE_TEXT) {
                benchmark::DoNotOptimize(sqlite3_column_text(q, c));
            } else {
                benchmark::DoNotOptimize(sqlite3_column_int64(q, c));
            }
        }
    }
    sqlite3_finalize(q);
}

// The source list with its counts: read by every status snapshot and at the start of every scan pass.
constexpr const char* kSourceSummaries =
    "SELECT s.id, s.path, s.event_code, s.event_name, s.kind, COUNT(f.id), COALESCE(SUM(f.status IN "
    "('uploaded', 'skipped')), 0), COALESCE(SUM(f.status IN ('queued', 'uploading')), 0), "
    "COALESCE(SUM(f.status IN ('failed', 'rejected')), 0) FROM sources s LEFT JOIN files f ON "
    "f.event_code = s.event_code AND substr(f.path, 1, length(s.path)) = s.path GROUP BY s.id "
    "ORDER BY s.id";

// --- rescan of 50,000 photos with rows, in 1, 5 and 20 sources ---

constexpr int kTreePhotos = 50'000;
constexpr int kGroups = 5, kShoots = 4, kSubs = 5, kPerSub = 500;
fs::path g_rescan_tree;
std::map<int, fs::path> g_rescan_data;
std::map<int, std::shared_ptr<zu::Engine>> g_rescan_engine;

// A card-like tree of 5 groups of 4 shoots of 5 folders of 500 photos, made once and kept: the whole
// tree is 1 source, each group one of 5, each shoot one of 20.
void make_rescan_tree() {
    g_rescan_tree = g_root / "rescan-tree";
    const fs::path marker = g_root / "rescan-tree.complete";
    if (!fs::exists(marker)) {
        fs::remove_all(g_rescan_tree);
        char name[32];
        for (int g = 0; g < kGroups; ++g) {
            for (int s = 0; s < kShoots; ++s) {
                for (int f = 0; f < kSubs; ++f) {
                    const fs::path dir = g_rescan_tree / numbered("g", g) / numbered("shoot", s) /
                                         (std::to_string(100 + f) + "CANON");
                    fs::create_directories(dir);
                    for (int i = 0; i < kPerSub; ++i) {
                        std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
                        std::ofstream(dir / name) << "jpeg";
                    }
                }
            }
        }
        std::ofstream{marker};
    }
    if (zu::scan_folder(g_rescan_tree.string()).size() != kTreePhotos) std::abort();
}

std::vector<std::string> rescan_sources(int n) {
    if (n == 1) return {g_rescan_tree.string()};
    std::vector<std::string> out;
    for (int g = 0; g < kGroups; ++g) {
        const fs::path group = g_rescan_tree / numbered("g", g);
        if (n == kGroups) {
            out.push_back(group.string());
            continue;
        }
        for (int s = 0; s < kShoots; ++s) out.push_back((group / numbered("shoot", s)).string());
    }
    return out;
}

// A store where every photo of the tree already has its row, as after the first pass, in n sources.
void setup_rescan(int n) {
    const fs::path data = g_root / numbered("rescan-", n);
    fresh_store(data);
    sqlite3* db = open_db(data);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt* src = nullptr;
    sqlite3_prepare_v2(
        db, "INSERT INTO sources (path, event_code, event_name, kind) VALUES (?1, 'EV', 'E', 'folder')", -1,
        &src, nullptr);
    for (const std::string& path : rescan_sources(n)) {
        sqlite3_bind_text(src, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(src), db, "source");
        sqlite3_reset(src);
    }
    sqlite3_finalize(src);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO files (path, size, mtime, fingerprint, event_code, status, updated_at) "
                       "VALUES (?1, ?2, ?3, 'f', 'EV', 'uploaded', 1)",
                       -1, &ins, nullptr);
    for (const zu::FoundFile& f : zu::scan_folder(g_rescan_tree.string())) {
        sqlite3_bind_text(ins, 1, f.path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(ins, 2, static_cast<sqlite3_int64>(f.size));
        sqlite3_bind_int64(ins, 3, f.modified);
        check(sqlite3_step(ins), db, "insert");
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_close(db);
    g_rescan_data[n] = data;
    g_rescan_engine[n] = make_engine(data);
}

void BM_RescanEngine(benchmark::State& state) {
    auto& engine = g_rescan_engine.at(static_cast<int>(state.range(0)));
    for (auto _ : state) engine->scan();
    state.SetItemsProcessed(state.iterations() * kTreePhotos);
}

// The least a rescan does: the source list, then for each source a bare walk (readdir, the photos told by
// name, one fstatat per photo, the path's text) and for each file the lookup statement, prepared once per
// pass and run in one read transaction.
void rescan_floor_pass(sqlite3* db, const std::vector<std::string>& sources) {
    run_all(db, "SELECT id, path, event_code, event_name, kind FROM sources ORDER BY id");
    std::int64_t found = 0;
    std::vector<zu::bench::BareFile> files;
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT id, status, error FROM files WHERE path = ?1 AND size = ?2 AND mtime = ?3 AND "
                       "event_code = ?4",
                       -1, &q, nullptr);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    for (const std::string& source : sources) {
        files.clear();
        zu::bench::bare_walk(source, files);
        for (const zu::bench::BareFile& file : files) {
            sqlite3_bind_text(q, 1, file.text.data(), static_cast<int>(file.text.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(q, 2, file.size);
            sqlite3_bind_int64(q, 3, file.modified);
            sqlite3_bind_text(q, 4, "EV", 2, SQLITE_STATIC);
            if (sqlite3_step(q) == SQLITE_ROW) {
                found += sqlite3_column_int64(q, 0);
                benchmark::DoNotOptimize(sqlite3_column_text(q, 1));
                benchmark::DoNotOptimize(sqlite3_column_text(q, 2));
            } else {
                std::abort();  // every file has its row
            }
            sqlite3_reset(q);
        }
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_finalize(q);
    benchmark::DoNotOptimize(found);
}

void BM_RescanFloor(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    sqlite3* db = open_db(g_rescan_data.at(n));
    const std::vector<std::string> sources = rescan_sources(n);
    for (auto _ : state) rescan_floor_pass(db, sources);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kTreePhotos);
}

// --- ingest of 2,000 new photos ---

constexpr int kIngestPhotos = 2'000;
constexpr std::size_t kIngestSize = 640 * 1024;  // over 512 KiB: both fingerprint reads happen
fs::path g_ingest_dir;
std::vector<std::string> g_ingest_paths;

void make_ingest_photos() {
    g_ingest_dir = g_root / "ingest-photos";
    g_ingest_paths = zu::bench::make_photo_files(g_ingest_dir, kIngestPhotos, kIngestSize, 7, "DSC_", 10000);
}

void BM_IngestEngine(benchmark::State& state) {
    const fs::path data = g_root / "ingest";
    for (auto _ : state) {
        state.PauseTiming();
        fresh_store(data);
        {
            auto store = zu::Store::open(data);
            if (!store || !store->upsert_source(g_ingest_dir.string(), "EV", "E", zu::SourceKind::Folder))
                std::abort();
        }
        // A clock 10 s ahead, so photos just written pass the age test.
        auto engine = make_engine(data, [] { return zu::system_now() + 10; });
        state.ResumeTiming();

        engine->scan();

        state.PauseTiming();
        if (engine->status().counts.queued != kIngestPhotos) state.SkipWithError("not every photo queued");
        engine.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kIngestPhotos);
}

void BM_IngestFloor(benchmark::State& state) {
    std::vector<unsigned char> buf(262'144);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        for (const std::string& path : g_ingest_paths) {
            if (!zu::bench::bare_read_hash(path, buf.data(), ctx)) std::abort();
        }
    }
    EVP_MD_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations() * kIngestPhotos);
}

// Reading and hashing plus the three statements each new photo needs (lookup, duplicate check and the
// insert with its commit), prepared, run and finalized, on a fresh store.
void BM_IngestFloorStatements(benchmark::State& state) {
    const fs::path data = g_root / "ingest-floor";
    std::vector<unsigned char> buf(262'144);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    auto run = [](sqlite3* db, const char* sql, std::initializer_list<std::string> texts,
                  std::int64_t number) {
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &q, nullptr);
        int i = 1;
        for (const std::string& t : texts)
            sqlite3_bind_text(q, i++, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(q, i, number);
        const int rc = sqlite3_step(q);
        sqlite3_finalize(q);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) std::abort();
    };
    for (auto _ : state) {
        state.PauseTiming();
        fresh_store(data);
        sqlite3* db = open_db(data);
        state.ResumeTiming();
        for (const std::string& path : g_ingest_paths) {
            run(db, "SELECT id, status, error FROM files WHERE path = ?1 AND event_code = ?2 AND size = ?3",
                {path, "EV"}, kIngestSize);
            if (!zu::bench::bare_read_hash(path, buf.data(), ctx)) std::abort();
            run(db,
                "SELECT 1 FROM files WHERE event_code = ?1 AND fingerprint = ?2 AND status IN ('queued', "
                "'uploading', 'uploaded') AND ?3 >= 0",
                {"EV", path}, 0);
            run(db,
                "INSERT OR IGNORE INTO files (path, size, mtime, fingerprint, event_code, status, error, "
                "updated_at) VALUES (?1, 1, 1, ?1, ?2, 'queued', '', ?3)",
                {path, "EV"}, 1);
        }
        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
    EVP_MD_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations() * kIngestPhotos);
}

// --- status over 100,000 rows ---

constexpr int kStatusRows = 100'000;
std::map<int, fs::path> g_status_data;
std::map<int, std::shared_ptr<zu::Engine>> g_status_engine;

// 100,000 rows spread evenly over n sources of one event, in the statuses a busy store has.
void setup_status(int sources) {
    const fs::path data = g_root / ("status-" + std::to_string(sources));
    fresh_store(data);
    sqlite3* db = open_db(data);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    check(sqlite3_exec(db,
                       "INSERT INTO connections (event_code, event_name, studio, link_name, active) "
                       "VALUES ('EV', 'Wedding', 'Studio', 'Link', 1)",
                       nullptr, nullptr, nullptr),
          db, "connection");
    for (int s = 0; s < sources; ++s) {
        const std::string sql =
            "INSERT INTO sources (path, event_code, event_name, kind) VALUES ('/photos/src" +
            std::to_string(s) + "', 'EV', 'Wedding', 'folder')";
        check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, "source");
    }
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(
        db,
        "INSERT INTO files (path, size, mtime, fingerprint, event_code, status, error, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, 'EV', ?5, ?6, ?7)",
        -1, &ins, nullptr);
    const char* statuses[] = {"uploaded", "uploaded", "uploaded", "uploaded", "uploaded",
                              "uploaded", "queued",   "skipped",  "failed",   "rejected"};
    for (int i = 0; i < kStatusRows; ++i) {
        const std::string path =
            "/photos/src" + std::to_string(i % sources) + "/DSC_" + std::to_string(100000 + i) + ".JPG";
        const char* status = statuses[i % 10];
        const std::string fingerprint = "fp" + std::to_string(i);
        sqlite3_bind_text(ins, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(ins, 2, 5'000'000 + i);
        sqlite3_bind_int64(ins, 3, 1'700'000'000 + i);
        sqlite3_bind_text(ins, 4, fingerprint.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 5, status, -1, SQLITE_STATIC);
        sqlite3_bind_text(ins, 6, std::string(status) == "failed" ? "Storage refused the photo." : "", -1,
                          SQLITE_STATIC);
        sqlite3_bind_int64(ins, 7, 1'700'000'000 + i);
        check(sqlite3_step(ins), db, "insert");
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_close(db);
    g_status_data[sources] = data;
    g_status_engine[sources] = make_engine(data);
}

// A booking before each snapshot, as while uploading: one row's status flipped by a connection of the
// benchmark's own, so that every snapshot reads after a write (a snapshot of an unwritten database only
// hands back what it kept).
struct Booking {
    explicit Booking(const fs::path& data) : db(open_db(data)) {
        sqlite3_prepare_v2(
            db,
            "UPDATE files SET status = CASE status WHEN 'queued' THEN 'uploaded' ELSE 'queued' END "
            "WHERE id = ?1",
            -1, &flip, nullptr);
    }
    ~Booking() {
        sqlite3_finalize(flip);
        sqlite3_close(db);
    }
    void operator()() {
        sqlite3_bind_int64(flip, 1, 1 + (next++ % kStatusRows));
        check(sqlite3_step(flip), db, "booking");
        sqlite3_reset(flip);
    }
    sqlite3* db;
    sqlite3_stmt* flip = nullptr;
    std::int64_t next = 0;
};

void BM_StatusEngine(benchmark::State& state) {
    const int sources = static_cast<int>(state.range(0));
    auto& engine = g_status_engine.at(sources);
    Booking booking(g_status_data.at(sources));
    for (auto _ : state) {
        booking();
        auto snapshot = engine->status();
        benchmark::DoNotOptimize(snapshot);
    }
}

// The four statements of one status snapshot.
void status_statements(sqlite3* db) {
    run_all(db, kSourceSummaries);
    run_all(db, "SELECT event_code, event_name, studio, link_name, active FROM connections ORDER BY rowid");
    run_all(db, "SELECT status, COUNT(*) FROM files GROUP BY status");
    run_all(db,
            "SELECT id, path, size, event_code, status, error FROM files WHERE status != 'skipped' ORDER BY "
            "(status = 'uploading') DESC, updated_at DESC, id DESC LIMIT ?1",
            60);
}

// The same booking, then what the snapshot must read after it, on a bare connection.
void BM_StatusFloor(benchmark::State& state) {
    const int sources = static_cast<int>(state.range(0));
    Booking booking(g_status_data.at(sources));
    sqlite3* db = open_db(g_status_data.at(sources));
    for (auto _ : state) {
        booking();
        check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
        for (const char* sql : zu::bench::kTalliedPageReads) run_all(db, sql);
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    }
    sqlite3_close(db);
}

// --- one idle minute with 10,000 recorded photos in 5 folders ---

// What the program runs in a minute with nothing to do: the tick loop sleeps 4 s after each scan, the
// page asks for the status every second and the tray every 3 s, the upload loop claims every 1.5 s.
constexpr int kIdleScans = 15, kIdlePagePolls = 60, kIdleTrayPasses = 20, kIdleClaims = 40;
constexpr int kIdleSources = 5, kIdlePerSource = 2'000;
fs::path g_idle_data;
std::vector<std::string> g_idle_sources;
std::shared_ptr<zu::Engine> g_idle_engine;

void setup_idle() {
    const fs::path tree = g_root / "idle-tree";
    g_idle_data = g_root / "idle";
    fs::remove_all(tree);
    fresh_store(g_idle_data);
    sqlite3* db = open_db(g_idle_data);
    check(sqlite3_exec(db,
                       "BEGIN; INSERT INTO connections (event_code, event_name, studio, link_name, active) "
                       "VALUES ('EV', 'Wedding', 'Studio', 'Link', 1)",
                       nullptr, nullptr, nullptr),
          db, "connection");
    sqlite3_stmt* src = nullptr;
    sqlite3_prepare_v2(
        db, "INSERT INTO sources (path, event_code, event_name, kind) VALUES (?1, 'EV', 'E', 'folder')", -1,
        &src, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO files (path, size, mtime, fingerprint, event_code, status, zorbet_uuid, "
                       "updated_at) VALUES (?1, ?2, ?3, ?4, 'EV', 'uploaded', ?4, 1)",
                       -1, &ins, nullptr);
    char name[32];
    for (int s = 0; s < kIdleSources; ++s) {
        const fs::path dir = tree / numbered("shoot", s);
        fs::create_directories(dir);
        g_idle_sources.push_back(dir.string());
        sqlite3_bind_text(src, 1, dir.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(src), db, "source");
        sqlite3_reset(src);
        for (int i = 0; i < kIdlePerSource; ++i) {
            std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
            const std::string path = (dir / name).string();
            std::ofstream(path) << "jpeg" << s << i;
            struct stat st {};
            if (lstat(path.c_str(), &st) != 0) std::abort();
            const std::string fingerprint = "fp" + std::to_string(s) + "-" + std::to_string(i);
            sqlite3_bind_text(ins, 1, path.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(ins, 2, st.st_size);
            sqlite3_bind_int64(ins, 3, st.st_mtim.tv_sec);
            sqlite3_bind_text(ins, 4, fingerprint.c_str(), -1, SQLITE_TRANSIENT);
            check(sqlite3_step(ins), db, "insert");
            sqlite3_reset(ins);
        }
    }
    sqlite3_finalize(src);
    sqlite3_finalize(ins);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_close(db);
    g_idle_engine = make_engine(g_idle_data);
}

void BM_IdleMinuteEngine(benchmark::State& state) {
    for (auto _ : state) {
        for (int i = 0; i < kIdleScans; ++i) g_idle_engine->scan();
        for (int i = 0; i < kIdlePagePolls; ++i)
            benchmark::DoNotOptimize(zu::status_json(g_idle_engine->status()));
        for (int i = 0; i < kIdleTrayPasses; ++i) benchmark::DoNotOptimize(g_idle_engine->tray_status());
        for (int i = 0; i < kIdleClaims; ++i) {
            if (g_idle_engine->upload_batch() != 0) std::abort();
        }
    }
}

// A snapshot of a database that has not changed since the last one needs to see no more than that: its
// reads are kept while PRAGMA data_version, read in the snapshot's own read transaction, stays the same.
void unless_unchanged(sqlite3* db, std::optional<std::int64_t>& seen, void (*read)(sqlite3*)) {
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &q, nullptr);
    if (sqlite3_step(q) != SQLITE_ROW) std::abort();
    const std::int64_t version = sqlite3_column_int64(q, 0);
    sqlite3_finalize(q);
    if (seen != version) {
        read(db);
        seen = version;
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
}

void count_statement(sqlite3* db) { run_all(db, "SELECT status, COUNT(*) FROM files GROUP BY status"); }

void BM_IdleMinuteFloor(benchmark::State& state) {
    sqlite3* db = open_db(g_idle_data);
    std::optional<std::int64_t> page_seen, tray_seen;
    for (auto _ : state) {
        for (int i = 0; i < kIdleScans; ++i) rescan_floor_pass(db, g_idle_sources);
        for (int i = 0; i < kIdlePagePolls; ++i) unless_unchanged(db, page_seen, status_statements);
        for (int i = 0; i < kIdleTrayPasses; ++i) unless_unchanged(db, tray_seen, count_statement);
        for (int i = 0; i < kIdleClaims; ++i) {
            run_all(
                db,
                "SELECT event_code FROM files WHERE status = 'queued' AND next_try <= ?1 AND event_code IN "
                "(SELECT event_code FROM connections WHERE active = 1) ORDER BY id LIMIT 1",
                zu::system_now());
        }
    }
    sqlite3_close(db);
}

// Five repetitions in milliseconds of wall time; those that need a fresh store run one iteration each.
void timed(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
}
void timed_once(benchmark::internal::Benchmark* b) { timed(b->Iterations(1)); }
// The idle minute is CPU time, which is what it stands for: its ratio compares the CPU column.
void cpu_once(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->MeasureProcessCPUTime();
}

BENCHMARK(BM_RescanEngine)->Arg(1)->Arg(5)->Arg(20)->Apply(timed);
BENCHMARK(BM_RescanFloor)->Arg(1)->Arg(5)->Arg(20)->Apply(timed);
BENCHMARK(BM_IngestEngine)->Apply(timed_once);
BENCHMARK(BM_IngestFloor)->Apply(timed);
BENCHMARK(BM_IngestFloorStatements)->Apply(timed_once);
BENCHMARK(BM_StatusEngine)->Arg(1)->Arg(5)->Arg(20)->Apply(timed);
BENCHMARK(BM_StatusFloor)->Arg(1)->Arg(5)->Arg(20)->Apply(timed);
BENCHMARK(BM_IdleMinuteEngine)->Apply(cpu_once);
BENCHMARK(BM_IdleMinuteFloor)->Apply(cpu_once);

}  // namespace

int main(int argc, char** argv) {
    fs::create_directories(g_empty_mounts);
    make_rescan_tree();
    for (int n : {1, 5, 20}) setup_rescan(n);
    make_ingest_photos();
    for (int n : {1, 5, 20}) setup_status(n);
    setup_idle();
    return zu::bench::run_with_median_ratios(argc, argv,
                                             {{"BM_RescanEngine/1", "BM_RescanFloor/1"},
                                              {"BM_RescanEngine/5", "BM_RescanFloor/5"},
                                              {"BM_RescanEngine/20", "BM_RescanFloor/20"},
                                              {"BM_IngestEngine", "BM_IngestFloor"},
                                              {"BM_IngestEngine", "BM_IngestFloorStatements"},
                                              {"BM_StatusEngine/1", "BM_StatusFloor/1"},
                                              {"BM_StatusEngine/5", "BM_StatusFloor/5"},
                                              {"BM_StatusEngine/20", "BM_StatusFloor/20"},
                                              {"BM_IdleMinuteEngine", "BM_IdleMinuteFloor", "cpu"}});
}
