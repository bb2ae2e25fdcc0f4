// The files table: claim, lookups, insert, status changes, back-off, retry, counts and the recent list.
#include <gtest/gtest.h>

#include <functional>

#include "store_fixture.h"

namespace zu::test {
namespace {

// Collects the ids in the order the rows came, so a claim or a list can be checked against a plain
// id sequence.
std::vector<std::int64_t> ids(const std::vector<FileRow>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
}

TEST_F(StoreTest, ClaimTakesOnlyFilesOfActiveConnections) {
    // NOCONN has no connection row at all and OFF has one that is deactivated; neither may be
    // claimed.
    insert("/p/none.jpg", "NOCONN", FileStatus::Queued);
    insert("/p/off.jpg", "OFF", FileStatus::Queued);
    connect("OFF");
    ASSERT_TRUE(store().deactivate_connection("OFF"));
    auto claim = store().claim_batch(12);
    ASSERT_TRUE(claim);
    EXPECT_TRUE(claim->empty());
    // Both rows still read queued, so a claim that finds nothing changes no status either.
    EXPECT_EQ(query("SELECT COUNT(*) FROM files WHERE status = 'queued'"), "2");
}

TEST_F(StoreTest, ClaimPicksTheEventOfTheOldestDueFileAndReturnsRowsAsTheyWere) {
    connect("A");
    connect("B");
    // Explicit ids put A's file first in age, and the twenty files inserted after it get ids above
    // 5.
    exec(
        "INSERT INTO files (id, path, size, mtime, event_code, status, error) VALUES "
        "(3, '/p/a.jpg', 10, 1, 'A', 'queued', 'was offline'), (5, '/p/b0.jpg', 11, 1, 'B', 'queued', '')");
    for (int i = 1; i <= 20; ++i) insert("/p/b" + std::to_string(i) + ".jpg", "B", FileStatus::Queued);

    // The oldest due file is id 3 of event A, so the batch holds only A's one file although twelve
    // were allowed: a batch keeps to one event.
    auto first = store().claim_batch(12);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    // The returned row still says queued and carries its old error, while the table below already
    // says uploading with the error cleared and updated_at set to now.
    EXPECT_EQ((*first)[0], (FileRow{3, "/p/a.jpg", 10, "A", "queued", "was offline"}));
    EXPECT_EQ(query("SELECT status || '|' || error || '|' || updated_at FROM files WHERE id = 3"),
              "uploading||" + std::to_string(clock_.now()));

    // B now has 21 queued files (id 5 and the twenty inserted); the limit of 12 cuts them, taken
    // in id order from 5.
    auto second = store().claim_batch(12);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 12u);
    EXPECT_EQ((*second)[0].id, 5);
    EXPECT_TRUE(std::is_sorted(second->begin(), second->end(), [](auto& x, auto& y) { return x.id < y.id; }));
    for (const auto& row : *second) EXPECT_EQ(row.event_code, "B");
    // 13 = A's one claimed file plus B's twelve.
    EXPECT_EQ(query("SELECT COUNT(*) FROM files WHERE status = 'uploading'"), "13");
}

TEST_F(StoreTest, ClaimTakesFilesDueNowButNotASecondLater) {
    connect("E");
    insert("/p/now.jpg", "E", FileStatus::Queued);
    insert("/p/later.jpg", "E", FileStatus::Queued);
    // A next_try equal to now counts as due; one second later does not, so the claim compares with
    // "not after now".
    exec("UPDATE files SET next_try = " + std::to_string(clock_.now()) + " WHERE path = '/p/now.jpg'");
    exec("UPDATE files SET next_try = " + std::to_string(clock_.now() + 1) + " WHERE path = '/p/later.jpg'");
    auto claim = store().claim_batch(12);
    ASSERT_TRUE(claim);
    ASSERT_EQ(claim->size(), 1u);
    EXPECT_EQ((*claim)[0].path, "/p/now.jpg");
}

TEST_F(StoreTest, BackoffDoublesFromFiveSecondsUpToTenMinutes) {
    insert("/p/a.jpg", "E", FileStatus::Uploading);
    const std::int64_t delays[] = {5, 10, 20, 40, 80, 160, 320, 600, 600, 600};
    for (size_t i = 0; i < std::size(delays); ++i) {
        // Each step moves the clock on, so updated_at changes and the pause is read as next_try
        // minus updated_at rather than against a fixed time.
        clock_.advance(1000);
        // After the first call the row is already queued, yet each further call still doubles the
        // pause and counts one more attempt.
        ASSERT_TRUE(store().requeue_with_backoff(1, "No connection"));
        EXPECT_EQ(query("SELECT (next_try - updated_at) || '|' || attempts || '|' || status || '|' || error "
                        "FROM files"),
                  std::to_string(delays[i]) + "|" + std::to_string(i + 1) + "|queued|No connection");
        EXPECT_EQ(query("SELECT updated_at FROM files"), std::to_string(clock_.now()));
    }
}

TEST_F(StoreTest, RetryFailedRequeuesFailedFilesOnlyAndKeepsTheirStamp) {
    insert("/p/a.jpg", "E", FileStatus::Failed);
    insert("/p/b.jpg", "E", FileStatus::Failed);
    insert("/p/c.jpg", "E", FileStatus::Uploaded);
    // Every row gets the same error, attempts, next_try and stamp, so what retry_failed resets
    // shows against the uploaded row it must leave alone.
    exec(
        "UPDATE files SET error = 'Storage refused the photo.', attempts = 4, next_try = 9999, updated_at = "
        "42");
    auto n = store().retry_failed();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(query("SELECT group_concat(r, ',') FROM (SELECT status || '|' || error || '|' || attempts || "
                    "'|' || next_try || '|' || updated_at AS r FROM files ORDER BY id)"),
              "queued||0|0|42,queued||0|0|42,uploaded|Storage refused the photo.|4|9999|42");
    // With no failed row left, a second call requeues none and reports 0.
    EXPECT_EQ(*store().retry_failed(), 0u);
}

TEST_F(StoreTest, MakeQueuedDueCountsEveryQueuedFile) {
    insert("/p/a.jpg", "E", FileStatus::Queued);
    insert("/p/b.jpg", "E", FileStatus::Queued);
    insert("/p/c.jpg", "E", FileStatus::Failed);
    // b keeps next_try 0 and is already due, yet it is counted; the failed c keeps its 5000.
    exec("UPDATE files SET next_try = 5000 WHERE path != '/p/b.jpg'");
    EXPECT_EQ(*store().make_queued_due(), 2u);
    EXPECT_EQ(query("SELECT group_concat(next_try, ',') FROM (SELECT next_try FROM files ORDER BY id)"),
              "0,0,5000");
}

TEST_F(StoreTest, InsertIgnoresTheSameVersionForTheSameEvent) {
    insert("/p/a.jpg", "E", FileStatus::Queued);
    clock_.advance(10);
    // The same path, size, mtime and event as row 1: the insert succeeds but adds nothing, and row
    // 1 keeps its status and fingerprint.
    EXPECT_TRUE(store().insert_file("/p/a.jpg", 100, 1000, "other", "E", FileStatus::Skipped, ""));
    EXPECT_EQ(query("SELECT COUNT(*) || status || fingerprint FROM files"), "1queuedfp");
    insert("/p/a.jpg", "F", FileStatus::Queued);       // another event
    insert("/p/a.jpg", "E", FileStatus::Queued, 101);  // another size
    insert("/p/a.jpg", "E", FileStatus::Queued, 100, 1001);
    // Changing any one of event, size or mtime makes a new row: 1 + 3 = 4.
    EXPECT_EQ(query("SELECT COUNT(*) FROM files"), "4");

    // find_file matches on all four keys; the same file under event G is not found and gives an
    // empty value, not an error.
    auto found = store().find_file("/p/a.jpg", 100, 1000, "E");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (KnownFile{1, FileStatus::Queued, FileFault::None}));
    EXPECT_EQ(*store().find_file("/p/a.jpg", 100, 1000, "G"), std::nullopt);
}

