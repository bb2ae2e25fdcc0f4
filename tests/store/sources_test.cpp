// Connections, sources (and the files they own by path prefix) and settings.
#include <gtest/gtest.h>

#include "store_fixture.h"

namespace zu::test {
namespace {

TEST_F(StoreTest, SaveConnectionReactivatesInPlaceAndRenamesTheEventsSources) {
    connect("A");
    connect("B");
    ASSERT_TRUE(store().upsert_source("/pics/b", "B", "B name", SourceKind::Folder));
    ASSERT_TRUE(store().deactivate_connection("B"));
    ASSERT_TRUE(store().deactivate_connection("NOPE"));  // no row: succeeds, changes nothing

    ASSERT_TRUE(store().save_connection(LinkInfo{"B", "Wedding", "Studio 2", "Second shooter"}));
    auto list = store().list_connections();
    ASSERT_TRUE(list);
    // Both entries come back active and in the order A then B, with B's row rewritten in place; A
    // keeps the names the fixture's connect gave it.
    EXPECT_EQ(*list, (std::vector<EventConnection>{{"A", "A name", "Studio", "Link", true},
                                                   {"B", "Wedding", "Studio 2", "Second shooter", true}}));
    // The one source was stored with "B name", so reading "Wedding" here shows that saving the
    // connection also renamed the sources of that event.
    EXPECT_EQ(store().source_summaries()->at(0).event_name, "Wedding");
}

// Only the integer 1 reads as active: 2 reads as inactive, while a text value makes the whole
// listing fail instead of yielding a guessed flag.
TEST_F(StoreTest, ConnectionIsActiveOnlyForExactlyOne) {
    connect("A");
    exec("UPDATE connections SET active = 2");
    EXPECT_FALSE(store().list_connections()->at(0).active);
    exec("UPDATE connections SET active = 'yes'");
    EXPECT_FALSE(store().list_connections());
}

// Ownership is a plain, case-sensitive prefix test on the path string within the same event code,
// so "/pics/Photos" also owns files under "/pics/Photos2".
TEST_F(StoreTest, ASourceOwnsFilesOfItsEventWhosePathBeginsWithItsPath) {
    ASSERT_TRUE(store().upsert_source("/pics/Photos", "E", "Event", SourceKind::Folder));
    ASSERT_TRUE(store().upsert_source("/empty", "E", "Event", SourceKind::Card));
    insert("/pics/Photos2/a.jpg", "E", FileStatus::Queued);  // prefix without a separator: owned
    insert("/pics/photos/b.jpg", "E", FileStatus::Queued);   // other case: not owned
    insert("/pics/Photos/c.jpg", "F", FileStatus::Queued);   // other event: not owned
    insert("/pics/Photos/d.jpg", "E", FileStatus::Uploaded);
    insert("/pics/Photos/e.jpg", "E", FileStatus::Skipped);
    insert("/pics/Photos/f.jpg", "E", FileStatus::Uploading);
    insert("/pics/Photos/g.jpg", "E", FileStatus::Failed);
    insert("/pics/Photos/h.jpg", "E", FileStatus::Rejected);

    auto summaries = store().source_summaries();
    ASSERT_TRUE(summaries);
    // found is 6 for the first source (a under Photos2, plus d, e, f, g and h), and the empty card
    // source shows zeros rather than being left out.
    EXPECT_EQ(*summaries, (std::vector<SourceSummary>{{1, "/pics/Photos", "E", "Event", "folder", 6, 2, 2, 2},
                                                      {2, "/empty", "E", "Event", "card", 0, 0, 0, 0}}));

    // Removing the source deletes its queued and failed rows only, and the source.
    ASSERT_TRUE(store().remove_source(1));
    // Of the six owned files, only a (queued) and g (failed) are gone; the unowned b and c stay,
    // as do d, e, f and h, whose statuses are final or under way.
    EXPECT_EQ(
        query("SELECT group_concat(path, ',') FROM (SELECT path FROM files ORDER BY id)"),
        "/pics/photos/b.jpg,/pics/Photos/c.jpg,/pics/Photos/d.jpg,/pics/Photos/e.jpg,/pics/Photos/f.jpg,"
        "/pics/Photos/h.jpg");
    // Only the "/empty" source is left.
    EXPECT_EQ(store().source_summaries()->size(), 1u);
    EXPECT_TRUE(store().remove_source(42));  // unknown id: nothing deleted, no failure
    // The count is still 6, the same rows as before the unknown id.
    EXPECT_EQ(query("SELECT COUNT(*) FROM files"), "6");
}

// Upserting a known path changes its event, name and kind on the same row, so the id stays 1.
TEST_F(StoreTest, UpsertSourceMovesAnExistingPathToAnotherEventAndKeepsItsId) {
    ASSERT_TRUE(store().upsert_source("/pics/a", "E", "Event", SourceKind::Folder));
    ASSERT_TRUE(store().upsert_source("/pics/b", "E", "Event", SourceKind::Folder));
    insert("/pics/a/1.jpg", "E", FileStatus::Queued);
    ASSERT_TRUE(store().upsert_source("/pics/a", "F", "Other", SourceKind::Card));
    auto summaries = store().source_summaries();
    ASSERT_TRUE(summaries);
    // The summary counts drop to zero because the only file under "/pics/a" still carries event
    // code E, which no longer matches the source's event F.
    EXPECT_EQ(summaries->at(0), (SourceSummary{1, "/pics/a", "F", "Other", "card", 0, 0, 0, 0}));
    EXPECT_EQ(query("SELECT event_code FROM files"), "E");
}

TEST_F(StoreTest, DeleteEventKeepsFilesThatAreFinalOrUnderWay) {
    connect("E");
    connect("F");
    ASSERT_TRUE(store().upsert_source("/pics/e", "E", "Event", SourceKind::Folder));
    ASSERT_TRUE(store().upsert_source("/pics/f", "F", "Event", SourceKind::Folder));
    // These rows go through the text-status overload of insert, and each path is named after its
    // own status so the surviving statuses can be read back in id order.
    for (const char* status : {"queued", "failed", "uploading", "uploaded", "skipped", "rejected"}) {
        insert(std::string("/pics/e/") + status, "E", status);
    }
    insert("/pics/f/queued", "F", FileStatus::Queued);

    // Deleting an event removes its queued and failed files, its sources and its connection, and
    // leaves event F's rows alone.
    ASSERT_TRUE(store().delete_event("E"));
    EXPECT_EQ(query("SELECT group_concat(status, ',') FROM (SELECT status FROM files WHERE event_code = 'E' "
                    "ORDER BY id)"),
              "uploading,uploaded,skipped,rejected");
    EXPECT_EQ(query("SELECT group_concat(event_code, ',') FROM sources"), "F");
    EXPECT_EQ(query("SELECT group_concat(event_code, ',') FROM connections"), "F");
    EXPECT_EQ(query("SELECT COUNT(*) FROM files WHERE event_code = 'F'"), "1");
}

TEST_F(StoreTest, SettingsHoldOneValuePerKey) {
    EXPECT_EQ(store().get_setting("paused"), std::nullopt);
    ASSERT_TRUE(store().set_setting("paused", "1"));
    EXPECT_EQ(store().get_setting("paused"), "1");
    ASSERT_TRUE(store().set_setting("paused", "0"));
    EXPECT_EQ(store().get_setting("paused"), "0");
    // Setting a key twice replaces its value instead of adding a second row.
    EXPECT_EQ(query("SELECT COUNT(*) FROM settings"), "1");
    // A value that cannot be read is no value, never a failure.
    exec("UPDATE settings SET value = X'FF'");
    EXPECT_EQ(store().get_setting("paused"), std::nullopt);
}

}  // namespace
}  // namespace zu::test
