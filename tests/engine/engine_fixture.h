// Test support for the engine suite: an engine on a real store in a temporary folder, a clock the
// test moves by hand, card mount roots inside the temporary folder, and a second read-only look at
// the database for the columns the store's records leave out (attempts, next_try, fingerprint ...).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "support/engine_probe.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace zu::test {

// The texts the user sees, as the engine writes them, and a token of the form the service hands out.
inline constexpr const char* kOfflineText = "No connection to Zorbets. Uploads continue when you're back online.";
inline constexpr const char* kLinkOffText = "This event's link was turned off. Ask the host for a new link.";
inline constexpr const char* kRefused = "Storage refused the photo.";
inline constexpr const char* kMissing = "The photo didn't arrive; trying again.";
inline constexpr const char* kStartError = "Could not start the upload.";
inline constexpr const char* kGone = "This file is no longer there. Was the card or drive removed?";
inline constexpr const char* kBadName = "This file's name can't be read. Rename it.";
inline constexpr const char* kDenied = "No permission to read this file.";
inline constexpr const char* kToken = "zu_abcdefghijklmnopqrstu";

// Every column of one files row.
struct DbRow {
    std::int64_t id = 0;
    std::string path;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    std::string fingerprint;
    std::string event_code;
    std::string status;
    std::string zorbet_uuid;
    std::string error;
    std::int64_t attempts = 0;
    std::int64_t next_try = 0;
    std::int64_t updated_at = 0;
};

// Sets a file's last-write time to whole seconds since the epoch.
inline void set_mtime(const std::filesystem::path& file, std::int64_t seconds) {
    struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

class EngineTest : public ::testing::Test {
  protected:
    // Loops a test started end with it (a test whose fake or folders go first stops them itself).
    void TearDown() override {
        if (engine) engine->stop();
    }

    static constexpr std::int64_t kNow = 1'700'000'000;

    // Opens the engine; base_url defaults to a port nobody listens on.
    void open(const std::string& base_url = "http://127.0.0.1:9") {
        EngineOptions options;
        options.data_dir = data_dir;
        options.api_base_url = base_url;
        options.card_mount_roots = {mount_root};
        options.http.connect_timeout = std::chrono::milliseconds(2000);
        options.http.total_timeout = total_timeout;
        options.tick_period = tick_period;
        options.relist_photos = relist_photos;
        options.idle_period = idle_period;
        options.clock = clock.function();
        options.fingerprint = fingerprint_seam;
        options.snapshot_reading = snapshot_seam;
        auto made = Engine::create(options);
        ASSERT_TRUE(made) << made.error();
        engine = *made;
    }

    // A photo file with the given bytes, last written 10 s before now unless said otherwise.
    std::string photo(const std::filesystem::path& file, const std::string& bytes, std::int64_t age = 10) {
        write_file(file, bytes);
        set_mtime(file, clock.now() - age);
        return file.string();
    }

    // Records a source as "add_source" does; its id (0 when it could not be stored).
    std::int64_t add_source(const std::filesystem::path& folder, const std::string& event,
                            SourceKind kind = SourceKind::Folder) {
        auto store = store_of(*engine);
        EXPECT_TRUE(store->upsert_source(folder.string(), event, "Event " + event, kind));
        for (const SourceSummary& s : store->source_summaries().value_or(std::vector<SourceSummary>{})) {
            if (s.path == folder.string()) return s.id;
        }
        ADD_FAILURE() << "no source " << folder;
        return 0;
    }

    // An active connection and a token for the event, as "connect" leaves them.
    void connect(const std::string& event, const std::string& token = "") {
        ASSERT_TRUE(engine->connect(LinkInfo{event, "Event " + event, "Studio", "Link"},
                                    token.empty() ? "zu_token_of_event_" + event : token));
    }

    // A second event whose link is turned off. The page is told the service's notice only while photos
    // are pending or a link is turned off; with this in place a test reads that notice in every state.
    void keep_a_link_turned_off() {
        auto store = store_of(*engine);
        ASSERT_TRUE(store->save_connection(LinkInfo{"OFF", "Event OFF", "Studio", "Link"}));
        ASSERT_TRUE(store->deactivate_connection("OFF"));
    }

    // Every files row, ascending id, read through a connection of the test's own.
    std::vector<DbRow> rows() {
        std::vector<DbRow> out;
        sqlite3* db = nullptr;
        const std::string file = (data_dir / "uploader.db").string();
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << file;
            sqlite3_close(db);
            return out;
        }
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(
            db,
            "SELECT id, path, size, mtime, fingerprint, event_code, status, zorbet_uuid, error, "
            "attempts, next_try, updated_at FROM files ORDER BY id",
            -1, &st, nullptr);
        auto text = [st](int col) {
            const auto* p = sqlite3_column_text(st, col);
            return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
        };
        while (sqlite3_step(st) == SQLITE_ROW) {
            out.push_back(DbRow{sqlite3_column_int64(st, 0), text(1), sqlite3_column_int64(st, 2),
                                sqlite3_column_int64(st, 3), text(4), text(5), text(6), text(7), text(8),
                                sqlite3_column_int64(st, 9), sqlite3_column_int64(st, 10),
                                sqlite3_column_int64(st, 11)});
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }

    // Runs SQL on the database through a connection of the test's own (to plant what the program
    // itself would never write).
    void exec(const std::string& sql) {
        sqlite3* db = nullptr;
        const std::string file = (data_dir / "uploader.db").string();
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
        EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }

    // The row of one path (the first one when there are several); fails the test when there is none.
    DbRow row(const std::string& path) {
        for (const DbRow& r : rows()) {
            if (r.path == path) return r;
        }
        ADD_FAILURE() << "no row for " << path;
        return {};
    }

    std::chrono::milliseconds total_timeout{5000};
    std::chrono::milliseconds tick_period{20};
    std::chrono::milliseconds idle_period{20};
    std::uint64_t relist_photos = EngineOptions{}.relist_photos;
    // The scan's fingerprint read, as open() hands it to the engine.
    std::function<tl::expected<std::string, std::error_code>(const std::string&)> fingerprint_seam =
        file_fingerprint;
    // Where a page snapshot stands once its read has begun, as open() hands it to the engine.
    std::function<void()> snapshot_seam;
    TempDir tmp;
    FakeClock clock{kNow};
    std::filesystem::path data_dir = tmp / "data";
    std::filesystem::path mount_root = tmp / "media";
    std::shared_ptr<Engine> engine;
};

}  // namespace zu::test