TEST_F(StoreTest, RejectedRowCarriesItsErrorAndNoFingerprint) {
    ASSERT_TRUE(
        store().insert_file("/p/big.jpg", 30'000'000, 5, "", "E", FileStatus::Rejected, "Larger than 25 MB"));
    // A rejected row keeps its error text but has an empty fingerprint, no attempts, no next_try,
    // and a stamp of now.
    EXPECT_EQ(query("SELECT status || '|' || fingerprint || '|' || error || '|' || attempts || '|' || "
                    "next_try || '|' || updated_at FROM files"),
              "rejected||Larger than 25 MB|0|0|" + std::to_string(clock_.now()));
}

TEST_F(StoreTest, FingerprintIsKnownOnlyForLiveRowsOfTheSameEvent) {
    struct Case {
        const char* status;
        const char* event;
        bool known;
    };
    // Only queued, uploading and uploaded rows of event E count; the status text must match
    // exactly, so "Queued" does not.
    const Case cases[] = {{"queued", "E", true},    {"uploading", "E", true}, {"uploaded", "E", true},
                          {"failed", "E", false},   {"skipped", "E", false},  {"rejected", "E", false},
                          {"uploaded", "F", false}, {"Queued", "E", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + c.event);
        // Each case starts from an empty table, so the one row is the only candidate.
        exec("DELETE FROM files");
        insert("/p/a.jpg", c.event, c.status, 100, 1000, "abc");
        auto known = store().fingerprint_known("E", "abc");
        ASSERT_TRUE(known);
        EXPECT_EQ(*known, c.known);
    }
}

