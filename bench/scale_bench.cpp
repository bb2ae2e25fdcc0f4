// The engine at scale, for scale_bench.py (see README.md): a store of 10,000 to 300,000 recorded photos in
// 5 or 20 folder sources, and what the program does with it while nothing is to be uploaded.
//
//   bench_scale setup ROOT ROWS
//       makes ROOT/tree-ROWS (ROWS empty photo files: 5 groups of 4 shoots of folders of 1,000) and the
//       stores ROOT/store-ROWS-5 and ROOT/store-ROWS-20 (a row for every file, as after the first scan, in
//       the statuses a busy store ends in; the groups or the shoots as sources); kept for later runs
//   bench_scale load DATA_DIR MOUNTS SECONDS SCAN_REPS
//       SCAN_REPS rescan passes alone, then the program's work together, each part as the program runs it:
//       the page's "status" call every second through the command handler (the calls that wait share the
//       next snapshot), the tray every 3 s, a scan after the tick loop's rest, the upload worker's empty
//       claim every 1.5 s; for SECONDS so, then as long again with a "set_paused" (resume) from the main
//       thread every 250 ms. One JSON object: the passes alone; the command's latency (call to answer)
//       and how long the main thread was kept; the page's refresh periods (between answers); the passes
//       and the claims under that load; the process's CPU in cores over the first SECONDS (idle, the
//       window open). It compiles against the engine before the status
//       snapshot had a connection of its own too, so both builds run the same load.
//   bench_scale measure DATA_DIR MOUNTS REPS [status|scan|all] [CONTENTION_SECONDS]
//       opens the store in DATA_DIR as the program does and prints one JSON object: REPS times (ms) of
//       a status snapshot with its JSON (what one "status" call costs), of the snapshot's four statements
//       in a bare loop on the same database (its floor), and of a rescan pass; with CONTENTION_SECONDS,
//       also the store lock's holders running together for that long as in the program (the page's
//       polls answered by coalesced snapshots, the tray every 3 s, the scan every 4 s after its pass,
//       the upload worker's empty claim every 1.5 s): each one's durations there.
//
// With ZU_BENCH_SQLITE_DEFAULTS=1 the benchmark starts SQLite before the store opens, so that the store's
// process-wide settings are refused: the same run without them, for the ratios.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "engine/engine.h"
#include "lib/dispatcher.h"
#include "lib/saved_links.h"
#include "page_reads.h"
#include "shell/credential_store.h"
#include "shell/test_shell.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kGroups = 5, kShoots = 4, kPerFolder = 1000;

// prefix followed by n in decimal. (The `"literal" + std::to_string(n)` form sets off GCC 12's false
// -Wrestrict warning at -O3.)
std::string numbered(std::string prefix, long n) {
    prefix += std::to_string(n);
    return prefix;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_scale: %s\n", what.c_str());
    std::exit(1);
}

void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        fail(std::string(what) + ": " + sqlite3_errmsg(db));
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string shoot_dir(const fs::path& tree, int g, int s) {
    return (tree / numbered("g", g) / numbered("shoot", s)).string();
}

// The tree: photo i lives in shoot i % 20, in that shoot's folder (i / 20) / 1000.
std::string photo_path(const fs::path& tree, int i) {
    const int shoot = i % (kGroups * kShoots);
    const int folder = (i / (kGroups * kShoots)) / kPerFolder;
    char name[64];
    std::snprintf(name, sizeof name, "/%dCANON/IMG_%06d.JPG", 100 + folder, i);
    return shoot_dir(tree, shoot / kShoots, shoot % kShoots) + name;
}

void make_tree(const fs::path& tree, int rows) {
    const fs::path marker = tree.string() + ".complete";
    if (fs::exists(marker)) return;
    fs::remove_all(tree);
    std::set<fs::path> made;
    for (int i = 0; i < rows; ++i) {
        const fs::path path = photo_path(tree, i);
        if (made.insert(path.parent_path()).second) fs::create_directories(path.parent_path());
        std::ofstream{path};
    }
    std::ofstream{marker};
}

