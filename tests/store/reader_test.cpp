// The snapshot's read-only connection: one state per view, a version that moves exactly when the writer
// wrote; and a database that this release and the one before it both open, whichever wrote it last.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store_fixture.h"

namespace zu::test {
namespace {

class ReaderTest : public StoreTest {
  protected:
    StoreReader open_reader() {
        auto reader = StoreReader::open(dir_.path());
        EXPECT_TRUE(reader) << reader.error().message;
        return std::move(*reader);
    }
};

TEST_F(ReaderTest, AViewSeesTheMomentItBeganWhateverTheWriterDoesMeanwhile) {
    connect("E");
    insert("/p/a.jpg", "E", FileStatus::Queued);
    ASSERT_TRUE(store().upsert_source("/p/", "E", "E name", SourceKind::Folder));
    StoreReader reader = open_reader();
    {
        auto view = reader.view();
        ASSERT_TRUE(view) << view.error().message;
        // The writer goes on while the view lives: it neither waits for the reader nor shows through.
        insert("/p/b.jpg", "E", FileStatus::Queued);
        ASSERT_TRUE(store().set_file_status(1, FileStatus::Uploaded, ""));
        connect("F");
        EXPECT_EQ(view->counts()->queued, 1);
        EXPECT_EQ(view->counts()->uploaded, 0);
        EXPECT_EQ(view->recent_files(60)->size(), 1u);
        EXPECT_EQ(view->list_connections()->size(), 1u);
        EXPECT_EQ(view->source_summaries()->at(0).found, 1);
    }
    auto later = reader.view();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->counts()->queued, 1);
    EXPECT_EQ(later->counts()->uploaded, 1);
    EXPECT_EQ(later->source_summaries()->at(0).found, 2);
    EXPECT_EQ(later->list_connections()->size(), 2u);
}

TEST_F(ReaderTest, TheVersionMovesExactlyWhenTheWriterWrote) {
    StoreReader reader = open_reader();
    const auto version = [&] {
        auto view = reader.view();
        EXPECT_TRUE(view);
        return view ? view->version() : 0;
    };
    const std::uint64_t first = version();
    EXPECT_EQ(version(), first);
    insert("/p/a.jpg", "E", FileStatus::Queued);
    const std::uint64_t second = version();
    EXPECT_NE(second, first);
    EXPECT_EQ(version(), second);
    // A statement that changes no row commits nothing new either way; one that does moves it on.
    ASSERT_TRUE(store().set_file_status(1, FileStatus::Failed, "x"));
    EXPECT_NE(version(), second);
}

TEST_F(ReaderTest, TheReaderCannotWrite) {
    insert("/p/a.jpg", "E", FileStatus::Queued);
    const auto wal = dir_.path() / "uploader.db-wal";
    ASSERT_TRUE(std::filesystem::exists(wal));
    {
        StoreReader reader = open_reader();
        ASSERT_TRUE(reader.view());
        // The writer goes first; the reader is then the database's last connection.
        store_.reset();
        EXPECT_TRUE(std::filesystem::exists(wal));
    }
    // The last connection to close folds the log into the database and deletes it, which takes a write:
    // a reader opened for writing would have done it.
    EXPECT_TRUE(std::filesystem::exists(wal)) << "the reader wrote to the database";
}

// The schema batch of the release before the two snapshot indexes came, as that release runs it on
// every open, and the statements it writes rows with.
constexpr const char* kEarlierSchema =
    "PRAGMA journal_mode = WAL;\n"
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
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS connections (\n"
    "    event_code TEXT PRIMARY KEY,\n"
    "    event_name TEXT NOT NULL,\n"
    "    studio TEXT NOT NULL,\n"
    "    link_name TEXT NOT NULL,\n"
    "    active INTEGER NOT NULL DEFAULT 1);\n"
    "-- Uploads cut short by quitting start again\n"
    "UPDATE files SET status = 'queued' WHERE status = 'uploading';\n";

// The earlier release on the same file: opens it with its own schema batch and writes as it does.
void run_earlier_release(const std::filesystem::path& dir, const std::string& statements) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "uploader.db").c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const std::string all = std::string(kEarlierSchema) + statements;
    const int rc = sqlite3_exec(db, all.c_str(), nullptr, nullptr, &err);
    const std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

TEST_F(ReaderTest, EitherReleaseOpensWhatTheOtherWroteAndKeepsItsIndexesWhole) {
    // This release wrote last, then the earlier one opens the file and goes on writing: it keeps the
    // indexes it does not know up to date, as SQLite keeps every index of a table.
    connect("E");
    insert("/p/a.jpg", "E", FileStatus::Queued);
    insert("/p/b.jpg", "E", FileStatus::Uploaded);
    store_.reset();
    run_earlier_release(
        dir_.path(),
        "INSERT OR IGNORE INTO files (path, size, mtime, fingerprint, event_code, status, error, "
        "updated_at) VALUES ('/p/c.jpg', 1, 1, 'fc', 'E', 'queued', '', 5);"
        "UPDATE files SET status = 'uploading', error = '', updated_at = 6 WHERE id = 1;"
        "DELETE FROM files WHERE id = 2;");
    EXPECT_EQ(query("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'files_%'"), "4");

    // And this one again: the rows the earlier one wrote read back through the snapshot's indexes.
    reopen();
    auto reader = StoreReader::open(dir_.path());
    ASSERT_TRUE(reader);
    auto view = reader->view();
    ASSERT_TRUE(view);
    const auto recent = view->recent_files(60);
    ASSERT_TRUE(recent);
    ASSERT_EQ(recent->size(), 2u);
    // a.jpg was put back in the queue by the open, its time (6) kept; c.jpg is older (5).
    EXPECT_EQ((*recent)[0].path, "/p/a.jpg");
    EXPECT_EQ((*recent)[1].path, "/p/c.jpg");
    EXPECT_EQ(view->counts()->queued, 2);
}

TEST_F(ReaderTest, ADatabaseOfTheEarlierReleaseGetsTheIndexesOnItsFirstOpen) {
    store_.reset();
    TempDir other;
    run_earlier_release(other.path(),
                        "INSERT INTO connections VALUES ('E', 'n', 's', 'l', 1);"
                        "INSERT INTO sources (path, event_code) VALUES ('/p/', 'E');"
                        "INSERT INTO files (path, size, mtime, event_code, status, updated_at) VALUES "
                        "('/p/a.jpg', 1, 1, 'E', 'uploaded', 3), ('/p/b.jpg', 1, 1, 'E', 'failed', 4);");
    auto store = Store::open(other.path(), clock_.function());
    ASSERT_TRUE(store) << store.error().message;
    auto reader = StoreReader::open(other.path());
    ASSERT_TRUE(reader);
    auto view = reader->view();
    ASSERT_TRUE(view);
    const auto sources = view->source_summaries();
    ASSERT_TRUE(sources);
    ASSERT_EQ(sources->size(), 1u);
    EXPECT_EQ((*sources)[0].found, 2);
    EXPECT_EQ((*sources)[0].failed, 1);
    EXPECT_EQ(view->recent_files(60)->at(0).path, "/p/b.jpg");

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((other.path() / "uploader.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE "
                                 "type = 'index' AND name LIKE 'files_%' ORDER BY name)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                 "files_fingerprint files_queue files_recent files_status");
    sqlite3_finalize(st);
    sqlite3_close(db);
}

}  // namespace
}  // namespace zu::test