TEST_F(StoreTest, StatusUpdatesByIdTouchWhateverRowHasTheId) {
    insert("/p/a.jpg", "E", FileStatus::Uploaded);
    clock_.advance(7);
    // The row is uploaded, yet the change to failed goes through: the update checks only the id.
    ASSERT_TRUE(store().set_file_status(1, FileStatus::Failed, "Storage refused the photo."));
    EXPECT_EQ(query("SELECT status || '|' || error || '|' || updated_at FROM files"),
              "failed|Storage refused the photo.|" + std::to_string(clock_.now()));
    clock_.advance(7);
    // mark_uploaded clears the error, stores the uuid and stamps the row.
    ASSERT_TRUE(store().mark_uploaded(1, "uuid-1"));
    EXPECT_EQ(query("SELECT status || '|' || error || '|' || zorbet_uuid || '|' || updated_at FROM files"),
              "uploaded||uuid-1|" + std::to_string(clock_.now()));
    // No such row: nothing changes and nothing fails.
    EXPECT_TRUE(store().set_file_status(99, FileStatus::Queued, ""));
    EXPECT_TRUE(store().mark_uploaded(99, "x"));
    EXPECT_TRUE(store().requeue_with_backoff(99, "x"));
    EXPECT_EQ(query("SELECT COUNT(*) FROM files"), "1");
}

// Only a row the worker holds goes: a file the user withdrew mid-batch. A row that is already booked (or
// was never claimed) must survive the drop.
TEST_F(StoreTest, DropClaimedDeletesOnlyAnUploadingRow) {
    const char* statuses[] = {"queued", "uploading", "uploaded", "failed", "skipped", "rejected"};
    for (const char* status : statuses) insert(std::string("/p/") + status + ".jpg", "E", status);
    // Ids run past the six rows to 7, which does not exist and still succeeds; only id 2, the
    // uploading row, goes.
    for (std::int64_t id = 1; id <= 7; ++id) ASSERT_TRUE(store().drop_claimed(id));
    EXPECT_EQ(query("SELECT group_concat(status, ',') FROM (SELECT status FROM files ORDER BY id)"),
              "queued,uploaded,failed,skipped,rejected");
}

