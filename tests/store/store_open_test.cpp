// Opening the database: creation, the schema, the reset of interrupted uploads, refusals, the clock.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "store/clock.h"
#include "store_fixture.h"

namespace zu::test {
namespace {

// Open is called with no clock argument, and every folder on the path is created before the
// database file.
TEST(StoreOpen, CreatesMissingFoldersAndTheSchemaInWalMode) {
    TempDir dir;
    const auto data = dir / "a/b/com.kestravo.zorbets.uploader";
    auto store = Store::open(data);
    ASSERT_TRUE(store) << store.error().message;
    ASSERT_TRUE(std::filesystem::exists(data / "uploader.db"));

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data / "uploader.db").c_str(), &db), SQLITE_OK);
    // Joins the first column of every row, each followed by a space, which is why every expected
    // string below ends in a space.
    auto one = [&](const char* sql) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
        std::string out;
        while (sqlite3_step(st) == SQLITE_ROW)
            out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + " ";
        sqlite3_finalize(st);
        return out;
    };
    EXPECT_EQ(one("PRAGMA journal_mode"), "wal ");
    // sqlite_stat1 is the table in which SQLite keeps gathered index statistics, so its presence
    // shows that open gathers them.
    EXPECT_EQ(one("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              "connections files settings sources sqlite_stat1 tally_counts tally_sources ");
    EXPECT_EQ(
        one("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
        "files_fingerprint files_queue files_recent files_status ");
    sqlite3_close(db);
}

TEST_F(StoreTest, ReopenPutsOnlyUploadingRowsBackInTheQueueAndKeepsTheirOtherColumns) {
    connect("E");
    insert("/p/a.jpg", "E", FileStatus::Queued);
    insert("/p/b.jpg", "E", FileStatus::Queued);
    insert("/p/c.jpg", "E", FileStatus::Uploaded);
    insert("/p/d.jpg", "E", FileStatus::Failed);
    // The other columns are given distinct values first so the reopen can be shown to leave them
    // untouched.
    exec(
        "UPDATE files SET error = 'old', attempts = 3, next_try = 99, updated_at = 77 WHERE path = "
        "'/p/b.jpg'");
    exec("UPDATE files SET status = 'uploading' WHERE path = '/p/b.jpg'");
    // The other rows are captured as one string and must match exactly after the two reopens.
    const std::string before = query(
        "SELECT group_concat(path || status || error || attempts || next_try || updated_at, ',') FROM files "
        "WHERE path != '/p/b.jpg'");

    reopen();
    reopen();  // a second open changes nothing further

    // Only the status changes from uploading to queued; error, attempts, next_try and updated_at
    // keep 'old', 3, 99 and 77.
    EXPECT_EQ(query("SELECT status || '|' || error || '|' || attempts || '|' || next_try || '|' || "
                    "updated_at FROM files WHERE path = '/p/b.jpg'"),
              "queued|old|3|99|77");
    EXPECT_EQ(query("SELECT group_concat(path || status || error || attempts || next_try || updated_at, ',') "
                    "FROM files WHERE path != '/p/b.jpg'"),
              before);
}

TEST(StoreOpen, RefusesWhatCannotBeItsDatabase) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> arrange;
        int code;  // the primary result code expected
    };
    const Case cases[] = {
        {"not a database", [](const auto& d) { write_file(d / "uploader.db", std::string(4096, 'x')); },
         SQLITE_NOTADB},
        {"a folder in its place",
         [](const auto& d) { std::filesystem::create_directories(d / "uploader.db"); }, SQLITE_CANTOPEN},
        {"data folder blocked by a file", [](const auto& d) { write_file(d, "file"); }, SQLITE_CANTOPEN},
    };
    // Each case gets a fresh temporary folder, so no case sees another case's leftovers.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto data = dir / "data";
        c.arrange(data);
        auto store = Store::open(data);
        ASSERT_FALSE(store);
        // Masking the low eight bits of the extended result code gives the primary code, so any
        // extended variant of the expected code passes.
        EXPECT_EQ(store.error().code & 0xff, c.code);
        EXPECT_FALSE(store.error().text().empty());
    }
}

TEST(StoreOpen, RefusesPathsWithoutAUtf8FormBeforeSqliteSeesThem) {
    TempDir dir;
    // The first name holds a byte that is not valid UTF-8; the second is built with an explicit
    // length so the embedded NUL is kept.
    for (const std::string& bad : {std::string("bad\xff", 4), std::string("nul\0x", 5)}) {
        const auto data = dir.path() / bad;
        auto store = Store::open(data);
        ASSERT_FALSE(store);
    }
    // No database file anywhere under the folder means the open stopped before SQLite was asked to
    // create one.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        EXPECT_NE(entry.path().filename(), "uploader.db") << "SQLite was called with " << entry.path();
    }
}

TEST_F(StoreTest, WaitsForAnotherConnectionsWriteLock) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() / "uploader.db").c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once on the side connection, and the thread keeps it
    // held for about 300 ms.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread release([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    // Without the busy timeout this write would fail at once with SQLITE_BUSY.
    EXPECT_TRUE(store().set_setting("paused", "1"));
    // The join waits for the commit on the thread before its connection is closed here.
    release.join();
    sqlite3_close(other);
}

// The snapshot and the scan read the whole files table many times a minute; two process-wide SQLite
// settings, made by the first open, make those reads cheaper without touching a statement.
TEST_F(StoreTest, ReadsTheDatabaseThroughAMapAndKeepsNoMemoryStatistics) {
    insert("/p/a.jpg", "E", FileStatus::Uploaded);
    // Closing moves the rows from the write-ahead log into the database file, where the map reads them.
    reopen();
    ASSERT_TRUE(store().counts());

    const std::string db = (dir_.path() / "uploader.db").string();
    std::ifstream maps("/proc/self/maps");
    bool mapped = false;
    // A line of the process's memory map that ends with the database path means the file is mapped
    // into memory.
    for (std::string line; std::getline(maps, line);) {
        mapped =
            mapped || (line.size() >= db.size() && line.compare(line.size() - db.size(), db.size(), db) == 0);
    }
    EXPECT_TRUE(mapped) << db << " is not mapped";
    // With the statistics on, an open connection and its statements would count here.
    EXPECT_EQ(sqlite3_memory_used(), 0);
}

// Nanoseconds are cut down to whole seconds, so 999,999,999 gives 0 and 1,700,000,000,500,000,000
// gives 1,700,000,000; every negative input, down to a whole day before the epoch, gives 0.
TEST(Clock, WholeSecondsSinceTheEpochAndZeroBeforeIt) {
    struct Case {
        std::int64_t nanoseconds;
        std::int64_t seconds;
    };
    for (const auto& c :
         {Case{0, 0}, Case{999'999'999, 0}, Case{1'000'000'000, 1},
          Case{1'700'000'000'500'000'000, 1'700'000'000}, Case{-1, 0}, Case{-86'400'000'000'000, 0}}) {
        EXPECT_EQ(whole_seconds_since_epoch(c.nanoseconds), c.seconds) << c.nanoseconds;
    }
    const auto now = system_now();
    // The live clock is only checked against a lower bound, since its exact value changes from run
    // to run.
    EXPECT_GT(now, 1'700'000'000);
}

}  // namespace
}  // namespace zu::test