// A fresh store in data with the scale event connected and these sources, in a transaction left open for
// the rows; none when data is complete from an earlier run.
sqlite3* begin_seed(const fs::path& data, const std::vector<std::string>& sources) {
    if (fs::exists(data / "complete")) return nullptr;
    fs::remove_all(data);
    if (!zu::Store::open(data)) fail("store");
    sqlite3* db = nullptr;
    check(sqlite3_open((data / "uploader.db").c_str(), &db), db, "open");
    check(sqlite3_exec(
              db,
              "BEGIN; INSERT INTO connections (event_code, event_name, studio, link_name, active) VALUES "
              "('EVSCALE', 'Wedding', 'Studio', 'Main', 1)",
              nullptr, nullptr, nullptr),
          db, "connection");
    sqlite3_stmt* src = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO sources (path, event_code, event_name, kind) VALUES (?1, 'EVSCALE', "
                       "'Wedding', 'folder')",
                       -1, &src, nullptr);
    for (const std::string& path : sources) {
        sqlite3_bind_text(src, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(src), db, "source");
        sqlite3_reset(src);
    }
    sqlite3_finalize(src);
    return db;
}

void make_store(const fs::path& tree, const fs::path& data, int rows, int sources) {
    const fs::path marker = data / "complete";
    std::vector<std::string> paths;
    for (int g = 0; g < kGroups; ++g) {
        for (int s = 0; s < (sources == kGroups ? 1 : kShoots); ++s)
            paths.push_back(sources == kGroups ? (tree / numbered("g", g)).string() : shoot_dir(tree, g, s));
    }
    sqlite3* db = begin_seed(data, paths);
    if (db == nullptr) return;
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(
        db,
        "INSERT INTO files (path, size, mtime, fingerprint, event_code, status, zorbet_uuid, error, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, 'EVSCALE', ?5, ?6, ?7, ?8)",
        -1, &ins, nullptr);
    // Nothing left to send: what a store holds after many busy weeks.
    const char* statuses[] = {"uploaded", "uploaded", "uploaded", "uploaded", "uploaded",
                              "uploaded", "uploaded", "uploaded", "uploaded", "uploaded",
                              "uploaded", "uploaded", "uploaded", "uploaded", "uploaded",
                              "uploaded", "skipped",  "skipped",  "failed",   "rejected"};
    char fingerprint[65];
    for (int i = 0; i < rows; ++i) {
        const std::string path = photo_path(tree, i);
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) fail("missing " + path);
        const std::string status = statuses[i % 20];
        std::snprintf(fingerprint, sizeof fingerprint, "%064x", i);
        const std::string uuid = status == "uploaded" ? numbered("z", i) : "";
        const char* error = status == "failed"     ? "Storage refused the photo."
                            : status == "rejected" ? "Larger than 25 MB"
                                                   : "";
        sqlite3_bind_text(ins, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(ins, 2, st.st_size);
        sqlite3_bind_int64(ins, 3, st.st_mtim.tv_sec);
        sqlite3_bind_text(ins, 4, status == "rejected" ? "" : fingerprint, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 5, status.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 6, uuid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 7, error, -1, SQLITE_STATIC);
        sqlite3_bind_int64(ins, 8, 1'700'000'000 + i);
        check(sqlite3_step(ins), db, "insert");
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_close(db);
    std::ofstream{marker};
}

// --- measuring ---

void run_all(sqlite3* db, const char* sql, sqlite3_int64 bind = -1) {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &q, nullptr);
    if (bind >= 0) sqlite3_bind_int64(q, 1, bind);
    volatile sqlite3_int64 sink = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(q); ++c) {
            if (sqlite3_column_type(q, c) == SQLITE_TEXT) {
                sink = sink + sqlite3_column_bytes(q, c) + (sqlite3_column_text(q, c) != nullptr);
            } else {
                sink = sink + sqlite3_column_int64(q, c);
            }
        }
    }
    sqlite3_finalize(q);
}

