// The store's operations. Each keeps its SQL text next to the code that runs it; a statement is
// prepared on its first use and kept, reset after each use, for the life of its connection.
#include "store/store.h"

#include <sqlite3.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/failure_log.h"
#include "common/utf8.h"

namespace zu {

namespace {

// The schema, applied on every open in one write transaction (begun after the journal mode, which
// cannot change inside one), so that another connection's write can never fall between the tallies'
// fill and their triggers. The last statement puts uploads cut short at the last exit back in the queue,
// leaving their error, attempts, next_try and updated_at as they were.
constexpr const char* kTables =
    "PRAGMA journal_mode = WAL;\n"
    "BEGIN IMMEDIATE;\n"
    "CREATE TABLE IF NOT EXISTS sources (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    path TEXT NOT NULL UNIQUE,\n"
    "    event_code TEXT NOT NULL,\n"
    "    event_name TEXT NOT NULL DEFAULT '',\n"
    "    kind TEXT NOT NULL DEFAULT 'folder');\n"
    "CREATE TABLE IF NOT EXISTS files (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    path TEXT NOT NULL,\n"
    "    size INTEGER NOT NULL,\n"
    "    mtime INTEGER NOT NULL,\n"
    "    fingerprint TEXT NOT NULL DEFAULT '',\n"
    "    event_code TEXT NOT NULL,\n"
    "    status TEXT NOT NULL,\n"
    "    zorbet_uuid TEXT NOT NULL DEFAULT '',\n"
    "    error TEXT NOT NULL DEFAULT '',\n"
    "    attempts INTEGER NOT NULL DEFAULT 0,\n"
    "    next_try INTEGER NOT NULL DEFAULT 0,\n"
    "    updated_at INTEGER NOT NULL DEFAULT 0,\n"
    "    UNIQUE (path, size, mtime, event_code));\n"
    "CREATE INDEX IF NOT EXISTS files_fingerprint ON files (event_code, fingerprint);\n"
    "CREATE INDEX IF NOT EXISTS files_status ON files (status, next_try);\n"
    "-- The recent list without sorting the table. The per-source index of earlier releases served the\n"
    "-- summaries, which the tallies below now keep.\n"
    "CREATE INDEX IF NOT EXISTS files_recent ON files ((status = 'uploading'), updated_at);\n"
    "DROP INDEX IF EXISTS files_event_path;\n"
    "-- The claim's walk in id order over the queue alone; the statistics at the end make the planner\n"
    "-- take it rather than sort every queued row.\n"
    "CREATE INDEX IF NOT EXISTS files_queue ON files (id) WHERE status = 'queued';\n"
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS connections (\n"
    "    event_code TEXT PRIMARY KEY,\n"
    "    event_name TEXT NOT NULL,\n"
    "    studio TEXT NOT NULL,\n"
    "    link_name TEXT NOT NULL,\n"
    "    active INTEGER NOT NULL DEFAULT 1);\n"
    "-- The tallies: the files per status and per source, kept by triggers whatever connection or\n"
    "-- program writes, so that the snapshot reads what changed instead of every row. `unsent` counts the\n"
    "-- skipped rows that carry a reason: versions a newer one replaced, which were never sent.\n"
    "CREATE TABLE IF NOT EXISTS tally_counts (\n"
    "    status TEXT PRIMARY KEY,\n"
    "    n INTEGER NOT NULL DEFAULT 0,\n"
    "    unsent INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE TABLE IF NOT EXISTS tally_sources (\n"
    "    source_id INTEGER PRIMARY KEY,\n"
    "    found INTEGER NOT NULL,\n"
    "    uploaded INTEGER NOT NULL,\n"
    "    waiting INTEGER NOT NULL,\n"
    "    failed INTEGER NOT NULL);\n";

// The counts of one source computed from its own rows: the source's event's rows whose path text begins
// with its path text (`src` names the source row). The range finds them through the path index; for UTF-8
// text, which holds no byte 0xFF, it is exactly the prefix, and substr() beside it keeps the rule's own
// test.
std::string source_tally(const std::string& src) {
    return "SELECT " + src +
           ".id, COUNT(f.id), COALESCE(SUM(f.status IN ('uploaded', 'skipped')), 0), COALESCE(SUM(f.status "
           "IN ('queued', 'uploading')), 0), COALESCE(SUM(f.status IN ('failed', 'rejected')), 0) FROM " +
           (src == "s" ? "sources s LEFT JOIN files f INDEXED BY sqlite_autoindex_files_1 ON "
                       : "files f INDEXED BY sqlite_autoindex_files_1 WHERE ") +
           "f.path >= " + src + ".path AND f.path < " + src +
           ".path || CAST(x'FF' AS TEXT) AND f.event_code = " + src +
           ".event_code AND substr(f.path, 1, length(" + src + ".path)) = " + src + ".path";
}

// One file row's share of the tallies, added (sign "+") or taken away ("-"); `row` is NEW or OLD.
std::string file_tally(const std::string& row, const char* sign) {
    const std::string s = sign;
    std::string sql =
        std::string(s == "+" ? "INSERT OR IGNORE INTO tally_counts (status) VALUES (" + row + ".status);\n"
                             : "") +
        "UPDATE tally_counts SET n = n " + s + " 1, unsent = unsent " + s + " (" + row +
        ".status = 'skipped' AND " + row + ".error != '') WHERE status = " + row + ".status;\n";
    sql +=
        "UPDATE tally_sources SET found = found " + s + " 1, uploaded = uploaded " + s + " (" + row +
        ".status IN ('uploaded', 'skipped')), waiting = waiting " + s + " (" + row +
        ".status IN ('queued', 'uploading')), failed = failed " + s + " (" + row +
        ".status IN ('failed', 'rejected')) WHERE source_id IN (SELECT id FROM sources WHERE event_code = " +
        row + ".event_code AND substr(" + row + ".path, 1, length(path)) = path);\n";
    return sql;
}

// The triggers that keep the tallies, then, when `fill`, their fill (for the first open of a file an
// earlier release wrote: every other open leaves it out, as it would read every file row), then the
// planner's statistics.
std::string schema(bool fill) {
    std::string sql = kTables;
    sql += "CREATE TRIGGER IF NOT EXISTS tally_file_added AFTER INSERT ON files BEGIN\n" +
           file_tally("NEW", "+") + "END;\n";
    sql += "CREATE TRIGGER IF NOT EXISTS tally_file_removed AFTER DELETE ON files BEGIN\n" +
           file_tally("OLD", "-") + "END;\n";
    sql +=
        "CREATE TRIGGER IF NOT EXISTS tally_file_changed AFTER UPDATE OF status, path, event_code, error ON "
        "files WHEN OLD.status IS NOT NEW.status OR OLD.path IS NOT NEW.path OR OLD.event_code IS NOT "
        "NEW.event_code OR (OLD.error != '') IS NOT (NEW.error != '') BEGIN\n" +
        file_tally("OLD", "-") + file_tally("NEW", "+") + "END;\n";
    sql +=
        "CREATE TRIGGER IF NOT EXISTS tally_source_added AFTER INSERT ON sources BEGIN\n"
        "INSERT OR REPLACE INTO tally_sources (source_id, found, uploaded, waiting, failed) " +
        source_tally("NEW") + ";\nEND;\n";
    sql +=
        "CREATE TRIGGER IF NOT EXISTS tally_source_changed AFTER UPDATE OF id, path, event_code ON sources "
        "WHEN OLD.id IS NOT NEW.id OR OLD.path IS NOT NEW.path OR OLD.event_code IS NOT NEW.event_code "
        "BEGIN\nDELETE FROM tally_sources WHERE source_id = OLD.id;\n"
        "INSERT OR REPLACE INTO tally_sources (source_id, found, uploaded, waiting, failed) " +
        source_tally("NEW") + ";\nEND;\n";
    sql +=
        "CREATE TRIGGER IF NOT EXISTS tally_source_removed AFTER DELETE ON sources BEGIN\n"
        "DELETE FROM tally_sources WHERE source_id = OLD.id;\nEND;\n";
    // Every row adds a tally row for its status that stays (at 0) when the last such row goes: an empty
    // tally with rows in files is one never filled. That test holds against another program filling it
    // between this open's look and its transaction. A source without its tally row gets one from its own
    // rows (and a row of a source gone goes) at any open: that costs nothing when there is none.
    if (fill) {
        sql +=
            "INSERT INTO tally_counts (status, n, unsent) SELECT status, COUNT(*), SUM(status = 'skipped' "
            "AND "
            "error != '') FROM files WHERE NOT EXISTS (SELECT 1 FROM tally_counts) GROUP BY status;\n";
    }
    sql +=
        "DELETE FROM tally_sources WHERE source_id NOT IN (SELECT id FROM sources);\n"
        "INSERT INTO tally_sources (source_id, found, uploaded, waiting, failed) " +
        source_tally("s") + " WHERE s.id NOT IN (SELECT source_id FROM tally_sources) GROUP BY s.id;\n";
    // Statistics of a studio's store, the same at every size, so the plans stay the same as it grows: a
    // status picks a tenth of the rows and the queue is short, so a claim walks the queue in id order
    // instead of sorting all of it, and a status's own statements keep their index; one event may hold
    // every row, so a path range beats the event's rows. Set afresh at each open (a real ANALYZE run by
    // anyone is replaced) and read again by the planner.
    sql +=
        "ANALYZE sqlite_master;\n"
        "DELETE FROM sqlite_stat1 WHERE tbl = 'files';\n"
        "INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES ('files', 'sqlite_autoindex_files_1', '1000000 2 1 "
        "1 "
        "1'), ('files', 'files_fingerprint', '1000000 1000000 1'), ('files', 'files_status', '1000000 100000 "
        "1000'), ('files', 'files_queue', '1000 1'), ('files', 'files_recent', '1000000 500000 1');\n"
        "ANALYZE sqlite_master;\n"
        "-- Uploads cut short by quitting start again\n"
        "UPDATE files SET status = 'queued' WHERE status = 'uploading';\n"
        "COMMIT;\n";
    return sql;
}

// The schema's last statement, also run on its own while the program runs.
constexpr const char* kRequeueInterrupted = "UPDATE files SET status = 'queued' WHERE status = 'uploading';";

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

// How much of the database SQLite reads through a memory map: room for a few million photos' rows.
constexpr sqlite3_int64 kMmapBytes = sqlite3_int64{1} << 30;

// SQLite's process-wide settings, which it takes only before it starts, so once before the first open.
// The scan looks up every file of every source again and again: mapped, those
// pages are not copied into SQLite's own cache first, and without memory statistics no statement pays
// for the global counting. A SQLite started earlier by someone else refuses both; the store then works
// as before, only slower.
void configure_sqlite_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        const int memstatus = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        const int mmap = sqlite3_config(SQLITE_CONFIG_MMAP_SIZE, kMmapBytes, kMmapBytes);
        if (memstatus != SQLITE_OK || mmap != SQLITE_OK) {
            log_failure("database settings", std::string("SQLite refused its settings: ") +
                                                 sqlite3_errstr(memstatus != SQLITE_OK ? memstatus : mmap));
        }
    });
}

