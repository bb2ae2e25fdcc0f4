// The tallies the snapshot reads against the statements that count from scratch, after random runs of
// everything that writes files and sources: this connection's operations and another program's SQL.
// Also: a long queue is claimed in the same order as a short one, walking the queue instead of sorting it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace zu::test {
namespace {

// A text as an SQL literal.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

class TallyTest : public StoreTest {
  protected:
    // The reader's tallies equal what the counting statements give on the writer, this instant.
    void expect_tallies_exact(StoreReader& reader, const std::string& step) {
        SCOPED_TRACE(step);
        auto view = reader.view();
        ASSERT_TRUE(view) << view.error().message;
        auto tallied_counts = view->counts();
        auto counted = store().counts();
        ASSERT_TRUE(tallied_counts) << tallied_counts.error().message;
        ASSERT_TRUE(counted);
        EXPECT_EQ(*tallied_counts, *counted);
        auto tallied = view->source_summaries();
        auto summed = store().source_summaries();
        ASSERT_TRUE(tallied) << tallied.error().message;
        ASSERT_TRUE(summed);
        EXPECT_EQ(*tallied, *summed);
        auto unsent = view->skipped_unsent();
        ASSERT_TRUE(unsent);
        EXPECT_EQ(std::to_string(*unsent),
                  query("SELECT COUNT(*) FROM files WHERE status = 'skipped' AND error != ''"));
    }
};

// Sources that hold one another's rows by the prefix rule (a folder holds the rows of any path that
// begins with its text, "Photos2" included), names of one and several bytes per character, quotes and
// LIKE's wild cards, and twins: the same path in two events, or a second version of the same path.
const std::vector<std::string> kSourcePaths = {
    "/x/Photos",     "/x/Photos2",      "/x/Photos/", "/x/Ph\xF0\x9F\x98\x80tos", "/x/\xC3\xBC", "/x/u",
    "/x/it's 100%_", "/x/\xEF\xBF\xBD", "/"};
const std::vector<std::string> kNames = {
    "a.jpg", "\xC3\xBC.jpg", "IMG 1.JPG", "_%.jpg", "\xE5\x86\x99.jpg", "sub/b.jpg", "'q'.jpg"};
const std::vector<std::string> kEvents = {"E", "F"};

TEST_F(TallyTest, RandomRunsOfWritesKeepTheTalliesEqualToTheCountingStatements) {
    for (const unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        reopen();
        exec("DELETE FROM files; DELETE FROM sources; DELETE FROM connections;");
        connect("E");
        connect("F");
        auto reader = StoreReader::open(dir_.path());
        ASSERT_TRUE(reader);
        std::mt19937 random(seed);
        const auto pick = [&](const auto& from) { return from[random() % from.size()]; };
        const auto any_id = [&] {
            return static_cast<std::int64_t>(
                random() % (std::stoll(query("SELECT COALESCE(MAX(id), 0) FROM files")) + 2));
        };
        const auto any_source = [&] {
            return static_cast<std::int64_t>(
                random() % (std::stoll(query("SELECT COALESCE(MAX(id), 0) FROM sources")) + 2));
        };
        const auto any_path = [&] {
            return pick(kSourcePaths) + (random() % 4 == 0 ? "" : "/") + pick(kNames);
        };
        const std::vector<FileStatus> statuses = {FileStatus::Queued,   FileStatus::Uploading,
                                                  FileStatus::Uploaded, FileStatus::Failed,
                                                  FileStatus::Skipped,  FileStatus::Rejected};
        for (int step = 0; step < 160; ++step) {
            // Weighted towards what makes rows: a run that removes as often as it adds stays near empty.
            const int op = static_cast<int>(random() % 24);
            const std::string path = any_path();
            const std::string event = pick(kEvents);
            const std::int64_t version = static_cast<std::int64_t>(random() % 3);
            if (op < 7) {  // a photo found, in any first status; a twin when the path was found before
                (void)store().insert_file(path, 100 + version, 1000 + version,
                                          "fp" + std::to_string(random() % 5), event, pick(statuses),
                                          random() % 2 ? "" : "why");
            } else if (op < 9) {  // bookings
                (void)store().set_file_status(any_id(), pick(statuses), random() % 2 ? "" : "why");
            } else if (op == 9) {
                (void)store().mark_uploaded(any_id(), "uuid");
            } else if (op == 10) {
                (void)store().requeue_with_backoff(any_id(), "later");
            } else if (op == 11) {  // a photo that changed, and the versions a newer one replaced
                (void)store().fail_changed_file(any_id());
                (void)store().skip_changed_versions(path, event);
            } else if (op == 12) {
                (void)store().claim_batch(3);
                (void)store().make_queued_due();
            } else if (op == 13) {
                (void)store().retry_failed();
                (void)store().requeue_interrupted();
            } else if (op < 16) {  // a folder added, or moved to the other event
                (void)store().upsert_source(pick(kSourcePaths), event, event + " name",
                                            random() % 2 ? SourceKind::Folder : SourceKind::Card);
            } else if (op == 16) {  // withdrawals
                const std::int64_t source = any_source();
                (void)store().drop_claimed_of_source(source, {});
                (void)store().remove_source(source);
            } else if (op == 17) {
                if (random() % 4 == 0) {
                    (void)store().drop_claimed_of_event(event, {any_id()});
                    (void)store().delete_event(event);
                    connect(event);
                } else {
                    (void)store().drop_claimed(any_id());
                }
            } else if (op < 20) {  // another program's writes, in statements this program never runs
                exec("UPDATE OR IGNORE files SET path = " + quoted(path) +
                     (random() % 2 ? ", event_code = " + quoted(event) : "") +
                     " WHERE id = " + std::to_string(any_id()));
            } else if (op == 20) {
                exec("DELETE FROM files WHERE id % 7 = " + std::to_string(random() % 7) +
                     " AND status = 'uploaded'");
            } else if (op == 21) {
                exec("UPDATE OR IGNORE sources SET path = " + quoted(pick(kSourcePaths)) +
                     " WHERE id = " + std::to_string(any_source()) +
                     "; UPDATE files SET status = 'odd', error = 'x' WHERE id = " + std::to_string(any_id()));
            } else if (op == 22) {
                exec("INSERT OR IGNORE INTO sources (path, event_code) VALUES (" +
                     quoted(pick(kSourcePaths)) + ", " + quoted(event) +
                     "); DELETE FROM sources WHERE id = " + std::to_string(any_source()));
            } else {
                exec("INSERT OR IGNORE INTO files (path, size, mtime, event_code, status, error) VALUES (" +
                     quoted(path) + ", 1, 1, " + quoted(event) + ", 'skipped', 'replaced')");
            }
            expect_tallies_exact(*reader,
                                 "step " + std::to_string(step) + ", operation " + std::to_string(op));
            if (HasFailure()) return;
        }
    }
}

TEST_F(TallyTest, AFileOfAnEarlierReleaseIsTalliedOnceAtItsFirstOpenAndNotAgain) {
    connect("E");
    ASSERT_TRUE(store().upsert_source("/p", "E", "E name", SourceKind::Folder));
    insert("/p/a.jpg", "E", FileStatus::Queued);
    insert("/p2/b.jpg", "E", FileStatus::Failed);
    // As an earlier release leaves it: the tallies and their triggers unknown, and rows written since.
    store_.reset();
    exec(
        "DROP TABLE tally_counts; DROP TABLE tally_sources; DROP TRIGGER tally_file_added;"
        "DROP TRIGGER tally_file_removed; DROP TRIGGER tally_file_changed; DROP TRIGGER tally_source_added;"
        "DROP TRIGGER tally_source_changed; DROP TRIGGER tally_source_removed;"
        "INSERT INTO files (path, size, mtime, event_code, status) VALUES ('/p/c.jpg', 1, 1, 'E', "
        "'uploaded');"
        "INSERT INTO sources (path, event_code) VALUES ('/p2', 'E');");
    reopen();
    auto reader = StoreReader::open(dir_.path());
    ASSERT_TRUE(reader);
    expect_tallies_exact(*reader, "filled");
    // No later open counts again (that would read every file row at each start): a tally made wrong on
    // purpose stays as it is.
    exec("UPDATE tally_counts SET n = 99 WHERE status = 'queued'");
    reopen();
    auto view = reader->view();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->counts()->queued, 99);
}