// The four statements of one snapshot, run to their end.
void status_statements(sqlite3* db) {
    run_all(db,
            "SELECT s.id, s.path, s.event_code, s.event_name, s.kind, COUNT(f.id), COALESCE(SUM(f.status IN "
            "('uploaded', 'skipped')), 0), COALESCE(SUM(f.status IN ('queued', 'uploading')), 0), "
            "COALESCE(SUM(f.status IN ('failed', 'rejected')), 0) FROM sources s LEFT JOIN files f ON "
            "f.event_code = s.event_code AND substr(f.path, 1, length(s.path)) = s.path GROUP BY s.id "
            "ORDER BY s.id");
    run_all(db, "SELECT event_code, event_name, studio, link_name, active FROM connections ORDER BY rowid");
    run_all(db, "SELECT status, COUNT(*) FROM files GROUP BY status");
    run_all(db,
            "SELECT id, path, size, event_code, status, error FROM files WHERE status != 'skipped' ORDER BY "
            "(status = 'uploading') DESC, updated_at DESC, id DESC LIMIT ?1",
            60);
}

std::string json_list(const std::vector<double>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s%.3f", i ? ", " : "", values[i]);
        out += buf;
    }
    return out + "]";
}

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// reps runs of fn as `"name": [wall ms...], "name_cpu": [the thread's CPU ms...]`. On a machine shared with
// other work, the CPU time leaves out the waits for a core that the wall time includes.
std::string times(const char* name, int reps, const std::function<void()>& fn) {
    std::vector<double> wall, cpu;
    for (int i = 0; i < reps; ++i) {
        const auto start = Clock::now();
        const double cpu_start = thread_cpu_ms();
        fn();
        cpu.push_back(thread_cpu_ms() - cpu_start);
        wall.push_back(ms_since(start));
    }
    return std::string(", \"") + name + "\": " + json_list(wall) + ", \"" + name +
           "_cpu\": " + json_list(cpu);
}

// Adds a duration to one of the lists that several threads fill, under `mutex`.
auto recorder(std::mutex& mutex) {
    return [&mutex](std::vector<double>& into, double ms) {
        std::lock_guard lock(mutex);
        into.push_back(ms);
    };
}