// A withdrawal takes the claimed rows of its files with it, all but the ones it is told to keep (a
// confirmed photo whose booking waits): the source's by the same path rule as remove_source, the
// event's by its code, and no row of another status, event or folder.
TEST_F(StoreTest, DroppingAWithdrawalsClaimedFilesKeepsWhatItIsTold) {
    struct Case {
        const char* name;
        // Each case runs one of the two drops with a list of row ids to keep.
        std::function<StoreResult<void>(Store&, const std::vector<std::int64_t>& keep)> drop;
        const char* left;  // paths of the rows left, in id order
    };
    const Case cases[] = {
        {"source", [](Store& s, const auto& keep) { return s.drop_claimed_of_source(1, keep); },
         "/p/kept.jpg,/p/queued.jpg,/p/uploaded.jpg,/q/other-folder.jpg,/p/other-event.jpg"},
        {"event", [](Store& s, const auto& keep) { return s.drop_claimed_of_event("E", keep); },
         "/p/kept.jpg,/p/queued.jpg,/p/uploaded.jpg,/p/other-event.jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM files; DELETE FROM sources");
        // The source upserted here is the one the source case drops by, passing id 1.
        ASSERT_TRUE(store().upsert_source("/p", "E", "Event", SourceKind::Folder));
        // Rows 1 and 5 are uploading files of event E under paths starting with /p, row 2 is kept
        // by the list, rows 3 and 4 are not uploading, row 6 lies under /q and row 7 belongs to
        // event F.
        exec(
            "INSERT INTO files (id, path, size, mtime, event_code, status) VALUES "
            "(1, '/p/out.jpg', 1, 1, 'E', 'uploading'), (2, '/p/kept.jpg', 1, 1, 'E', 'uploading'), "
            "(3, '/p/queued.jpg', 1, 1, 'E', 'queued'), (4, '/p/uploaded.jpg', 1, 1, 'E', 'uploaded'), "
            "(5, '/p2/out.jpg', 1, 1, 'E', 'uploading'), (6, '/q/other-folder.jpg', 1, 1, 'E', 'uploading'), "
            "(7, '/p/other-event.jpg', 1, 1, 'F', 'uploading')");
        // Keeping 2 and 7: the source case drops rows 1 and 5, the event case also row 6, since it
        // goes by event code alone.
        ASSERT_TRUE(c.drop(store(), {2, 7}));
        EXPECT_EQ(query("SELECT group_concat(path, ',') FROM (SELECT path FROM files ORDER BY id)"), c.left);
        // With nothing kept, the row that was spared before goes too.
        ASSERT_TRUE(c.drop(store(), {}));
        EXPECT_EQ(query("SELECT COUNT(*) FROM files WHERE path = '/p/kept.jpg'"), "0");
    }
}

// While some events wait (for the saved links), the claim chooses among the others only; the waiting
// events' files keep their place.
TEST_F(StoreTest, ClaimAmongTakesOnlyTheNamedActiveEvents) {
    connect("A");
    connect("B");
    connect("OFF");
    ASSERT_TRUE(store().deactivate_connection("OFF"));
    // The OFF file is the oldest, so any claim that took it would show it first.
    insert("/p/off.jpg", "OFF", FileStatus::Queued);  // the oldest of all
    insert("/p/a.jpg", "A", FileStatus::Queued);
    insert("/p/b0.jpg", "B", FileStatus::Queued);
    insert("/p/b1.jpg", "B", FileStatus::Queued);
    struct Case {
        std::vector<std::string> among;
        std::vector<std::int64_t> claimed;
    };
    // No names claims nothing; OFF is inactive and NOBODY unknown, so they claim nothing; with B
    // and OFF, B's two files; with A and B, A's one file as the oldest due.
    const Case cases[] = {{{}, {}}, {{"OFF", "NOBODY"}, {}}, {{"B", "OFF"}, {3, 4}}, {{"A", "B"}, {2}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.among));
        auto claim = store().claim_batch_among(12, c.among);
        ASSERT_TRUE(claim);
        EXPECT_EQ(ids(*claim), c.claimed);
        // Putting the claimed rows back to queued gives each case the same table, which the final
        // count of 4 confirms.
        for (std::int64_t id : c.claimed) ASSERT_TRUE(store().set_file_status(id, FileStatus::Queued, ""));
    }
    EXPECT_EQ(query("SELECT COUNT(*) FROM files WHERE status = 'queued'"), "4");
}

// The older version of a photo that failed because its file changed gives way once a newer version of the
// same path is recorded for the same event, and only then; a failure for another reason stays.
TEST_F(StoreTest, AChangedFileGivesWayToItsNewerVersionOfTheSameEvent) {
    const std::string changed(file_fault_text(FileFault::Changed));
    insert("/p/a.jpg", "E", FileStatus::Uploading, 100);  // 1
    insert("/p/a.jpg", "F", FileStatus::Queued, 200);     // 2: the same path, another event
    // Row 1 fails as changed; its only newer version belongs to event F, so it stays failed.
    ASSERT_TRUE(store().fail_changed_file(1));
    ASSERT_TRUE(store().skip_changed_versions("/p/a.jpg", "E"));
    EXPECT_EQ(query("SELECT status || '|' || error FROM files WHERE id = 1"), "failed|" + changed);

    insert("/p/b.jpg", "E", FileStatus::Failed, 100);  // 3: failed for another reason
    exec("UPDATE files SET error = 'denied' WHERE id = 3");
    insert("/p/a.jpg", "E", FileStatus::Queued, 300);  // 4
    insert("/p/b.jpg", "E", FileStatus::Queued, 300);  // 5
    // Row 1 now has a newer version in E and becomes skipped; row 3 failed for another reason and
    // stays failed although row 5 is newer.
    for (const char* path : {"/p/a.jpg", "/p/b.jpg"}) ASSERT_TRUE(store().skip_changed_versions(path, "E"));
    EXPECT_EQ(query("SELECT group_concat(status, ',') FROM (SELECT status FROM files ORDER BY id)"),
              "skipped,queued,failed,queued,queued");

    // Booked while its newer version is already there: skipped at once.
    insert("/p/c.jpg", "E", FileStatus::Uploading, 100);  // 6
    insert("/p/c.jpg", "E", FileStatus::Queued, 300);     // 7
    // Row 7 exists already, so failing row 6 as changed skips it at once, with the changed text as
    // error and a stamp of now.
    ASSERT_TRUE(store().fail_changed_file(6));
    EXPECT_EQ(query("SELECT status || '|' || error || '|' || updated_at FROM files WHERE id = 6"),
              "skipped|" + changed + "|" + std::to_string(clock_.now()));
}