TEST_F(TallyTest, AFolderWithoutItsTallyRowFailsTheReadInsteadOfShowingZeros) {
    connect("E");
    ASSERT_TRUE(store().upsert_source("/p", "E", "E name", SourceKind::Folder));
    insert("/p/a.jpg", "E", FileStatus::Queued);
    exec("DELETE FROM tally_sources");
    auto reader = StoreReader::open(dir_.path());
    ASSERT_TRUE(reader);
    auto view = reader->view();
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->source_summaries());
}

// A queue of thousands in two events, some rows waiting out a back-off, claimed to its end: each claim takes
// the event of the oldest due row, then that event's due rows in ascending id.
TEST_F(TallyTest, ALongQueueIsClaimedInAscendingIdWithinTheEventOfTheOldestDueRow) {
    connect("E");
    connect("F");
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO files (path, size, mtime, event_code, status, next_try) SELECT '/p/' || i, 1, 1, "
        "CASE WHEN i % 7 < 3 THEN 'E' ELSE 'F' END, CASE WHEN i % 11 = 0 THEN 'uploaded' ELSE 'queued' END, "
        "CASE WHEN i % 13 = 0 THEN 1000000 ELSE i % 5 END FROM n;");
    struct Row {
        std::int64_t id;
        std::string event;
    };
    std::vector<Row> due;  // what the claims must take, in the order the rule gives
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir_.path() / "uploader.db").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(
                      db, "SELECT id, event_code FROM files WHERE status = 'queued' AND next_try <= ?1", -1,
                      &st, nullptr),
                  SQLITE_OK);
        sqlite3_bind_int64(st, 1, clock_.now());
        while (sqlite3_step(st) == SQLITE_ROW)
            due.push_back(
                {sqlite3_column_int64(st, 0), reinterpret_cast<const char*>(sqlite3_column_text(st, 1))});
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    std::sort(due.begin(), due.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
    ASSERT_GT(due.size(), 2000u);
    while (!due.empty()) {
        const std::string event = due.front().event;
        std::vector<std::int64_t> expected;
        for (auto it = due.begin(); it != due.end() && expected.size() < 12;) {
            if (it->event != event) {
                ++it;
                continue;
            }
            expected.push_back(it->id);
            it = due.erase(it);
        }
        auto claimed = store().claim_batch(12);
        ASSERT_TRUE(claimed);
        std::vector<std::int64_t> ids;
        for (const FileRow& row : *claimed) {
            EXPECT_EQ(row.event_code, event);
            ids.push_back(row.id);
        }
        ASSERT_EQ(ids, expected);
    }
    auto more = store().claim_batch(12);
    ASSERT_TRUE(more);
    EXPECT_TRUE(more->empty());
}

