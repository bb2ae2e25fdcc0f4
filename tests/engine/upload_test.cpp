// One cycle of the upload worker at a time, against the loopback fake of the service and storage.
#include <algorithm>

#include "engine_fixture.h"
#include "fake_service.h"

namespace zu::test {
namespace {

using namespace std::chrono_literals;


class UploadTest : public EngineTest {
  protected:
    void SetUp() override {
        // The engine must point at the fake service before the connection and source are added.
        open(service.base_url());
        connect("EV", kToken);
        source = tmp / "in";
        add_source(source, "EV");
    }

    // n photos p0.jpg ... p<n-1>.jpg with distinct bytes, recorded by a scan as "queued".
    std::vector<std::string> photos(int n) {
        std::vector<std::string> paths;
        for (int i = 0; i < n; ++i) {
            // Each file holds "photo i", which is 7 bytes for i below 10.
            paths.push_back(photo(source / ("p" + std::to_string(i) + ".jpg"), "photo " + std::to_string(i)));
        }
        engine->scan();
        return paths;
    }

    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        for (const DbRow& r : rows()) out.push_back(r.status);
        return out;
    }

    // Every row booked as the case says, and the notice and connection state it leaves.
    template <typename Case>
    void expect_booked(const Case& c) {
        // Every row must match. connections[0] is the single "EV" connection.
        for (const DbRow& r : rows()) {
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.error, c.error);
            EXPECT_EQ(r.attempts, c.attempts);
        }
        const auto status = engine->status();
        EXPECT_EQ(status.notice, c.notice);
        EXPECT_EQ(status.connections[0].active, c.active);
    }

    FakeService service;  // declared first: it outlives the engine and its connections
    std::filesystem::path source;
};

TEST_F(UploadTest, BatchOfTwelveIsStoredThreeAtATimeAndConfirmed) {
    // Each post waits at storage until three are in flight together (or a while has gone by, so that a
    // worker that sends fewer fails the test instead of hanging it).
    service.set_storage_hook([this] {
        // Waits for exactly three to be in flight; the later check for 3 also catches a worker
        // that sends more.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (service.max_storage_in_flight() < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    });
    // Setting a notice first shows that a successful confirmation clears it.
    engine->set_notice("an earlier failure");
    photos(13);
    const auto before = rows();  // in id order, which is the order of the claim
    const std::string first = std::filesystem::path(before[0].path).filename().string();

    // A batch claims 12 rows, so the 13th photo stays queued.
    EXPECT_EQ(engine->upload_batch(), 12u);

    EXPECT_EQ(service.max_storage_in_flight(), 3);
    ASSERT_EQ(service.target_bodies().size(), 1u);
    const auto files = service.target_bodies()[0]["files"];
    ASSERT_EQ(files.size(), 12u);
    // The first claimed file is p0.jpg, whose "photo 0" is 7 bytes.
    EXPECT_EQ(files[0].dump(), R"({"content_type":"image/jpeg","filename":")" + first + R"(","size":7})");
    for (const std::string& auth : service.authorizations())
        EXPECT_EQ(auth, std::string("Connector ") + kToken);

    ASSERT_EQ(service.complete_bodies().size(), 1u);
    // One confirmation carries all 12 ids.
    EXPECT_EQ(service.complete_bodies()[0]["zorbet_uuids"].size(), 12u);
    const auto stored = service.stored();
    ASSERT_EQ(stored.size(), 12u);
    const auto sent =
        std::find_if(stored.begin(), stored.end(), [&](const auto& s) { return s.filename == first; });
    ASSERT_NE(sent, stored.end());
    // For "p0.jpg" (6 chars), substr(1, 1) is "0", so the stored bytes must be "photo 0".
    EXPECT_EQ(sent->bytes, "photo " + first.substr(1, first.size() - 5));
    EXPECT_EQ(sent->content_type, "image/jpeg");

    const auto all = rows();
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(all[i].status, "uploaded");
        EXPECT_FALSE(all[i].zorbet_uuid.empty());
    }
    EXPECT_EQ(all[12].status, "queued");
    // The storage upload of a row and its confirmation carry the same id.
    EXPECT_EQ(all[0].zorbet_uuid, sent->uuid);
    const auto status = engine->status();
    EXPECT_EQ(status.session_uploaded, 12u);
    EXPECT_EQ(status.notice, "");

    // The next batch takes the one row left, and the one after that finds nothing.
    EXPECT_EQ(engine->upload_batch(), 1u);
    EXPECT_EQ(engine->upload_batch(), 0u);
    EXPECT_EQ(engine->status().session_uploaded, 13u);
}

TEST_F(UploadTest, PausedOrNothingDueTouchesNeitherStoreNorNetwork) {
    // With nothing queued the batch returns 0. With photos queued but the engine paused it also
    // returns 0, and no target request is made.
    EXPECT_EQ(engine->upload_batch(), 0u);
    photos(2);
    engine->set_paused(true);
    EXPECT_EQ(engine->upload_batch(), 0u);
    EXPECT_EQ(service.target_requests(), 0);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"queued", "queued"}));
}

