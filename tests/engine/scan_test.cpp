// One pass of the scan at a time, on real folders and a real store.
#include <algorithm>

#include "engine_fixture.h"

namespace zu::test {
namespace {

// The scan's size limit in bytes, as the cases below show: a file of exactly this length is
// queued, and one byte more is rejected.
constexpr std::uint64_t kLimit = 26'214'400;

// A file of the given length without writing its bytes (a sparse file reads as zeros).
std::string sized_photo(const std::filesystem::path& file, std::uint64_t size, std::int64_t mtime) {
    // Writing an empty file first makes sure the file exists before resize_file sets its length,
    // so no photo bytes are ever written.
    write_file(file, "");
    std::filesystem::resize_file(file, size);
    // The time is set after the resize because truncating a file moves its modification time to
    // now.
    set_mtime(file, mtime);
    return file.string();
}

// Each test starts with an open engine and one folder source "in" for event "EV". Tests that add
// more sources find this one first in the source list.
class ScanTest : public EngineTest {
  protected:
    void SetUp() override {
        open();
        source = tmp / "in";
        // The folder must exist before the first scan walks it.
        std::filesystem::create_directories(source);
        add_source(source, "EV");
    }
    std::filesystem::path source;
};

// What one new file becomes, by its age, its size and whether it is empty.
TEST_F(ScanTest, NewFilesByAgeSizeAndEmptiness) {
    // status nullptr means the scan must leave no row for the file, and age is counted in seconds
    // before kNow.
    struct Case {
        const char* name;
        std::uint64_t size;
        std::int64_t age;    // now - modified
        const char* status;  // nullptr: no row
        const char* error;
    };
    // Together the cases give the rules. A file is recorded only once it is at least 3 s old (age
    // 2 gives no row, age 3 is queued). It is never recorded while its time is in the future or
    // while it is empty. A file over the limit that is still young waits with no row rather than
    // being rejected.
    const Case cases[] = {
        {"empty file, however old", 0, 1000, nullptr, ""},
        {"written 2 s ago", 10, 2, nullptr, ""},
        {"written exactly 3 s ago", 10, 3, "queued", ""},
        {"modified in the future", 10, -5, nullptr, ""},
        {"exactly the size limit", kLimit, 10, "queued", ""},
        {"one byte over the limit", kLimit + 1, 10, "rejected", "Larger than 25 MB"},
        {"over the limit and young", kLimit + 1, 1, nullptr, ""},
    };
    // n gives each case its own file name. Rows from earlier cases stay in the store, and every
    // scan walks those files again, so each case looks up its own row by path.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path =
            sized_photo(source / ("f" + std::to_string(n++) + ".jpg"), c.size, kNow - c.age);
        engine->scan();
        const auto all = rows();
        const auto found =
            std::find_if(all.begin(), all.end(), [&](const DbRow& r) { return r.path == path; });
        if (c.status == nullptr) {
            EXPECT_EQ(found, all.end());
            continue;
        }
        ASSERT_NE(found, all.end());
        EXPECT_EQ(found->status, c.status);
        EXPECT_EQ(found->error, c.error);
        // The store keeps sizes signed, so the expected size is cast to match.
        EXPECT_EQ(found->size, static_cast<std::int64_t>(c.size));
        EXPECT_EQ(found->mtime, kNow - c.age);
        EXPECT_EQ(found->event_code, "EV");
        // Rejected files are never read: no fingerprint.
        EXPECT_EQ(found->fingerprint.empty(), std::string(c.status) == "rejected");
    }
}

// young is 2 s old and future is 5 s ahead, so the first scan records neither.
TEST_F(ScanTest, YoungAndFutureFilesWaitForTheClock) {
    const std::string young = photo(source / "young.jpg", "abc", 2);
    const std::string future = photo(source / "future.jpg", "def", -5);
    engine->scan();
    EXPECT_TRUE(rows().empty());

    // Now young is 3 s old, but future is still 4 s ahead of the clock.
    clock.advance(1);  // young is now 3 s old
    engine->scan();
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(row(young).status, "queued");
    // The fingerprint of "abc": SHA-256 of its length as 8 bytes little-endian and the bytes.
    EXPECT_EQ(row(young).fingerprint, "ce91dc5eec0139adf091900d225971d6ad246a845bad791b5693a9d0d55dd391");

    // The clock now stands at kNow+8 and future's time is kNow+5, so future is 3 s old and meets
    // the threshold.
    clock.advance(7);  // 3 s past the future time
    engine->scan();
    EXPECT_EQ(row(future).status, "queued");
}

TEST_F(ScanTest, NoNewFileWhileTheClockStandsBeforeTheEpoch) {
    const std::string known = photo(source / "known.jpg", "known", 100);
    engine->scan();
    // A known file is marked failed with the gone text, so the scan will bring it back even though
    // it records nothing new.
    ASSERT_TRUE(store_of(*engine)->set_file_status(row(known).id, FileStatus::Failed, kGone));

    // The new file's time is set to the epoch so that it is no later than a clock reading of zero.
    clock.set(0);  // what the clock gives while it stands before 1970
    const std::string fresh = photo(source / "new.jpg", "new", 0);
    set_mtime(fresh, 0);
    engine->scan();
    // Only the known file's row exists: the new file got no row.
    ASSERT_EQ(rows().size(), 1u);
    // Files that have rows are handled as usual.
    EXPECT_EQ(row(known).status, "queued");
}

// Three files share the same bytes, two under event "EV" and one under a second source for event
// "OTHER".
TEST_F(ScanTest, DuplicateContentIsSkippedWithinTheEventOnly) {
    const std::filesystem::path other = tmp / "other";
    std::filesystem::create_directories(other);
    add_source(other, "OTHER");
    photo(source / "a.jpg", "same bytes");
    photo(source / "b.jpg", "same bytes");
    photo(other / "c.jpg", "same bytes");
    engine->scan();

    const auto all = rows();
    ASSERT_EQ(all.size(), 3u);
    // In walk order within the source: the first copy queued, the second skipped.
    EXPECT_EQ(all[0].event_code, "EV");
    EXPECT_EQ(all[0].status, "queued");
    EXPECT_EQ(all[1].event_code, "EV");
    EXPECT_EQ(all[1].status, "skipped");
    // The skipped copy keeps its fingerprint, the same as the queued one.
    EXPECT_EQ(all[1].fingerprint, all[0].fingerprint);
    // The same content under another event is queued, so duplicates are checked within one event
    // only.
    EXPECT_EQ(all[2].event_code, "OTHER");
    EXPECT_EQ(all[2].status, "queued");
}

// A first scan gives the fingerprint of "content". Each round then leaves only one unrelated row
// carrying that fingerprint, with a given status, and scans a.jpg afresh.
TEST_F(ScanTest, ContentKnownOnlyAsFailedRejectedOrSkippedIsQueued) {
    photo(source / "a.jpg", "content");
    engine->scan();
    const std::string fingerprint = rows()[0].fingerprint;
    for (const char* status : {"failed", "rejected", "skipped"}) {
        SCOPED_TRACE(status);
        // Deleting all rows means a.jpg has no row, so the next scan treats it as new again.
        exec("DELETE FROM files");
        exec(std::string("INSERT INTO files (path, size, mtime, fingerprint, event_code, status) VALUES "
                         "('/elsewhere.jpg', 7, 1, '") +
             fingerprint + "', 'EV', '" + status + "')");
        engine->scan();
        EXPECT_EQ(row((source / "a.jpg").string()).status, "queued");
    }
    // Content already queued, uploading or uploaded counts as handled, so the new row is skipped.
    for (const char* status : {"queued", "uploading", "uploaded"}) {
        SCOPED_TRACE(status);
        exec("DELETE FROM files");
        exec(std::string("INSERT INTO files (path, size, mtime, fingerprint, event_code, status) VALUES "
                         "('/elsewhere.jpg', 7, 1, '") +
             fingerprint + "', 'EV', '" + status + "')");
        engine->scan();
        EXPECT_EQ(row((source / "a.jpg").string()).status, "skipped");
    }
}

TEST_F(ScanTest, RewrittenFileGetsASecondRowAndTheOldOneStays) {
    const std::string path = photo(source / "a.jpg", "content", 100);
    engine->scan();
    // Marking the first row uploaded makes its fingerprint count as already sent.
    ASSERT_TRUE(store_of(*engine)->mark_uploaded(row(path).id, "zz"));

    // The same path with a new time is treated as a new file. The row it gets is skipped because
    // an uploaded row holds the same fingerprint. The old row is kept, not updated.
    set_mtime(path, kNow - 50);  // same bytes, new time
    engine->scan();
    auto all = rows();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].status, "uploaded");
    EXPECT_EQ(all[0].mtime, kNow - 100);
    EXPECT_EQ(all[1].status, "skipped");
    EXPECT_EQ(all[1].mtime, kNow - 50);

    // "new content" is 11 bytes long, so the file gets a new size and fingerprint and is queued as
    // a third row.
    photo(path, "new content", 40);  // other size, other bytes
    engine->scan();
    all = rows();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].status, "queued");
    EXPECT_EQ(all[2].size, 11);
}

