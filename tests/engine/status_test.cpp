// The status snapshot and its JSON text.
#include <future>
#include <limits>

#include "engine_fixture.h"
#include "fake_service.h"
#include "support/gate.h"
#include "without_permission.h"

namespace zu::test {
namespace {

TEST_F(EngineTest, StatusJsonIsExactForASmallFixture) {
    open();
    connect("EV");
    const std::filesystem::path in = tmp / "in";
    add_source(in, "EV");
    photo(in / "a.jpg", "abc");
    photo(mount_root / "CARD" / "DCIM" / "b.jpg", "b");
    engine->scan();
    engine->set_notice("Say \"hi\"\nCaf\xc3\xa9");

    const std::string expected =
        R"({"connections":[{"event_code":"EV","event_name":"Event EV","studio":"Studio","link_name":"Link",)"
        R"("active":true}],"paused":false,"notice":"Say \"hi\"\nCafé",)"
        R"("counts":{"queued":1,"uploading":0,"uploaded":0,"failed":0,"skipped":0,"rejected":0},)"
        R"("session_uploaded":0,"sources":[{"id":1,"path":")" +
        in.string() +
        R"(","event_code":"EV","event_name":"Event EV","kind":"folder","found":1,"uploaded":0,"waiting":1,)"
        R"("failed":0}],"cards":[{"path":")" +
        (mount_root / "CARD" / "DCIM").string() +
        R"(","name":"CARD","photos":1}],"recent":[{"id":1,"path":")" + (in / "a.jpg").string() +
        R"(","size":3,"event_code":"EV","status":"queued","error":""}]})";
    EXPECT_EQ(status_json(engine->status()), expected);
}

TEST_F(EngineTest, StatusJsonOfAnEmptyEngine) {
    open();
    engine->set_paused(true);
    EXPECT_EQ(
        status_json(engine->status()),
        R"({"connections":[],"paused":true,"notice":"","counts":{"queued":0,"uploading":0,"uploaded":0,)"
        R"("failed":0,"skipped":0,"rejected":0},"session_uploaded":0,"sources":[],"cards":[],"recent":[]})");
}

TEST(StatusJson, EscapesAndNumberSigns) {
    StatusSnapshot s;
    s.notice = std::string("q\" b\\ /s \b\t\n\f\r \x01\x1f\x7f \xe2\x82\xac");
    s.counts.queued = -3;
    s.session_uploaded = std::numeric_limits<std::uint64_t>::max();
    s.cards.push_back(CardStatus{"/m/C/DCIM", "C", std::numeric_limits<std::uint64_t>::max()});
    s.recent.push_back(FileRow{std::numeric_limits<std::int64_t>::min(), "/p", -1, "E", "failed", "\xff"});
    const std::string json = status_json(s);
    EXPECT_NE(json.find(R"("notice":"q\" b\\ /s \b\t\n\f\r \u0001\u001f)"
                        "\x7f \xe2\x82\xac\""),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("queued":-3,)"), std::string::npos);
    EXPECT_NE(json.find(R"("session_uploaded":18446744073709551615,)"), std::string::npos);
    EXPECT_NE(json.find(R"("photos":18446744073709551615})"), std::string::npos);
    EXPECT_NE(json.find(R"("id":-9223372036854775808,"path":"/p","size":-1,)"), std::string::npos);
    // Writing never fails: bytes that are not UTF-8 come out as U+FFFD.
    EXPECT_NE(json.find("\"error\":\"\xef\xbf\xbd\""), std::string::npos) << json;
}

TEST_F(EngineTest, CardsInDriveOrderLeavingOutExactSourcePathsOnly) {
    open();
    for (const char* name : {"E_CARD", "D_CARD", "F_CARD", "G_CARD", "H_CARD"}) {
        std::filesystem::create_directories(mount_root / name / "DCIM");
    }
    write_file(mount_root / "NOCARD" / "DCIM", "a file, not a folder");
    const auto dcim = [&](const char* name) { return (mount_root / name / "DCIM").string(); };
    add_source(dcim("F_CARD"), "OTHER", SourceKind::Card);        // exact: left out, any event
    add_source(dcim("G_CARD") + "/", "EV");                       // trailing separator: still listed
    add_source((mount_root / "H_CARD" / "dcim").string(), "EV");  // other case: still listed

    std::vector<std::string> names;
    for (const CardStatus& card : engine->status().cards) names.push_back(card.name);
    EXPECT_EQ(names, (std::vector<std::string>{"D_CARD", "E_CARD", "G_CARD", "H_CARD"}));
}

TEST_F(EngineTest, FailedCountsReadGivesZerosAndKeepsTheRest) {
    open();
    connect("EV");
    // Sixty newer rows fill the recent list; one older row has a status that is not text the store
    // can read, which fails only the counts.
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(store_of(*engine)->insert_file("/p/" + std::to_string(i) + ".jpg", 1, 1, "", "EV",
                                                   FileStatus::Queued, ""));
    }
    exec(
        "INSERT INTO files (path, size, mtime, event_code, status, updated_at) VALUES "
        "('/p/bad.jpg', 1, 1, 'EV', CAST(x'ff' AS TEXT), 0)");
    const auto status = engine->status();
    EXPECT_EQ(status.counts, Counts{});
    EXPECT_EQ(status.recent.size(), 60u);
    EXPECT_EQ(status.connections.size(), 1u);
}

