// How the engine books files and sets the notice after a failed call.
#include "engine_fixture.h"

namespace zu::test {
namespace {

constexpr const char* kOfflineText = "No connection to Zorbets. Uploads continue when you're back online.";
constexpr const char* kLinkOffText = "This event's link was turned off. Ask the host for a new link.";

class FailureTest : public EngineTest {
protected:
    void SetUp() override {
        open();
        connect("EV");
    }

    // n files of the event as the worker holds them: claimed, "uploading".
    std::vector<FileRow> claimed(int n) {
        auto store = engine->lock_store();
        for (int i = 0; i < n; ++i) {
            const std::string path = "/p/" + std::to_string(next_++) + ".jpg";
            EXPECT_TRUE(store->insert_file(path, 10, 1, path, "EV", "queued", ""));
        }
        auto batch = store->claim_batch(n);
        EXPECT_TRUE(batch && static_cast<int>(batch->size()) == n);
        return batch ? *batch : std::vector<FileRow>{};
    }

    int next_ = 0;
};

TEST_F(FailureTest, FailBatchByErrorKindAndStatus) {
    struct Case {
        const char* name;
        ApiError error;
        const char* status;
        const char* text;
        std::int64_t attempts;
        const char* notice;
    };
    const Case cases[] = {
        {"offline", ApiError::offline("connection refused"), "queued", kOfflineText, 1, kOfflineText},
        {"429", ApiError::http("Slow down.", 429), "queued", "Slow down.", 1, "Slow down."},
        {"500", ApiError::http("Could not start the upload.", 500), "queued", "Could not start the upload.", 1,
         "Could not start the upload."},
        {"503", ApiError::http("Storage refused the photo.", 503), "queued", "Storage refused the photo.", 1,
         "Storage refused the photo."},
        {"499", ApiError::http("Client gone.", 499), "failed", "Client gone.", 0, "before"},
        {"404", ApiError::http("No such event.", 404), "failed", "No such event.", 0, "before"},
        {"401 from storage", ApiError::http("Storage refused the photo.", 401), "failed",
         "Storage refused the photo.", 0, "before"},
        {"status 0", ApiError::http("This file is no longer there. Was the card or drive removed?", 0), "failed",
         "This file is no longer there. Was the card or drive removed?", 0, "before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine->set_notice("before");
        const auto files = claimed(2);
        engine->fail_batch(files, c.error);
        for (const FileRow& f : files) {
            const DbRow r = row(f.path);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.error, c.text);
            EXPECT_EQ(r.attempts, c.attempts);
            EXPECT_EQ(r.next_try, c.attempts == 0 ? 0 : kNow + 5);
            EXPECT_EQ(r.updated_at, kNow);
        }
        EXPECT_EQ(engine->status().notice, c.notice);
    }
}

TEST_F(FailureTest, TransientFailuresBackOffUpToTenMinutes) {
    const auto files = claimed(1);
    const std::int64_t expected[] = {5, 10, 20, 40, 80, 160, 320, 600, 600, 600};
    for (std::int64_t delay : expected) {
        SCOPED_TRACE(delay);
        engine->fail_batch(files, ApiError::offline("down"));
        EXPECT_EQ(row(files[0].path).next_try - kNow, delay);
    }
    EXPECT_EQ(row(files[0].path).attempts, 10);
}

TEST_F(FailureTest, OfflineBooksAWholeBatchOfTwelve) {
    const auto files = claimed(12);
    engine->fail_batch(files, ApiError::offline("down"));
    for (const DbRow& r : rows()) {
        EXPECT_EQ(r.status, "queued");
        EXPECT_EQ(r.error, kOfflineText);
        EXPECT_EQ(r.attempts, 1);
    }
    EXPECT_EQ(engine->status().notice, kOfflineText);
}

TEST_F(FailureTest, LinkTurnedOffParksTheEventUntilItIsConnectedAgain) {
    const auto files = claimed(3);
    ASSERT_TRUE(engine->lock_store()->requeue_with_backoff(files[0].id, "earlier"));
    ASSERT_TRUE(engine->lock_store()->set_file_status(files[0].id, "uploading", ""));
    engine->set_notice("");

    engine->link_turned_off("EV", files);
    for (const FileRow& f : files) {
        const DbRow r = row(f.path);
        EXPECT_EQ(r.status, "queued");
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.attempts, f.id == files[0].id ? 1 : 0);
    }
    const auto status = engine->status();
    EXPECT_EQ(status.notice, kLinkOffText);
    ASSERT_EQ(status.connections.size(), 1u);
    EXPECT_FALSE(status.connections[0].active);
    EXPECT_EQ(engine->links().count("EV"), 1u) << "the token stays until a disconnect";

    // Due, but not claimed while the connection is off; a new connect brings them back.
    clock.advance(1000);
    EXPECT_TRUE(engine->lock_store()->claim_batch(12)->empty());
    connect("EV");
    EXPECT_EQ(engine->lock_store()->claim_batch(12)->size(), 3u);
}

}  // namespace
}  // namespace zu::test