TEST_F(UploadTest, ActiveEventWithoutATokenIsTurnedOffWithoutARequest) {
    photos(2);
    // Clearing the links leaves the "EV" event active but with no token.
    engine->set_links({});
    // Both rows are claimed and then put back with no attempt counted. The connection is turned
    // off, so the next batch finds nothing due.
    EXPECT_EQ(engine->upload_batch(), 2u);
    EXPECT_EQ(service.target_requests(), 0);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"queued", "queued"}));
    EXPECT_EQ(row((source / "p0.jpg").string()).attempts, 0);
    const auto status = engine->status();
    EXPECT_EQ(status.notice, kLinkOffText);
    EXPECT_FALSE(status.connections[0].active);
    EXPECT_EQ(engine->upload_batch(), 0u);
}

// Failures of the target request: the whole batch goes by the kind of the error.
TEST_F(UploadTest, TargetRequestFailures) {
    // A reply of nullopt lets the fake answer normally, and delta changes how many targets it
    // returns.
    struct Case {
        const char* name;
        std::optional<FakeService::Reply> reply;
        int delta;
        const char* status;
        const char* error;
        std::int64_t attempts;
        const char* notice;
        bool active;
    };
    // Each case sets how the batch is booked. A 400 fails every file with the service's message
    // and leaves the notice alone. A 503 or a short target list requeues with one attempt. A 401
    // turns the link off with no attempt counted.
    const Case cases[] = {
        {"11 targets for 12 files", std::nullopt, -1, "queued", "Could not start the upload.", 1,
         "Could not start the upload.", true},
        {"400 with a message", FakeService::Reply{400, R"({"message":"Event is closed."})"}, 0, "failed",
         "Event is closed.", 0, "before", true},
        {"503 without a message", FakeService::Reply{503, "<html>"}, 0, "queued",
         "Could not start the upload.", 1, "Could not start the upload.", true},
        {"401", FakeService::Reply{401, R"({"message":"x"})"}, 0, "queued", "", 0, kLinkOffText, false},
    };
    connect("EV", kToken);
    keep_a_link_turned_off();  // a 400 leaves the notice as it was: it must be seen with nothing pending
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM files");
        // Reconnecting each round undoes the 401 case, which turned the link off.
        connect("EV", kToken);
        engine->set_notice("before");
        service.set_targets_reply(c.reply);
        service.set_targets_delta(c.delta);
        // Twelve files, so a delta of -1 gives 11 targets for 12 files.
        photos(12);
        const int stored_before = service.storage_requests();

        EXPECT_EQ(engine->upload_batch(), 12u);
        // No case reaches storage.
        EXPECT_EQ(service.storage_requests(), stored_before);
        expect_booked(c);
    }
}

TEST_F(UploadTest, StorageRefusalsAreBookedPerFileAndTheRestConfirmed) {
    // p1 gets 403 and is failed outright. p2 gets 503 and is queued again with one attempt.
    service.set_storage_status("p1.jpg", 403);
    service.set_storage_status("p2.jpg", 503);
    const auto paths = photos(12);

    EXPECT_EQ(engine->upload_batch(), 12u);
    const DbRow refused = row(paths[1]);
    EXPECT_EQ(refused.status, "failed");
    EXPECT_EQ(refused.error, kRefused);
    EXPECT_EQ(refused.attempts, 0);
    const DbRow busy = row(paths[2]);
    EXPECT_EQ(busy.status, "queued");
    EXPECT_EQ(busy.error, kRefused);
    EXPECT_EQ(busy.attempts, 1);
    // The first retry of a requeued file comes 5 s later.
    EXPECT_EQ(busy.next_try, kNow + 5);
    ASSERT_EQ(service.complete_bodies().size(), 1u);
    // 10 = the 12 files minus the two refused ones.
    EXPECT_EQ(service.complete_bodies()[0]["zorbet_uuids"].size(), 10u);
    const auto status = engine->status();
    EXPECT_EQ(status.counts.uploaded, 10);
    EXPECT_EQ(status.session_uploaded, 10u);
    // The 503 set the notice; the confirmation of the same cycle cleared it.
    EXPECT_EQ(status.notice, "");
}

TEST_F(UploadTest, EveryStorageUploadFailingSendsNoConfirmation) {
    const auto paths = photos(3);
    // Every storage post fails, so there is nothing to confirm. All rows go back to queued, and
    // the refusal text becomes the notice.
    for (int i = 0; i < 3; ++i) service.set_storage_status("p" + std::to_string(i) + ".jpg", 500);
    EXPECT_EQ(engine->upload_batch(), 3u);
    EXPECT_EQ(service.complete_requests(), 0);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"queued", "queued", "queued"}));
    EXPECT_EQ(engine->status().notice, kRefused);
}

