// Every way a new photo can appear is recorded, although a pass lists only the folders that changed.
#include <set>
#include <system_error>

#include "engine_fixture.h"
#include "saved_time.h"

namespace zu::test {
namespace {

class NewPhotoTest : public EngineTest {
  protected:
    void SetUp() override {
        // The clock an hour past the real one: every folder made here has settled, so a pass trusts its
        // stamp and lists it only when it shows a change.
        clock.set(static_cast<std::int64_t>(std::time(nullptr)) + 3600);
        relist_photos = 0;
    }
    // Rows of a path, oldest first.
    std::vector<DbRow> rows_of(const std::filesystem::path& path) {
        std::vector<DbRow> out;
        for (const DbRow& r : rows()) {
            if (r.path == path.string()) out.push_back(r);
        }
        return out;
    }
    static constexpr std::int64_t kOld = 2000;  // seconds: no recent write
};

// Hunted: a photo that appears where no directory stamp shows it (too young at first, its bytes
// written after it was made, its first read failed), or whose folder's stamp was set back or replaced whole,
// left out for good because its folder is taken as unchanged.
TEST_F(NewPhotoTest, EachWayAPhotoAppearsIsRecorded) {
    struct Case {
        const char* name;
        // Given the source's DCIM folder (with subfolders a and b, one old photo each): makes the change
        // and returns the photo the passes must record.
        std::function<std::filesystem::path(const std::filesystem::path&)> change;
        // What happens after the next pass, if anything.
        std::function<void(const std::filesystem::path&)> then = [](const std::filesystem::path&) {};
    };
    std::set<std::string> unread_once;
    const Case cases[] = {
        {"too young at first, taken later",
         [this](const auto& dcim) {
             photo(dcim / "a" / "young.jpg", "young", 1);
             return dcim / "a" / "young.jpg";
         }},
        {"made empty, its bytes written after a pass saw it",
         [this](const auto& dcim) {
             photo(dcim / "a" / "filling.jpg", "", 1);
             return dcim / "a" / "filling.jpg";
         },
         [this](const auto& photo_path) { photo(photo_path, "filled", 1); }},
        {"in a subfolder made since",
         [this](const auto& dcim) {
             photo(dcim / "a" / "sub" / "s.jpg", "sub", kOld);
             return dcim / "a" / "sub" / "s.jpg";
         }},
        {"renamed into a folder whose time is then set back",
         [this](const auto& dcim) {
             const SavedTime b(dcim / "b");
             const auto outside = tmp / (dcim.parent_path().filename().string() + "-outside.jpg");
             photo(outside, "moved", kOld);
             std::filesystem::rename(outside, dcim / "b" / "moved.jpg");
             b.restore();
             return dcim / "b" / "moved.jpg";
         }},
        {"on a card mounted in the place of another, its folders' times as before",
         [this](const auto& dcim) {
             const SavedTime root(dcim), a(dcim / "a"), b(dcim / "b");
             const auto card = tmp / "other-card";
             photo(card / "DCIM" / "a" / "old.jpg", "old a", kOld);
             photo(card / "DCIM" / "a" / "card.jpg", "card", kOld);
             photo(card / "DCIM" / "b" / "old.jpg", "old b", kOld);
             std::filesystem::rename(dcim.parent_path(), tmp / "taken-out");
             std::filesystem::rename(card, dcim.parent_path());
             a.restore();
             b.restore();
             root.restore();
             return dcim / "a" / "card.jpg";
         }},
        {"its first read failed",
         [this, &unread_once](const auto& dcim) {
             unread_once.insert((dcim / "b" / "flaky.jpg").string());
             photo(dcim / "b" / "flaky.jpg", "flaky", kOld);
             return dcim / "b" / "flaky.jpg";
         }},
    };
    // A file vanishing while it is read: nothing to record, and nothing in its folder changes after.
    fingerprint_seam = [&unread_once](const std::string& path) -> tl::expected<std::string, std::error_code> {
        if (unread_once.erase(path) > 0)
            return tl::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
        return file_fingerprint(path);
    };
    open();
    std::vector<std::filesystem::path> dcims;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        dcims.push_back(tmp / ("card" + std::to_string(i)) / "DCIM");
        photo(dcims[i] / "a" / "old.jpg", "old a", kOld);
        photo(dcims[i] / "b" / "old.jpg", "old b", kOld);
        add_source(dcims[i], "EV", SourceKind::Card);
    }
    engine->scan();
    ASSERT_EQ(rows().size(), 2 * std::size(cases));

    std::vector<std::filesystem::path> expected;
    for (std::size_t i = 0; i < std::size(cases); ++i) expected.push_back(cases[i].change(dcims[i]));
    engine->scan();
    for (std::size_t i = 0; i < std::size(cases); ++i) cases[i].then(expected[i]);
    clock.advance(5);
    engine->scan();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto found = rows_of(expected[i]);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].status, "queued");
    }
}

// Hunted: a photo rewritten in place long after it was written (its folder shows nothing, and the
// write is not recent) never looked at again.
TEST_F(NewPhotoTest, APhotoRewrittenLongAfterIsFoundByTheFoldersListedInTurn) {
    relist_photos = 1;
    open();
    const auto source = tmp / "in";
    for (const char* folder : {"a", "b", "c"}) photo(source / folder / "p.jpg", folder, kOld);
    add_source(source, "EV");
    engine->scan();
    ASSERT_EQ(rows().size(), 3u);

    photo(source / "b" / "p.jpg", "edited", kOld - 1000);
    // Four folders (the source's own among them), one listed again per pass.
    for (int pass = 0; pass < 4; ++pass) engine->scan();
    const auto found = rows_of(source / "b" / "p.jpg");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].size, 6);
}

}  // namespace
}  // namespace zu::test