// The claim's statements walk the queue's own index in id order: no sort of every queued row, so a claim
// with 300,000 queued costs what one with 300 costs. Read from the plans the writer's connection makes,
// with the statistics it set, so that no timing is needed.
TEST_F(TallyTest, TheClaimWalksTheQueueInsteadOfSortingIt) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() / "uploader.db").c_str(), &db), SQLITE_OK);
    for (const char* claim :
         {"SELECT event_code FROM files WHERE status = 'queued' AND next_try <= ?1 AND event_code IN (SELECT "
          "event_code FROM connections WHERE active = 1) ORDER BY id LIMIT 1",
          "SELECT event_code FROM files WHERE status = 'queued' AND next_try <= ?1 AND event_code IN (SELECT "
          "event_code FROM connections WHERE active = 1) AND event_code IN (SELECT value FROM json_each(?2)) "
          "ORDER BY id LIMIT 1",
          "SELECT id, path, size, event_code, status, error FROM files WHERE status = 'queued' AND next_try "
          "<= "
          "?1 AND event_code = ?2 ORDER BY id LIMIT ?3"}) {
        SCOPED_TRACE(claim);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(
            sqlite3_prepare_v2(db, (std::string("EXPLAIN QUERY PLAN ") + claim).c_str(), -1, &st, nullptr),
            SQLITE_OK);
        std::string plan;
        while (sqlite3_step(st) == SQLITE_ROW)
            plan += reinterpret_cast<const char*>(sqlite3_column_text(st, 3)) + std::string("\n");
        sqlite3_finalize(st);
        EXPECT_NE(plan.find("files_queue"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    }
    sqlite3_close(db);
}

}  // namespace
}  // namespace zu::test