TEST_F(ScanTest, FileThatCameBackIsQueuedAgainOnlyForTheGoneText) {
    const std::string gone = photo(source / "gone.jpg", "gone");
    const std::string refused = photo(source / "refused.jpg", "refused");
    engine->scan();
    {
        auto store = store_of(*engine);
        // The backoff gives the row attempts and a next try time first. The gone status is then
        // set on top, so the test can check the requeue keeps them.
        ASSERT_TRUE(store->requeue_with_backoff(row(gone).id, "No connection"));
        ASSERT_TRUE(store->set_file_status(row(gone).id, FileStatus::Failed, kGone));
        ASSERT_TRUE(
            store->set_file_status(row(refused).id, FileStatus::Failed, "Storage refused the photo."));
    }
    const DbRow before = row(gone);
    // Moving the clock 30 s shows that updated_at comes from the requeue: kNow+30.
    clock.advance(30);
    engine->scan();

    const DbRow after = row(gone);
    EXPECT_EQ(after.status, "queued");
    EXPECT_EQ(after.error, "");
    EXPECT_EQ(after.attempts, before.attempts);
    EXPECT_EQ(after.next_try, before.next_try);
    EXPECT_EQ(after.updated_at, kNow + 30);
    // Only the gone text brings a failed row back, so a row with any other error stays failed.
    EXPECT_EQ(row(refused).status, "failed");
    EXPECT_EQ(rows().size(), 2u);
}

