// Shared fixture of the store suite: a real database in a temporary folder, a clock held still,
// and a side connection for arranging rows and reading columns the store never reads back.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>

#include "store/store.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace zu::test {

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override { reopen(); }

    void reopen() {
        store_.reset();
        auto opened = Store::open(dir_.path(), clock_.function());
        ASSERT_TRUE(opened) << opened.error().message;
        store_.emplace(std::move(*opened));
    }

    Store& store() { return *store_; }

    // Runs SQL on a second connection to the same file (for arranging odd rows).
    void exec(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir_.path() / "uploader.db").c_str(), &db), SQLITE_OK);
        char* err = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
        const std::string message = err ? err : "";
        sqlite3_free(err);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << message;
    }

    // The first column of the first row of a query, as text (empty for no row).
    std::string query(const std::string& sql) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open((dir_.path() / "uploader.db").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        std::string out;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) {
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }

    void insert(const std::string& path, const std::string& event, FileStatus status, std::int64_t size = 100,
                std::int64_t mtime = 1000, const std::string& fingerprint = "fp") {
        ASSERT_TRUE(store().insert_file(path, size, mtime, fingerprint, event, status, ""));
    }
    // The same with any status text, as a database may hold it (the store writes only its six): through a
    // connection of the test's own, with the insert's own columns.
    void insert(const std::string& path, const std::string& event, const std::string& status,
                std::int64_t size = 100, std::int64_t mtime = 1000, const std::string& fingerprint = "fp") {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir_.path() / "uploader.db").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(
                      db,
                      "INSERT OR IGNORE INTO files (path, size, mtime, fingerprint, event_code, status, "
                      "error, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, '', ?7)",
                      -1, &st, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, size);
        sqlite3_bind_int64(st, 3, mtime);
        sqlite3_bind_text(st, 4, fingerprint.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 5, event.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 6, status.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 7, clock_.now());
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_finalize(st);
        sqlite3_close(db);
    }

    void connect(const std::string& event) {
        ASSERT_TRUE(store().save_connection(LinkInfo{event, event + " name", "Studio", "Link"}));
    }

    TempDir dir_;
    FakeClock clock_;
    std::optional<Store> store_;
};

}  // namespace zu::test