TEST_F(UploadTest, VanishedFileFailsWithoutTouchingTheNotice) {
    const auto paths = photos(2);
    // The file is deleted after the scan, so the worker finds it gone when it reads the file to
    // send it.
    std::filesystem::remove(paths[0]);
    engine->set_notice("before");
    EXPECT_EQ(engine->upload_batch(), 2u);
    EXPECT_EQ(row(paths[0]).status, "failed");
    EXPECT_EQ(row(paths[0]).error, "This file is no longer there. Was the card or drive removed?");
    EXPECT_EQ(row(paths[1]).status, "uploaded");
    // The confirmation of the other file cleared it.
    EXPECT_EQ(engine->status().notice, "");
}

TEST_F(UploadTest, MissingIdIsQueuedAgainAndNotCounted) {
    const auto paths = photos(3);
    // The confirmation lists p1's id as missing. That row is queued again with kMissing and one
    // attempt, its id is cleared, and only 2 uploads are counted.
    service.set_missing({"p1.jpg"});
    EXPECT_EQ(engine->upload_batch(), 3u);
    const DbRow missing = row(paths[1]);
    EXPECT_EQ(missing.status, "queued");
    EXPECT_EQ(missing.error, kMissing);
    EXPECT_EQ(missing.attempts, 1);
    EXPECT_EQ(missing.zorbet_uuid, "");
    EXPECT_EQ(row(paths[0]).status, "uploaded");
    EXPECT_EQ(row(paths[2]).status, "uploaded");
    EXPECT_EQ(engine->status().session_uploaded, 2u);
}

// Replies of the confirmation and how the stored files are booked.
TEST_F(UploadTest, ConfirmationReplies) {
    struct Case {
        const char* name;
        FakeService::Reply reply;
        const char* status;
        const char* error;
        std::int64_t attempts;
        const char* notice;
        bool active;
        std::uint64_t counted;
    };
    // An answer with no usable missing list confirms both files. A 401 turns the link off. No
    // response or a 500 requeues with one attempt. A 409 fails both files with the service's
    // message.
    const Case cases[] = {
        {"no missing member", {200, R"({"data":{}})"}, "uploaded", "", 0, "", true, 2},
        {"missing is not a list", {200, R"({"data":{"missing":"z1"}})"}, "uploaded", "", 0, "", true, 2},
        {"401", {401, ""}, "queued", "", 0, kLinkOffText, false, 0},
        {"no response", {0, ""}, "queued", kOfflineText, 1, kOfflineText, true, 0},
        {"500",
         {500, ""},
         "queued",
         "Could not finish the upload.",
         1,
         "Could not finish the upload.",
         true,
         0},
        {"409 with a message",
         {409, R"({"message":"Already there."})"},
         "failed",
         "Already there.",
         0,
         "before",
         true,
         0},
    };
    // The timeout must be set before the reopen below so the engine takes it. The 4000 ms hold of
    // the service is longer than this timeout.
    total_timeout = 2500ms;  // generous for the first calls of a slow sanitizer build
    open(service.base_url());
    service.set_hold(4000ms);
    connect("EV", kToken);
    keep_a_link_turned_off();  // a 409 leaves the notice as it was: it must be seen with nothing pending
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM files");
        connect("EV", kToken);
        engine->set_notice("before");
        service.set_complete_reply(c.reply);
        // The session count carries over between rounds, so each round checks only what it added.
        const auto before = engine->status().session_uploaded;
        photos(2);

        EXPECT_EQ(engine->upload_batch(), 2u);
        expect_booked(c);
        EXPECT_EQ(engine->status().session_uploaded - before, c.counted);
    }
}

TEST_F(UploadTest, PauseDuringAClaimedBatchLetsItFinish) {
    photos(3);
    // The pause comes while the batch is already claimed. All three files still go up, and the
    // pause is saved as the setting "1".
    service.set_storage_hook([this] { engine->set_paused(true); });
    EXPECT_EQ(engine->upload_batch(), 3u);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"uploaded", "uploaded", "uploaded"}));
    EXPECT_EQ(store_of(*engine)->get_setting("paused"), "1");

    service.set_storage_hook({});
    photos(4);
    const int requests = service.target_requests();
    // The next batch claims nothing while paused and makes no target request.
    EXPECT_EQ(engine->upload_batch(), 0u);
    EXPECT_EQ(service.target_requests(), requests);
}

TEST(DisplayName, LastComponentOrFallback) {
    // A trailing separator or "." gives the folder or file before it. "..", the root and the empty
    // path fall back to "photo.jpg", and a backslash is not a separator.
    const std::pair<const char*, const char*> cases[] = {
        {"/media/card/DCIM/100CANON/IMG_0001.JPG", "IMG_0001.JPG"},
        {"/photos/a b.Jpeg", "a b.Jpeg"},
        {"relative.png", "relative.png"},
        {"/photos/shoot/", "shoot"},
        {"/photos/x.jpg/.", "x.jpg"},
        {"/photos/..", "photo.jpg"},
        {"/", "photo.jpg"},
        {"", "photo.jpg"},
        {"back\\slash.jpg", "back\\slash.jpg"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(display_name(path), name) << path;
}

}  // namespace
}  // namespace zu::test