TEST_F(ScanTest, MissingCardSourceIsForgottenAndMissingFolderSourceKept) {
    const std::filesystem::path card = tmp / "card" / "DCIM";
    const std::filesystem::path folder = tmp / "folder";
    // Of the three files in each source, 1 stays queued, 2 is uploaded and 3 is failed.
    add_source(card, "EV", SourceKind::Card);
    add_source(folder, "EV");
    for (const auto& [dir, name] : {std::pair{card, "c"}, std::pair{folder, "f"}}) {
        photo(dir / (std::string(name) + "1.jpg"), std::string(name) + "1");
        photo(dir / (std::string(name) + "2.jpg"), std::string(name) + "2");
        photo(dir / (std::string(name) + "3.jpg"), std::string(name) + "3");
    }
    engine->scan();
    {
        auto store = store_of(*engine);
        for (const DbRow& r : rows()) {
            if (r.path.ends_with("2.jpg")) {
                ASSERT_TRUE(store->mark_uploaded(r.id, "u"));
            }
            if (r.path.ends_with("3.jpg")) {
                ASSERT_TRUE(store->set_file_status(r.id, FileStatus::Failed, "x"));
            }
        }
    }
    std::filesystem::remove_all(tmp / "card");
    std::filesystem::remove_all(folder);
    engine->scan();

    std::vector<std::string> left;
    for (const DbRow& r : rows()) left.push_back(std::filesystem::path(r.path).filename().string());
    std::sort(left.begin(), left.end());
    // From the missing card, only the uploaded c2 is kept; its queued and failed rows are dropped.
    // The missing folder keeps all three rows.
    EXPECT_EQ(left, (std::vector<std::string>{"c2.jpg", "f1.jpg", "f2.jpg", "f3.jpg"}));
    std::vector<std::string> sources;
    for (const auto& s : engine->status().sources) sources.push_back(s.path);
    // The card source is removed from the list, while the missing folder source stays, after
    // SetUp's source.
    EXPECT_EQ(sources, (std::vector<std::string>{source.string(), folder.string()}));
}