// An older version of a photo that changed is kept as "skipped", but it was never sent: the page and the
// tray count as skipped only the copies skipped as already uploaded. The store's own count keeps both.
TEST_F(EngineTest, AnOlderVersionOfAChangedPhotoIsNoCopySkippedAsAlreadyUploaded) {
    open();
    connect("EV");
    {
        auto store = store_of(*engine);
        ASSERT_TRUE(store->insert_file("/p/a.jpg", 1, 1, "first", "EV", FileStatus::Queued, ""));
        ASSERT_TRUE(store->insert_file("/p/a.jpg", 2, 2, "second", "EV", FileStatus::Queued, ""));
        ASSERT_TRUE(store->fail_changed_file(1));
        ASSERT_TRUE(store->insert_file("/p/copy.jpg", 2, 2, "second", "EV", FileStatus::Skipped, ""));
        ASSERT_EQ(store->counts()->skipped, 2);
    }
    EXPECT_EQ(engine->status().counts.skipped, 1);
    EXPECT_EQ(engine->tray_status().counts.skipped, 1);
}

// A snapshot reads on a connection of its own: held after its read began, it keeps no one from the
// store, and what it answers is the state at that moment, its counts and session count agreeing.
TEST_F(EngineTest, ASnapshotHeldMidwayKeepsNoOneWaitingAndAnswersTheMomentItBegan) {
    FakeService service;
    const auto gate = std::make_shared<Gate>();
    snapshot_seam = Gate::seam(gate);
    open(service.base_url());
    connect("EV", "zu_abcdefghijklmnopqrstu");
    const std::filesystem::path in = tmp / "in";
    add_source(in, "EV");
    photo(in / "a.jpg", "a");
    photo(in / "b.jpg", "b");
    engine->scan();

    auto held = std::async(std::launch::async, [this] { return engine->status(); });
    gate->wait_until_held();
    // Meanwhile a batch goes up and is booked, a new photo is recorded and the user pauses.
    auto work = std::async(std::launch::async, [&] {
        const std::size_t sent = engine->upload_batch();
        photo(in / "c.jpg", "c");
        engine->scan();
        engine->set_paused(true);
        return sent;
    });
    ASSERT_EQ(work.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the store waited for it";
    EXPECT_EQ(work.get(), 2u);
    gate->release();

    const StatusSnapshot then = held.get();
    EXPECT_EQ(then.counts, (Counts{2, 0, 0, 0, 0, 0}));
    EXPECT_EQ(then.session_uploaded, 0u);
    ASSERT_EQ(then.sources.size(), 1u);
    EXPECT_EQ(then.sources[0].waiting, 2);
    ASSERT_EQ(then.recent.size(), 2u);
    EXPECT_EQ(then.recent[0].status, "queued");

    // The next one reads afresh: what it kept from the last read is stale now.
    const StatusSnapshot now = engine->status();
    EXPECT_EQ(now.counts, (Counts{1, 0, 2, 0, 0, 0}));
    EXPECT_EQ(now.session_uploaded, 2u);
    EXPECT_EQ(now.sources[0].found, 3);
    EXPECT_EQ(now.recent.size(), 3u);
    EXPECT_TRUE(now.paused);
}

// The service's notice speaks of photos on their way: it waits while none is pending and every link
// works. The other concerns are told whether or not anything is pending.
TEST_F(EngineTest, TheServicesNoticeWaitsForPendingPhotosOrALinkTurnedOff) {
    open();
    connect("EV");
    const std::filesystem::path in = tmp / "in";
    add_source(in, "EV");
    engine->set_notice("service trouble");
    EXPECT_EQ(engine->status().notice, "");

    store_of(*engine)->deactivate_connection("EV");
    EXPECT_EQ(engine->status().notice, "service trouble");

    connect("EV");
    photo(in / "a.jpg", "a");
    engine->scan();
    EXPECT_EQ(engine->status().notice, "service trouble");

    // Nothing pending again, and a folder the scan cannot read: its notice is told all the same.
    exec("UPDATE files SET status = 'uploaded'");
    ASSERT_EQ(chmod(in.c_str(), 0), 0);
    run_without_dac_override([&] { engine->scan(); });
    ASSERT_EQ(chmod(in.c_str(), 0755), 0);
    const std::string notice = engine->status().notice;
    EXPECT_NE(notice.find("Can't read " + in.string()), std::string::npos) << notice;
}

}  // namespace
}  // namespace zu::test