StoreError error_of(sqlite3* db) { return StoreError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)}; }

}  // namespace

namespace detail {

// One connection and the statements prepared on it, by their SQL text. A statement in use is not handed
// out again: an operation that needs the same text while it runs (none does today) gets one of its own.
struct StoreDb {
    explicit StoreDb(sqlite3* connection) : db(connection) {}
    StoreDb(const StoreDb&) = delete;
    StoreDb& operator=(const StoreDb&) = delete;
    ~StoreDb() {
        for (auto& [sql, kept] : statements) sqlite3_finalize(kept.stmt);
        sqlite3_close_v2(db);
    }

    struct Kept {
        sqlite3_stmt* stmt = nullptr;
        bool in_use = false;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    sqlite3* db;
    std::unordered_map<std::string, Kept, TextHash, std::equal_to<>> statements;
};

void StoreDbClose::operator()(StoreDb* db) const { delete db; }

}  // namespace detail

namespace {

using detail::StoreDb;

// One statement for the length of one operation: the connection's kept statement for its text, handed
// back reset with its bindings cleared, so that it holds no read open and no text bound.
class Statement {
  public:
    Statement(StoreDb* db, const char* sql) : db_(db) {
        auto found = db->statements.find(std::string_view(sql));
        if (found != db->statements.end() && !found->second.in_use) {
            kept_ = &found->second;
            kept_->in_use = true;
            stmt_ = kept_->stmt;
            return;
        }
        const bool keep = found == db->statements.end();
        if (sqlite3_prepare_v3(db->db, sql, -1, keep ? SQLITE_PREPARE_PERSISTENT : 0, &stmt_, nullptr) !=
            SQLITE_OK) {
            error_ = error_of(db->db);
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
            return;
        }
        if (keep) {
            kept_ = &db->statements.emplace(sql, StoreDb::Kept{stmt_, true}).first->second;
        }
    }
    ~Statement() {
        if (kept_ == nullptr) {
            sqlite3_finalize(stmt_);
            return;
        }
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        kept_->in_use = false;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Binds ?1, ?2, ... in order. A failed bind is kept and reported by the next step().
    Statement& bind(std::int64_t value) {
        if (ok() && sqlite3_bind_int64(stmt_, ++bound_, value) != SQLITE_OK) error_ = error_of(db_->db);
        return *this;
    }
    Statement& bind(const std::string& text) {
        if (ok() && sqlite3_bind_text64(stmt_, ++bound_, text.data(), text.size(), SQLITE_TRANSIENT,
                                        SQLITE_UTF8) != SQLITE_OK) {
            error_ = error_of(db_->db);
        }
        return *this;
    }

    // Runs one step: true for a row, false when done; the error when it failed.
    StoreResult<bool> step() {
        if (!ok()) return tl::unexpected(*error_);
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        error_ = error_of(db_->db);
        return tl::unexpected(*error_);
    }

    // Runs a statement that yields no rows of interest to its end.
    StoreResult<void> run() {
        for (;;) {
            auto row = step();
            if (!row) return tl::unexpected(row.error());
            if (!*row) return {};
        }
    }

    std::uint64_t changes() const { return static_cast<std::uint64_t>(sqlite3_changes64(db_->db)); }

    // Strict column reads of the current row.
    StoreResult<std::int64_t> integer(int column) const {
        if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
            return tl::unexpected(StoreError{
                SQLITE_MISMATCH, "column " + std::to_string(column) + " does not hold an integer"});
        }
        return sqlite3_column_int64(stmt_, column);
    }
    StoreResult<std::string> text(int column) const {
        if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) {
            return tl::unexpected(
                StoreError{SQLITE_MISMATCH, "column " + std::to_string(column) + " does not hold text"});
        }
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        std::string value(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
        if (!valid_utf8(value)) {
            return tl::unexpected(StoreError{
                SQLITE_MISMATCH, "column " + std::to_string(column) + " holds text that is not UTF-8"});
        }
        return value;
    }