TEST_F(StoreTest, CountsKnowOnlyTheSixExactStatusTexts) {
    int n = 0;
    // "Queued" and "done" are stored but match none of the six statuses, so they are counted
    // nowhere.
    for (const char* status : {"queued", "queued", "uploading", "uploaded", "uploaded", "uploaded", "failed",
                               "skipped", "rejected", "Queued", "done"}) {
        insert("/p/" + std::to_string(++n) + ".jpg", "E", status);
    }
    auto counts = store().counts();
    ASSERT_TRUE(counts);
    // In order queued, uploading, uploaded, failed, skipped, rejected: 2, 1, 3, 1, 1, 1.
    EXPECT_EQ(*counts, (Counts{2, 1, 3, 1, 1, 1}));
    exec("DELETE FROM files");
    // An empty table gives all six counts as zero.
    EXPECT_EQ(*store().counts(), Counts{});
}

TEST_F(StoreTest, RecentListsUploadingFirstThenNewestAndNeverSkipped) {
    insert("/p/old-uploading.jpg", "E", FileStatus::Uploading);  // id 1, oldest stamp
    clock_.advance(10);
    insert("/p/skipped.jpg", "E", FileStatus::Skipped);    // id 2
    insert("/p/rejected.jpg", "E", FileStatus::Rejected);  // id 3, same stamp as 4
    insert("/p/uploaded.jpg", "E", FileStatus::Uploaded);  // id 4
    clock_.advance(10);
    insert("/p/newest.jpg", "E", FileStatus::Failed);  // id 5
    auto recent = store().recent_files(60);
    ASSERT_TRUE(recent);
    // Uploading row 1 comes first despite the oldest stamp, then newest first; 4 and 3 share a
    // stamp and the higher id comes first; skipped row 2 never appears.
    EXPECT_EQ(ids(*recent), (std::vector<std::int64_t>{1, 5, 4, 3}));
    // The limit applies after ordering, so two rows are 1 and 5.
    EXPECT_EQ(ids(*store().recent_files(2)), (std::vector<std::int64_t>{1, 5}));
}

TEST_F(StoreTest, ReadsFailOnValuesOfAnotherKindAndListsStopThere) {
    struct Case {
        const char* name;
        const char* sql;
    };
    const Case cases[] = {
        {"real size", "UPDATE files SET size = 1.5 WHERE path = '/p/b.jpg'"},
        {"blob path", "UPDATE files SET path = X'00FF' WHERE path = '/p/b.jpg'"},
        {"invalid UTF-8 error text",
         "UPDATE files SET error = CAST(X'C328' AS TEXT) WHERE path = '/p/b.jpg'"},
        {"text in an integer column", "UPDATE files SET size = 'big' WHERE path = '/p/b.jpg'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM files");
        insert("/p/a.jpg", "E", FileStatus::Uploaded);
        insert("/p/b.jpg", "E", FileStatus::Uploaded);
        // Each case spoils only row b, leaving row a readable.
        exec(c.sql);
        auto recent = store().recent_files(60);
        // One bad row fails the whole list rather than returning row a alone, and the error
        // carries text.
        ASSERT_FALSE(recent);
        EXPECT_FALSE(recent.error().text().empty());
    }
}

}  // namespace
}  // namespace zu::test