// Sleeps in small steps, so that the threads end soon after `stop`.
auto napper(const std::atomic<bool>& stop) {
    return [&stop](double ms) {
        const auto until = Clock::now() + std::chrono::duration<double, std::milli>(ms);
        while (!stop && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
}

// Each holder of the store lock in a loop of its own, as the program runs them, for `seconds`; the
// durations of each holder's operations (lock waits included).
std::string contention(zu::Engine& engine, double seconds) {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<double> page, tray, scan, claim;
    const auto record = recorder(mutex);
    const auto nap = napper(stop);
    // The page polls every second; the calls that arrive while a snapshot is taken share the next one,
    // which the dispatcher takes after resting as long as the last one took (five seconds at the most).
    std::thread page_polls([&] {
        while (!stop) {
            const auto start = Clock::now();
            const std::string reply = zu::status_json(engine.status());
            const double took = ms_since(start);
            record(page, took);
            nap(took < 1000 ? 1000 - took : std::min(took, 5000.0));
        }
    });
    std::thread tray_passes([&] {
        while (!stop) {
            nap(3000);
            const auto start = Clock::now();
            (void)engine.status();
            record(tray, ms_since(start));
        }
    });
    std::thread ticks([&] {
        while (!stop) {
            const auto start = Clock::now();
            engine.scan();
            record(scan, ms_since(start));
            nap(4000);
        }
    });
    std::thread claims([&] {
        while (!stop) {
            const auto start = Clock::now();
            if (engine.upload_batch() != 0) fail("a claim found something to send");
            record(claim, ms_since(start));
            nap(1500);
        }
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread* t : {&page_polls, &tray_passes, &ticks, &claims}) t->join();
    return "{\"page\": " + json_list(page) + ", \"tray\": " + json_list(tray) +
           ", \"scan\": " + json_list(scan) + ", \"claim\": " + json_list(claim) + "}";
}

// The tick loop's rest after a pass as the engine has it: a rest that grows with a long pass where the
// engine has one, else the plain period.
template <typename E>
Clock::duration tick_rest(Clock::duration pass) {
    constexpr std::chrono::milliseconds kTick{4000};
    if constexpr (requires { E::tick_rest(kTick, pass); }) {
        return E::tick_rest(kTick, pass);
    } else {
        return kTick;
    }
}

double process_cpu_seconds() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(use.ru_utime) + seconds(use.ru_stime);
}

// What the tray reads: only its counts where the engine has that, else the whole snapshot as before.
template <typename E>
void tray_read(E& engine) {
    if constexpr (requires { engine.tray_status(); }) {
        (void)engine.tray_status();
    } else {
        (void)engine.status();
    }
}

// One call into the command handler as the shell makes it on its main thread; `answered` runs on the
// thread that answers.
void invoke(zu::shell::App& app, const std::string& command, const std::string& args,
            std::function<void()> answered) {
    zu::shell::Invocation call{command, args, nlohmann::json::parse(args), app.state(),
                               zu::shell::Reply(command, [answered](zu::shell::Answer) { answered(); })};
    if (!zu::invoke_handler(app, call)) fail("unknown command " + command);
}

// An engine on the data folder with nothing to reach: the service's address answers nothing.
std::shared_ptr<zu::Engine> open_engine(const fs::path& data, const fs::path& mounts) {
    zu::EngineOptions options;
    options.data_dir = data;
    options.api_base_url = "http://127.0.0.1:9";
    options.card_mount_roots = {mounts};
    auto created = zu::Engine::create(options);
    if (!created) fail(created.error());
    return *created;
}

int load(const fs::path& data, const fs::path& mounts, double seconds, int scan_reps) {
    std::shared_ptr<zu::Engine> engine = open_engine(data, mounts);
    auto links =
        std::make_shared<zu::SavedLinks>(engine, std::make_shared<zu::shell::MemoryCredentialStore>());

    zu::shell::test::TestApp app(zu::config::make_context([](std::string_view) { return std::nullopt; }),
                                 data / "shell", zu::shell::test::TestApp::SpawnMode::Detached);
    zu::shell::Builder builder;
    builder.invoke_handler(zu::invoke_handler);
    builder.setup([&](zu::shell::App& a) -> tl::expected<void, std::string> {
        a.manage(zu::shell::ManagedState::of(std::make_shared<zu::AppState>(zu::AppState{engine, links})));
        return {};
    });
    if (!app.start(std::move(builder))) fail("shell");

    engine->scan();
    std::vector<double> alone;
    for (int i = 0; i < scan_reps; ++i) {
        const auto start = Clock::now();
        engine->scan();
        alone.push_back(ms_since(start));
    }
    // A program that has run a while has read its page's and its tray's status once already; where the
    // engine keeps what it read while the database is unchanged, the idle CPU below is that of the
    // program from then on, not of its first read.
    (void)engine->status();
    tray_read(*engine);

    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<double> command, blocked, refresh, scan, claim;
    const auto record = recorder(mutex);
    const auto nap = napper(stop);
    const double cpu_start = process_cpu_seconds();
    const auto wall_start = Clock::now();
    // The page: a call every second whether or not the last was answered, as its timer does.
    std::optional<Clock::time_point> last_answer;
    std::thread page([&] {
        while (!stop) {
            invoke(app, "status", "{}", [&] {
                std::lock_guard lock(mutex);
                const auto now = Clock::now();
                // Calls that shared one snapshot are answered together: one refresh.
                if (last_answer && now - *last_answer > std::chrono::milliseconds(5)) {
                    refresh.push_back(std::chrono::duration<double, std::milli>(now - *last_answer).count());
                }
                if (!last_answer || now - *last_answer > std::chrono::milliseconds(5)) last_answer = now;
            });
            nap(1000);
        }
    });
    std::thread tray([&] {
        while (!stop) {
            nap(3000);
            if (!stop) tray_read(*engine);
        }
    });
    // The tick loop is mid-cycle, as in a program that has run a while: it rests before its next pass.
    std::thread ticks([&, last = alone.empty() ? 0.0 : alone.back()] {
        nap(std::chrono::duration<double, std::milli>(
                tick_rest<zu::Engine>(std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double, std::milli>(last))))
                .count());
        while (!stop) {
            const auto start = Clock::now();
            engine->scan();
            record(scan, ms_since(start));
            nap(std::chrono::duration<double, std::milli>(tick_rest<zu::Engine>(Clock::now() - start))
                    .count());
        }
    });
    std::thread claims([&] {
        while (!stop) {
            const auto start = Clock::now();
            if (engine->upload_batch() != 0) fail("a claim found something to send");
            record(claim, ms_since(start));
            nap(1500);
        }
    });
    // First the program idle with its window open: its CPU. Then the main thread clicks too, every 250 ms
    // (the next click once the last is answered): the command's latency, and how long the main thread was
    // kept. The page's refresh periods, the passes and the claims are taken over both.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = (process_cpu_seconds() - cpu_start) / (ms_since(wall_start) / 1000);
    const auto clicks_end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < clicks_end) {
        auto done = std::make_shared<std::promise<void>>();
        auto answered = done->get_future();
        const auto start = Clock::now();
        invoke(app, "set_paused", R"({"paused":false})", [done] { done->set_value(); });
        record(blocked, ms_since(start));
        answered.wait();
        record(command, ms_since(start));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    stop = true;
    for (std::thread* t : {&page, &tray, &ticks, &claims}) t->join();
    std::printf(
        "{\"scan_alone\": %s, \"command\": %s, \"blocked\": %s, \"refresh\": %s, \"scan\": %s, "
        "\"claim\": %s, \"cpu\": %.4f}\n",
        json_list(alone).c_str(), json_list(command).c_str(), json_list(blocked).c_str(),
        json_list(refresh).c_str(), json_list(scan).c_str(), json_list(claim).c_str(), cpu);
    std::fflush(stdout);
    // The engine's loops and tasks may still hold the store: the process ends here, as the program does.
    std::_Exit(0);
}

int measure(const fs::path& data, const fs::path& mounts, int reps, const std::string& what, double seconds) {
    const char* defaults = std::getenv("ZU_BENCH_SQLITE_DEFAULTS");
    const bool settings = defaults == nullptr || std::string(defaults) != "1";
    if (!settings) sqlite3_initialize();

    const std::shared_ptr<zu::Engine> opened = open_engine(data, mounts);
    zu::Engine& engine = *opened;

    // With its memory statistics off, SQLite counts nothing here: the sign that the settings were made.
    std::string out = std::string("{\"settings\": ") + (settings ? "true" : "false") +
                      ", \"sqlite_memory_counted\": " + (sqlite3_memory_used() > 0 ? "true" : "false");
    if (what == "status" || what == "all") {
        (void)engine.status();
        out += times("status", reps, [&] { (void)zu::status_json(engine.status()); });
        sqlite3* db = nullptr;
        check(sqlite3_open_v2((data / "uploader.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db,
              "open");
        status_statements(db);
        out += times("status_floor", reps, [&] { status_statements(db); });
        sqlite3_close(db);
    }
    if (what == "scan" || what == "all") {
        engine.scan();
        out += times("scan", reps, [&] { engine.scan(); });
    }
    if (seconds > 0) out += ", \"contention\": " + contention(engine, seconds);
    std::printf("%s}\n", out.c_str());
    std::fflush(stdout);
    // The engine's store stays open until the process ends, as in the program.
    std::_Exit(0);
}

// --- a status after a write, and a claim of a long queue ---

// ROWS rows in SOURCES folder sources without a tree of files (the scan is not timed here), seeded in one
// transaction: QUEUED of them queued and due, the rest in a busy store's final statuses.
void make_flat_store(const fs::path& data, int rows, int sources, int queued) {
    const fs::path marker = data / "complete";
    std::vector<std::string> paths;
    for (int s = 0; s < sources; ++s) paths.push_back(numbered("/srv/photos/shoot", s));
    sqlite3* db = begin_seed(data, paths);
    if (db == nullptr) return;
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(
        db,
        "INSERT INTO files (path, size, mtime, fingerprint, event_code, status, zorbet_uuid, error, "
        "updated_at) VALUES (?1, ?2, ?2, ?3, 'EVSCALE', ?4, '', '', ?2)",
        -1, &ins, nullptr);
    const char* done[] = {"uploaded", "uploaded", "uploaded", "uploaded", "uploaded",
                          "uploaded", "uploaded", "skipped",  "failed",   "rejected"};
    char fingerprint[65];
    for (int i = 0; i < rows; ++i) {
        char name[96];
        std::snprintf(name, sizeof name, "/srv/photos/shoot%d/%dCANON/IMG_%07d.JPG", i % sources,
                      100 + (i / sources) / 1000, i);
        std::snprintf(fingerprint, sizeof fingerprint, "%064x", i);
        sqlite3_bind_text(ins, 1, name, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(ins, 2, 1'700'000'000 + i);
        sqlite3_bind_text(ins, 3, fingerprint, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 4, i >= rows - queued ? "queued" : done[i % 10], -1, SQLITE_STATIC);
        check(sqlite3_step(ins), db, "insert");
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_close(db);
    std::ofstream{marker};
}

// Resident and unique set of the process in MB, from the kernel's rollup of its mappings.
std::string memory_json() {
    std::ifstream in("/proc/self/smaps_rollup");
    std::string line;
    long rss = 0, uss = 0;
    while (std::getline(in, line)) {
        long kb = 0;
        if (std::sscanf(line.c_str(), "Rss: %ld", &kb) == 1) rss = kb;
        if (std::sscanf(line.c_str(), "Private_Clean: %ld", &kb) == 1 ||
            std::sscanf(line.c_str(), "Private_Dirty: %ld", &kb) == 1)
            uss += kb;
    }
    return ", \"rss_mb\": " + std::to_string(rss / 1024) + ", \"uss_mb\": " + std::to_string(uss / 1024);
}

// What the page must read after a write, on a bare connection with its statements kept prepared, as the
// store keeps them: the tallies where the store keeps them, else the four statements that count from
// scratch (the build before).
class PageReads {
  public:
    explicit PageReads(sqlite3* db) : db_(db) {
        for (const char* sql : zu::bench::kTalliedPageReads) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) break;
            kept_.push_back(st);
        }
        if (kept_.size() != std::size(zu::bench::kTalliedPageReads)) {
            for (sqlite3_stmt* st : kept_) sqlite3_finalize(st);
            kept_.clear();
        }
    }
    ~PageReads() {
        for (sqlite3_stmt* st : kept_) sqlite3_finalize(st);
    }
    void operator()() {
        if (kept_.empty()) return status_statements(db_);
        check(sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr), db_, "begin");
        volatile sqlite3_int64 sink = 0;
        for (sqlite3_stmt* st : kept_) {
            while (sqlite3_step(st) == SQLITE_ROW) sink = sink + sqlite3_column_int64(st, 0);
            sqlite3_reset(st);
        }
        check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), db_, "commit");
    }

  private:
    sqlite3* db_;
    std::vector<sqlite3_stmt*> kept_;
};

int after_write(const fs::path& data, const fs::path& mounts, int rows, int sources, int queued, int reps) {
    make_flat_store(data, rows, sources, queued);
    auto start = Clock::now();
    const std::shared_ptr<zu::Engine> opened = open_engine(data, mounts);
    std::string out = "{\"open_ms\": " + std::to_string(ms_since(start));
    start = Clock::now();
    (void)zu::status_json(opened->status());
    out += ", \"first_status_ms\": " + std::to_string(ms_since(start));

    // A booking before each snapshot, as while uploading: one queued row made "uploaded" by a connection
    // of its own (a write the snapshot's reader sees as any other).
    sqlite3* writer = nullptr;
    check(sqlite3_open_v2((data / "uploader.db").c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), writer,
          "open");
    sqlite3_busy_timeout(writer, 5000);
    sqlite3_stmt* book = nullptr;
    sqlite3_prepare_v2(writer,
                       "UPDATE files SET status = 'uploaded', updated_at = updated_at + 1 WHERE id = (SELECT "
                       "MIN(id) FROM files WHERE status = 'queued')",
                       -1, &book, nullptr);
    const auto booking = [&] {
        check(sqlite3_step(book), writer, "booking");
        sqlite3_reset(book);
    };
    std::vector<double> status, floor, claim;
    for (int i = 0; i < reps; ++i) {
        booking();
        start = Clock::now();
        (void)zu::status_json(opened->status());
        status.push_back(ms_since(start));
    }
    sqlite3* bare = nullptr;
    check(sqlite3_open_v2((data / "uploader.db").c_str(), &bare, SQLITE_OPEN_READONLY, nullptr), bare,
          "open");
    {
        PageReads page_reads(bare);
        for (int i = 0; i < reps; ++i) {
            booking();
            start = Clock::now();
            page_reads();
            floor.push_back(ms_since(start));
        }
    }
    sqlite3_close(bare);
    sqlite3_finalize(book);
    sqlite3_close(writer);
    out += ", \"status_after_write\": " + json_list(status) +
           ", \"status_after_write_floor\": " + json_list(floor);

    // A claim of the long queue through a store connection of its own, put back untimed after each.
    auto store = zu::Store::open(data);
    if (!store) fail("store");
    for (int i = 0; i < reps; ++i) {
        start = Clock::now();
        auto claimed = store->claim_batch(12);
        claim.push_back(ms_since(start));
        if (!claimed || claimed->size() != 12) fail("claim");
        (void)store->requeue_interrupted();
    }
    // The claim's two reads alone, on a bare connection: what grows with the queue when the plan sorts it.
    std::vector<double> reads;
    sqlite3* bare_claim = nullptr;
    check(sqlite3_open_v2((data / "uploader.db").c_str(), &bare_claim, SQLITE_OPEN_READONLY, nullptr),
          bare_claim, "open");
    for (int i = 0; i < reps; ++i) {
        start = Clock::now();
        run_all(bare_claim,
                "SELECT event_code FROM files WHERE status = 'queued' AND next_try <= ?1 AND event_code IN "
                "(SELECT event_code FROM connections WHERE active = 1) ORDER BY id LIMIT 1",
                2'000'000'000);
        run_all(bare_claim,
                "SELECT id, path, size, event_code, status, error FROM files WHERE status = 'queued' AND "
                "next_try <= ?1 AND event_code = 'EVSCALE' ORDER BY id LIMIT 12",
                2'000'000'000);
        reads.push_back(ms_since(start));
    }
    sqlite3_close(bare_claim);
    out += ", \"claim\": " + json_list(claim) + ", \"claim_reads\": " + json_list(reads) + memory_json();
    std::printf("%s}\n", out.c_str());
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    if (args.size() == 4 && args[1] == "setup") {
        const fs::path root = args[2];
        const int rows = std::stoi(args[3]);
        const fs::path tree = root / numbered("tree-", rows);
        make_tree(tree, rows);
        for (int sources : {kGroups, kGroups * kShoots}) {
            make_store(tree, root / numbered(numbered("store-", rows) + "-", sources), rows, sources);
        }
        return 0;
    }
    if (args.size() == 6 && args[1] == "load") {
        return load(args[2], args[3], std::stod(args[4]), std::stoi(args[5]));
    }
    if (args.size() == 8 && args[1] == "after-write") {
        return after_write(args[2], args[3], std::stoi(args[4]), std::stoi(args[5]), std::stoi(args[6]),
                           std::stoi(args[7]));
    }
    if (args.size() >= 5 && args.size() <= 7 && args[1] == "measure") {
        return measure(args[2], args[3], std::stoi(args[4]), args.size() > 5 ? args[5] : "all",
                       args.size() > 6 ? std::stod(args[6]) : 0);
    }
    std::fprintf(stderr,
                 "usage: bench_scale setup ROOT ROWS\n"
                 "       bench_scale load DATA_DIR MOUNTS SECONDS SCAN_REPS\n"
                 "       bench_scale measure DATA_DIR MOUNTS REPS [status|scan|all] [CONTENTION_SECONDS]\n"
                 "       bench_scale after-write DATA_DIR MOUNTS ROWS SOURCES QUEUED REPS\n");
    return 2;
}