  private:
    bool ok() const { return !error_.has_value(); }

    StoreDb* db_;
    sqlite3_stmt* stmt_ = nullptr;
    StoreDb::Kept* kept_ = nullptr;
    int bound_ = 0;
    std::optional<StoreError> error_;
};

// Reads the six columns of a FileRow by position.
StoreResult<FileRow> read_file_row(const Statement& st) {
    FileRow row;
    auto id = st.integer(0);
    if (!id) return tl::unexpected(id.error());
    auto path = st.text(1);
    if (!path) return tl::unexpected(path.error());
    auto size = st.integer(2);
    if (!size) return tl::unexpected(size.error());
    auto event = st.text(3);
    if (!event) return tl::unexpected(event.error());
    auto status = st.text(4);
    if (!status) return tl::unexpected(status.error());
    auto error = st.text(5);
    if (!error) return tl::unexpected(error.error());
    return FileRow{*id, std::move(*path), *size, std::move(*event), std::move(*status), std::move(*error)};
}

// Runs a statement and reads every row with read(); stops at the first failing row.
template <typename Read>
auto read_all(Statement& st, Read read) -> StoreResult<std::vector<typename decltype(read(st))::value_type>> {
    std::vector<typename decltype(read(st))::value_type> rows;
    for (;;) {
        auto more = st.step();
        if (!more) return tl::unexpected(more.error());
        if (!*more) return rows;
        auto row = read(st);
        if (!row) return tl::unexpected(row.error());
        rows.push_back(std::move(*row));
    }
}

// The status of a stored text, exactly (same bytes, same case); none for a text this program never writes.
std::optional<FileStatus> file_status_of_text(std::string_view text) {
    for (const FileStatus status : {FileStatus::Queued, FileStatus::Uploading, FileStatus::Uploaded,
                                    FileStatus::Failed, FileStatus::Skipped, FileStatus::Rejected}) {
        if (text == file_status_text(status)) return status;
    }
    return std::nullopt;
}

// The error a row that failed because its file changed keeps.
std::string changed_text() { return std::string(file_fault_text(FileFault::Changed)); }

// The reads that the writer and the snapshot's reader share.

// The counts from a statement that gives each status text with its number of rows.
StoreResult<Counts> read_counts(StoreDb* db, const char* sql) {
    Statement st(db, sql);
    Counts counts;
    for (;;) {
        auto more = st.step();
        if (!more) return tl::unexpected(more.error());
        if (!*more) return counts;
        auto status = st.text(0);
        if (!status) return tl::unexpected(status.error());
        auto n = st.integer(1);
        if (!n) return tl::unexpected(n.error());
        // Exact texts only; anything else is not counted anywhere.
        const auto known = file_status_of_text(*status);
        if (!known) continue;
        switch (*known) {
            case FileStatus::Queued:
                counts.queued = *n;
                break;
            case FileStatus::Uploading:
                counts.uploading = *n;
                break;
            case FileStatus::Uploaded:
                counts.uploaded = *n;
                break;
            case FileStatus::Failed:
                counts.failed = *n;
                break;
            case FileStatus::Skipped:
                counts.skipped = *n;
                break;
            case FileStatus::Rejected:
                counts.rejected = *n;
                break;
        }
    }
}

StoreResult<std::vector<FileRow>> read_recent_files(StoreDb* db, std::int64_t limit) {
    Statement st(
        db,
        "SELECT id, path, size, event_code, status, error FROM files WHERE status != 'skipped' ORDER BY "
        "(status = 'uploading') DESC, updated_at DESC, id DESC LIMIT ?1");
    st.bind(limit);
    return read_all(st, read_file_row);
}

StoreResult<std::vector<EventConnection>> read_connections(StoreDb* db) {
    Statement st(db,
                 "SELECT event_code, event_name, studio, link_name, active FROM connections ORDER BY rowid");
    return read_all(st, [](const Statement& s) -> StoreResult<EventConnection> {
        EventConnection c;
        for (auto [column, field] :
             {std::pair{0, &c.event_code}, {1, &c.event_name}, {2, &c.studio}, {3, &c.link_name}}) {
            auto value = s.text(column);
            if (!value) return tl::unexpected(value.error());
            *field = std::move(*value);
        }
        auto active = s.integer(4);
        if (!active) return tl::unexpected(active.error());
        c.active = *active == 1;
        return c;
    });
}

constexpr const char* kCounts = "SELECT status, COUNT(*) FROM files GROUP BY status";
constexpr const char* kTalliedCounts = "SELECT status, n FROM tally_counts";

constexpr const char* kSourceSummaries =
    "SELECT s.id, s.path, s.event_code, s.event_name, s.kind, COUNT(f.id), COALESCE(SUM(f.status IN "
    "('uploaded', 'skipped')), 0), COALESCE(SUM(f.status IN ('queued', 'uploading')), 0), "
    "COALESCE(SUM(f.status IN ('failed', 'rejected')), 0) FROM sources s LEFT JOIN files f ON "
    "f.event_code = s.event_code AND substr(f.path, 1, length(s.path)) = s.path GROUP BY s.id "
    "ORDER BY s.id";
// A source without its tally row reads as NULL counts, which fail the read: never a wrong zero.
constexpr const char* kTalliedSummaries =
    "SELECT s.id, s.path, s.event_code, s.event_name, s.kind, t.found, t.uploaded, t.waiting, t.failed FROM "
    "sources s LEFT JOIN tally_sources t ON t.source_id = s.id ORDER BY s.id";

// The summaries from a statement that gives the columns of a SourceSummary in order.
StoreResult<std::vector<SourceSummary>> read_source_summaries(StoreDb* db, const char* sql) {
    Statement st(db, sql);
    return read_all(st, [](const Statement& s) -> StoreResult<SourceSummary> {
        SourceSummary summary;
        auto id = s.integer(0);
        if (!id) return tl::unexpected(id.error());
        summary.id = *id;
        for (auto [column, field] : {std::pair{1, &summary.path},
                                     {2, &summary.event_code},
                                     {3, &summary.event_name},
                                     {4, &summary.kind}}) {
            auto value = s.text(column);
            if (!value) return tl::unexpected(value.error());
            *field = std::move(*value);
        }
        for (auto [column, field] : {std::pair{5, &summary.found},
                                     {6, &summary.uploaded},
                                     {7, &summary.waiting},
                                     {8, &summary.failed}}) {
            auto value = s.integer(column);
            if (!value) return tl::unexpected(value.error());
            *field = *value;
        }
        return summary;
    });
}

// A list of values as the JSON array text that json_each(?) reads back, so one statement takes a list of
// any length.
template <typename T>
std::string json_list(const std::vector<T>& values) {
    return nlohmann::json(values).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string_view file_status_text(FileStatus status) {
    switch (status) {
        case FileStatus::Queued:
            return "queued";
        case FileStatus::Uploading:
            return "uploading";
        case FileStatus::Uploaded:
            return "uploaded";
        case FileStatus::Failed:
            return "failed";
        case FileStatus::Skipped:
            return "skipped";
        case FileStatus::Rejected:
            return "rejected";
    }
    return {};
}

std::string_view source_kind_text(SourceKind kind) { return kind == SourceKind::Card ? "card" : "folder"; }

bool StoreError::is_data_folder_fault() const {
    switch (code & 0xFF) {
        case SQLITE_FULL:
        case SQLITE_READONLY:
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
            return true;
        default:
            return false;
    }
}

bool StoreError::is_held_elsewhere() const {
    const int primary = code & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

namespace {

using DbHandle = std::unique_ptr<StoreDb, detail::StoreDbClose>;

// Opens "uploader.db" in data_dir with the given flags, extended result codes and the busy timeout.
StoreResult<DbHandle> open_connection(const std::filesystem::path& data_dir, int flags) {
    const std::string db_path = (data_dir / "uploader.db").native();
    if (db_path.find('\0') != std::string::npos) {
        return tl::unexpected(StoreError{SQLITE_CANTOPEN, "The data folder's path holds a NUL character."});
    }
    if (!valid_utf8(db_path)) {
        return tl::unexpected(StoreError{SQLITE_CANTOPEN, "The data folder's path is not valid UTF-8."});
    }

    configure_sqlite_once();
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(db_path.c_str(), &raw, flags, nullptr);
    DbHandle db(raw == nullptr ? nullptr : new StoreDb(raw));
    if (rc != SQLITE_OK) {
        if (!db) return tl::unexpected(StoreError{rc, sqlite3_errstr(rc)});
        return tl::unexpected(error_of(db->db));
    }
    sqlite3_extended_result_codes(db->db, 1);
    sqlite3_busy_timeout(db->db, 5000);
    return db;
}

}  // namespace

StoreResult<Store> Store::open(const std::filesystem::path& data_dir, Clock clock) {
    std::error_code ignored;
    std::filesystem::create_directories(data_dir, ignored);

    auto db = open_connection(data_dir, kOpenFlags);
    if (!db) return tl::unexpected(db.error());
    sqlite3* connection = (*db)->db;

    // Statement by statement; rows (the journal-mode pragma's) are accepted and not read.
    // The tallies are filled only by the open that makes them.
    sqlite3_stmt* look = nullptr;
    bool tallied = false;
    if (sqlite3_prepare_v2(connection,
                           "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'tally_counts'", -1,
                           &look, nullptr) == SQLITE_OK)
        tallied = sqlite3_step(look) == SQLITE_ROW;
    sqlite3_finalize(look);
    const std::string statements = schema(!tallied);
    const char* rest = statements.c_str();
    while (*rest != '\0') {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(connection, rest, -1, &stmt, &tail) != SQLITE_OK) {
            return tl::unexpected(error_of(connection));
        }
        rest = tail;
        if (stmt == nullptr) continue;  // only blanks or a comment were left
        int step;
        while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        sqlite3_finalize(stmt);
        if (step != SQLITE_DONE) return tl::unexpected(error_of(connection));
    }
    return Store(std::move(*db), std::move(clock));
}

// --- files ---

namespace {

// The event of the first statement of a claim: the oldest claimable file's, or none.
StoreResult<std::optional<std::string>> first_event(Statement& st) {
    auto row = st.step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return std::optional<std::string>();
    auto code = st.text(0);
    if (!code) return tl::unexpected(code.error());
    return std::optional<std::string>(std::move(*code));
}

}  // namespace

StoreResult<std::vector<FileRow>> Store::claim_batch(std::int64_t limit) {
    auto event_code = [&] {
        Statement st(
            db_.get(),
            "SELECT event_code FROM files WHERE status = 'queued' AND next_try <= ?1 AND event_code IN "
            "(SELECT event_code FROM connections WHERE active = 1) ORDER BY id LIMIT 1");
        st.bind(clock_());
        return first_event(st);
    }();
    if (!event_code) return tl::unexpected(event_code.error());
    if (!*event_code) return std::vector<FileRow>{};
    return claim_of_event(**event_code, limit);
}

StoreResult<std::vector<FileRow>> Store::claim_batch_among(std::int64_t limit,
                                                           const std::vector<std::string>& events) {
    if (events.empty()) return std::vector<FileRow>{};
    auto event_code = [&] {
        Statement st(
            db_.get(),
            "SELECT event_code FROM files WHERE status = 'queued' AND next_try <= ?1 AND event_code IN "
            "(SELECT event_code FROM connections WHERE active = 1) AND event_code IN (SELECT value "
            "FROM json_each(?2)) ORDER BY id LIMIT 1");
        st.bind(clock_()).bind(json_list(events));
        return first_event(st);
    }();
    if (!event_code) return tl::unexpected(event_code.error());
    if (!*event_code) return std::vector<FileRow>{};
    return claim_of_event(**event_code, limit);
}

StoreResult<std::vector<FileRow>> Store::claim_of_event(const std::string& event_code, std::int64_t limit) {
    Statement st(db_.get(),
                 "SELECT id, path, size, event_code, status, error FROM files WHERE status = 'queued' AND "
                 "next_try <= ?1 AND event_code = ?2 ORDER BY id LIMIT ?3");
    st.bind(clock_()).bind(event_code).bind(limit);
    auto rows = read_all(st, read_file_row);
    if (!rows) return rows;
    for (const FileRow& row : *rows) {
        if (auto done = set_file_status(row.id, FileStatus::Uploading, ""); !done)
            return tl::unexpected(done.error());
    }
    return rows;
}

StoreResult<std::optional<KnownFile>> Store::find_file(const std::string& path, std::int64_t size,
                                                       std::int64_t mtime, const std::string& event_code) {
    Statement st(db_.get(),
                 "SELECT id, status, error FROM files WHERE path = ?1 AND size = ?2 AND mtime = ?3 AND "
                 "event_code = ?4");
    st.bind(path).bind(size).bind(mtime).bind(event_code);
    auto row = st.step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return std::optional<KnownFile>{};
    auto id = st.integer(0);
    if (!id) return tl::unexpected(id.error());
    auto status = st.text(1);
    if (!status) return tl::unexpected(status.error());
    auto error = st.text(2);
    if (!error) return tl::unexpected(error.error());
    return std::optional<KnownFile>{KnownFile{*id, file_status_of_text(*status), file_fault_of_text(*error)}};
}

StoreResult<std::vector<std::optional<KnownFile>>> Store::find_files(const std::vector<FileVersion>& versions,
                                                                     const std::string& event_code) {
    if (auto begun = Statement(db_.get(), "BEGIN").run(); !begun) return tl::unexpected(begun.error());
    std::vector<std::optional<KnownFile>> found;
    found.reserve(versions.size());
    for (const FileVersion& v : versions) {
        auto one = find_file(v.path, v.size, v.mtime, event_code);
        if (!one) {
            (void)Statement(db_.get(), "ROLLBACK").run();
            return tl::unexpected(one.error());
        }
        found.push_back(std::move(*one));
    }
    // Nothing was written: the end of a read transaction cannot lose anything.
    (void)Statement(db_.get(), "COMMIT").run();
    return found;
}

StoreResult<bool> Store::fingerprint_known(const std::string& event_code, const std::string& fingerprint) {
    Statement st(db_.get(),
                 "SELECT 1 FROM files WHERE event_code = ?1 AND fingerprint = ?2 AND status IN ('queued', "
                 "'uploading', 'uploaded')");
    st.bind(event_code).bind(fingerprint);
    return st.step();
}

StoreResult<bool> Store::has_pending(const std::string& event_code) {
    Statement st(db_.get(),
                 "SELECT 1 FROM files WHERE event_code = ?1 AND status IN ('queued', 'uploading') LIMIT 1");
    st.bind(event_code);
    return st.step();
}

StoreResult<void> Store::insert_file(const std::string& path, std::int64_t size, std::int64_t mtime,
                                     const std::string& fingerprint, const std::string& event_code,
                                     FileStatus status, const std::string& error) {
    Statement st(db_.get(),
                 "INSERT OR IGNORE INTO files (path, size, mtime, fingerprint, event_code, status, error, "
                 "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    st.bind(path)
        .bind(size)
        .bind(mtime)
        .bind(fingerprint)
        .bind(event_code)
        .bind(std::string(file_status_text(status)))
        .bind(error)
        .bind(clock_());
    return st.run();
}

StoreResult<void> Store::set_file_status(std::int64_t id, FileStatus status, const std::string& error) {
    Statement st(db_.get(), "UPDATE files SET status = ?2, error = ?3, updated_at = ?4 WHERE id = ?1");
    st.bind(id).bind(std::string(file_status_text(status))).bind(error).bind(clock_());
    return st.run();
}

StoreResult<void> Store::fail_changed_file(std::int64_t id) {
    Statement st(
        db_.get(),
        "UPDATE files SET status = CASE WHEN EXISTS (SELECT 1 FROM files n WHERE n.path = files.path "
        "AND n.event_code = files.event_code AND n.id > files.id) THEN 'skipped' ELSE 'failed' END, "
        "error = ?2, updated_at = ?3 WHERE id = ?1");
    st.bind(id).bind(changed_text()).bind(clock_());
    return st.run();
}

StoreResult<void> Store::skip_changed_versions(const std::string& path, const std::string& event_code) {
    // Runs for every photo recorded, so it goes by the path, the one column that picks a few rows: the
    // unary + keeps the planner off the status and event indexes, which may hold thousands of rows.
    Statement st(
        db_.get(),
        "UPDATE files SET status = 'skipped', updated_at = ?4 WHERE path = ?1 AND +event_code = ?2 AND "
        "+status = 'failed' AND error = ?3 AND id < (SELECT MAX(id) FROM files WHERE path = ?1 AND "
        "event_code = ?2)");
    st.bind(path).bind(event_code).bind(changed_text()).bind(clock_());
    return st.run();
}

StoreResult<void> Store::requeue_with_backoff(std::int64_t id, const std::string& error) {
    // SET expressions see the row as it was, so the delay uses the old attempts:
    // 5, 10, 20, 40, 80, 160, 320, then 600 seconds.
    Statement st(db_.get(),
                 "UPDATE files SET status = 'queued', error = ?2, attempts = attempts + 1, next_try = ?3 + "
                 "MIN(600, 5 * (1 << MIN(attempts, 7))), updated_at = ?3 WHERE id = ?1");
    st.bind(id).bind(error).bind(clock_());
    return st.run();
}

StoreResult<void> Store::mark_uploaded(std::int64_t id, const std::string& zorbet_uuid) {
    Statement st(
        db_.get(),
        "UPDATE files SET status = 'uploaded', error = '', zorbet_uuid = ?2, updated_at = ?3 WHERE id = ?1");
    st.bind(id).bind(zorbet_uuid).bind(clock_());
    return st.run();
}

StoreResult<void> Store::drop_claimed(std::int64_t id) {
    Statement st(db_.get(), "DELETE FROM files WHERE id = ?1 AND status = 'uploading'");
    st.bind(id);
    return st.run();
}

StoreResult<void> Store::drop_claimed_of_event(const std::string& event_code,
                                               const std::vector<std::int64_t>& keep) {
    Statement st(
        db_.get(),
        "DELETE FROM files WHERE event_code = ?1 AND status = 'uploading' AND id NOT IN (SELECT value "
        "FROM json_each(?2))");
    st.bind(event_code).bind(json_list(keep));
    return st.run();
}

StoreResult<void> Store::drop_claimed_of_source(std::int64_t source_id,
                                                const std::vector<std::int64_t>& keep) {
    Statement st(
        db_.get(),
        "DELETE FROM files WHERE status = 'uploading' AND id NOT IN (SELECT value FROM json_each(?2)) AND "
        "EXISTS "
        "(SELECT 1 FROM sources s WHERE s.id = ?1 AND files.event_code = s.event_code AND substr(files.path, "
        "1, length(s.path)) = s.path)");
    st.bind(source_id).bind(json_list(keep));
    return st.run();
}

StoreResult<std::uint64_t> Store::requeue_interrupted() {
    Statement st(db_.get(), kRequeueInterrupted);
    return st.run().map([&] { return st.changes(); });
}

StoreResult<std::uint64_t> Store::retry_failed() {
    Statement st(
        db_.get(),
        "UPDATE files SET status = 'queued', error = '', attempts = 0, next_try = 0 WHERE status = 'failed'");
    return st.run().map([&] { return st.changes(); });
}

StoreResult<std::uint64_t> Store::make_queued_due() {
    Statement st(db_.get(), "UPDATE files SET next_try = 0 WHERE status = 'queued'");
    return st.run().map([&] { return st.changes(); });
}

StoreResult<Counts> Store::counts() { return read_counts(db_.get(), kCounts); }

StoreResult<std::vector<FileRow>> Store::recent_files(std::int64_t limit) {
    return read_recent_files(db_.get(), limit);
}

// --- sources, connections, settings ---

StoreResult<std::vector<EventConnection>> Store::list_connections() { return read_connections(db_.get()); }

StoreResult<void> Store::save_connection(const LinkInfo& link) {
    {
        Statement st(
            db_.get(),
            "INSERT INTO connections (event_code, event_name, studio, link_name, active) VALUES (?1, ?2, "
            "?3, ?4, 1) ON CONFLICT (event_code) DO UPDATE SET event_name = ?2, studio = ?3, link_name = "
            "?4, active = 1");
        st.bind(link.event_code).bind(link.event_name).bind(link.studio).bind(link.link_name);
        if (auto done = st.run(); !done) return done;
    }
    Statement st(db_.get(), "UPDATE sources SET event_name = ?2 WHERE event_code = ?1");
    st.bind(link.event_code).bind(link.event_name);
    return st.run();
}

StoreResult<void> Store::deactivate_connection(const std::string& event_code) {
    Statement st(db_.get(), "UPDATE connections SET active = 0 WHERE event_code = ?1");
    st.bind(event_code);
    return st.run();
}

StoreResult<void> Store::upsert_source(const std::string& path, const std::string& event_code,
                                       const std::string& event_name, SourceKind kind) {
    Statement st(
        db_.get(),
        "INSERT INTO sources (path, event_code, event_name, kind) VALUES (?1, ?2, ?3, ?4) ON CONFLICT "
        "(path) DO UPDATE SET event_code = ?2, event_name = ?3, kind = ?4");
    st.bind(path).bind(event_code).bind(event_name).bind(std::string(source_kind_text(kind)));
    return st.run();
}

StoreResult<void> Store::remove_source(std::int64_t source_id) {
    {
        // A source owns the rows of its event whose path text begins with its own path text.
        Statement st(
            db_.get(),
            "DELETE FROM files WHERE status IN ('queued', 'failed') AND EXISTS (SELECT 1 FROM sources s "
            "WHERE s.id = ?1 AND files.event_code = s.event_code AND substr(files.path, 1, "
            "length(s.path)) = s.path)");
        st.bind(source_id);
        if (auto done = st.run(); !done) return done;
    }
    Statement st(db_.get(), "DELETE FROM sources WHERE id = ?1");
    st.bind(source_id);
    return st.run();
}

StoreResult<void> Store::delete_event(const std::string& event_code) {
    for (const char* sql :
         {"DELETE FROM files WHERE event_code = ?1 AND status IN ('queued', 'failed')",
          "DELETE FROM sources WHERE event_code = ?1", "DELETE FROM connections WHERE event_code = ?1"}) {
        Statement st(db_.get(), sql);
        st.bind(event_code);
        if (auto done = st.run(); !done) return done;
    }
    return {};
}

std::uint64_t Store::total_changes() const {
    return static_cast<std::uint64_t>(sqlite3_total_changes64(db_->db));
}

std::optional<std::string> Store::get_setting(const std::string& key) {
    Statement st(db_.get(), "SELECT value FROM settings WHERE key = ?1");
    st.bind(key);
    auto row = st.step();
    if (!row || !*row) return std::nullopt;
    auto value = st.text(0);
    if (!value) return std::nullopt;
    return std::move(*value);
}

StoreResult<void> Store::set_setting(const std::string& key, const std::string& value) {
    Statement st(
        db_.get(),
        "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = ?2");
    st.bind(key).bind(value);
    return st.run();
}

StoreResult<std::vector<SourceSummary>> Store::source_summaries() {
    return read_source_summaries(db_.get(), kSourceSummaries);
}

StoreResult<std::vector<Source>> Store::list_sources() {
    Statement st(db_.get(), "SELECT id, path, event_code, event_name, kind FROM sources ORDER BY id");
    return read_all(st, [](const Statement& s) -> StoreResult<Source> {
        Source source;
        auto id = s.integer(0);
        if (!id) return tl::unexpected(id.error());
        source.id = *id;
        for (auto [column, field] :
             {std::pair{1, &source.path}, {2, &source.event_code}, {3, &source.event_name}}) {
            auto value = s.text(column);
            if (!value) return tl::unexpected(value.error());
            *field = std::move(*value);
        }
        auto kind = s.text(4);
        if (!kind) return tl::unexpected(kind.error());
        source.kind = *kind == source_kind_text(SourceKind::Card) ? SourceKind::Card : SourceKind::Folder;
        return source;
    });
}

// --- the snapshot's reader ---

StoreResult<StoreReader> StoreReader::open(const std::filesystem::path& data_dir) {
    auto db = open_connection(data_dir, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!db) return tl::unexpected(db.error());
    // The snapshot reads a few pages (the tallies, the recent list's), so a map of the whole file would
    // only add to the program's resident memory what the writer's map already holds.
    if (auto unmapped = Statement(db->get(), "PRAGMA mmap_size = 0").run(); !unmapped)
        return tl::unexpected(unmapped.error());
    return StoreReader(std::move(*db));
}

StoreResult<StoreReader::View> StoreReader::view() {
    if (auto begun = Statement(db_.get(), "BEGIN").run(); !begun) return tl::unexpected(begun.error());
    // The first read of the transaction fixes what it sees: the version is that state's.
    Statement st(db_.get(), "PRAGMA data_version");
    auto row = st.step();
    auto version = row ? (*row ? st.integer(0) : tl::unexpected(StoreError{SQLITE_ERROR, "no data version"}))
                       : tl::unexpected(row.error());
    if (!version) {
        (void)Statement(db_.get(), "ROLLBACK").run();
        return tl::unexpected(version.error());
    }
    return View(*this, static_cast<std::uint64_t>(*version));
}

StoreReader::View::~View() {
    // A read transaction cannot fail to end in a way that matters: it wrote nothing.
    if (reader_ != nullptr) (void)Statement(reader_->db_.get(), "COMMIT").run();
}

StoreResult<Counts> StoreReader::View::counts() { return read_counts(reader_->db_.get(), kTalliedCounts); }
StoreResult<std::int64_t> StoreReader::View::skipped_unsent() {
    Statement st(reader_->db_.get(), "SELECT COALESCE(SUM(unsent), 0) FROM tally_counts");
    auto row = st.step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return std::int64_t{0};
    return st.integer(0);
}
StoreResult<std::vector<FileRow>> StoreReader::View::recent_files(std::int64_t limit) {
    return read_recent_files(reader_->db_.get(), limit);
}
StoreResult<std::vector<EventConnection>> StoreReader::View::list_connections() {
    return read_connections(reader_->db_.get());
}
StoreResult<std::vector<SourceSummary>> StoreReader::View::source_summaries() {
    return read_source_summaries(reader_->db_.get(), kTalliedSummaries);
}

}  // namespace zu