// The inner folder lies inside "in", so both sources walk x.jpg, and each event gets its own row
// for it.
TEST_F(ScanTest, NestedSourcesOfTwoEventsEachRecordTheInnerFile) {
    const std::filesystem::path inner = source / "inner";
    add_source(inner, "INNER");
    const std::string path = photo(inner / "x.jpg", "x");
    engine->scan();
    const auto all = rows();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].path, path);
    EXPECT_EQ(all[1].path, path);
    EXPECT_NE(all[0].event_code, all[1].event_code);
}

TEST_F(ScanTest, CardIsCountedOnceByTheFirstPassThatSeesIt) {
    const std::filesystem::path dcim = mount_root / "EOS_DIGITAL" / "DCIM";
    // 40 photos plus the empty one make 41. notes.txt is not a photo and is not counted.
    for (int i = 0; i < 40; ++i) photo(dcim / "100CANON" / ("IMG_" + std::to_string(i) + ".JPG"), "p");
    photo(dcim / "empty.jpg", "", 0);  // every photo file counts, whatever its size or age
    write_file(dcim / "notes.txt", "not a photo");
    auto cards = engine->status().cards;
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].photos, 0u) << "not seen by a scan yet";

    engine->scan();
    const CardStatus counted{dcim.string(), "EOS_DIGITAL", 41};
    EXPECT_EQ(engine->status().cards, std::vector<CardStatus>{counted});
    EXPECT_TRUE(rows().empty()) << "a card is not a source until it is added";

    // A photo added after the first count does not change it: the count stays 41.
    photo(dcim / "more.jpg", "more");
    engine->scan();
    EXPECT_EQ(engine->status().cards, std::vector<CardStatus>{counted});

    // Taken out, then back with the extra photo: counted afresh.
    std::filesystem::rename(mount_root / "EOS_DIGITAL", tmp / "away");
    // While the card is away it drops out of the card list.
    engine->scan();
    EXPECT_TRUE(engine->status().cards.empty());
    std::filesystem::rename(tmp / "away", mount_root / "EOS_DIGITAL");
    // Back again but not yet scanned, so its count starts from zero.
    EXPECT_EQ(engine->status().cards[0].photos, 0u);
    engine->scan();
    // 42 = the 40 photos, the empty one and more.jpg.
    EXPECT_EQ(engine->status().cards[0].photos, 42u);
}

TEST_F(ScanTest, CardAddedAsSourceIsScannedAndStillCounted) {
    const std::filesystem::path dcim = mount_root / "CARD" / "DCIM";
    photo(dcim / "a.jpg", "a");
    add_source(dcim, "EV", SourceKind::Card);
    engine->scan();
    EXPECT_EQ(row((dcim / "a.jpg").string()).status, "queued");
    // A card whose path is exactly a source is left out of the card list.
    EXPECT_TRUE(engine->status().cards.empty());
    // Removed as a source again, it shows with the count the scan took.
    const std::int64_t id = engine->status().sources[1].id;
    ASSERT_TRUE(store_of(*engine)->remove_source(id));
    ASSERT_EQ(engine->status().cards.size(), 1u);
    EXPECT_EQ(engine->status().cards[0].photos, 1u);
}

TEST_F(ScanTest, CardsAreCountedWhenTheSourceListCannotBeRead) {
    photo(source / "a.jpg", "a");
    photo(mount_root / "CARD" / "DCIM" / "b.jpg", "b");
    // A source path that is not valid UTF-8 makes the strict read of the list fail.
    exec("INSERT INTO sources (path, event_code) VALUES (CAST(x'2f2fff' AS TEXT), 'EV')");
    engine->scan();
    // The source list cannot be read, so nothing is recorded, not even a.jpg from the readable
    // source.
    EXPECT_TRUE(rows().empty());
    const auto status = engine->status();
    EXPECT_TRUE(status.sources.empty());
    ASSERT_EQ(status.cards.size(), 1u);
    EXPECT_EQ(status.cards[0].photos, 1u);
}

}  // namespace
}  // namespace zu::test
