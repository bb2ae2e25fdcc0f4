// An event without a token while the saved links have not been read: its files wait for the keyring
// instead of the link being taken for turned off, and the worker does not spin on them.
#include "engine_fixture.h"
#include "fake_service.h"

namespace zu::test {
namespace {

using State = Engine::LinksState;

constexpr const char* kLinkOffText = "This event's link was turned off. Ask the host for a new link.";
constexpr const char* kOfflineText = "No connection to Zorbets. Uploads continue when you're back online.";
constexpr const char* kToken = "zu_abcdefghijklmnopqrstu";

class LinksWaitTest : public EngineTest {
  protected:
    // A fresh engine in its own folder: one event, "Smith Wedding", with two due files, the second
    // already tried once while offline.
    void open_event(const std::string& folder) {
        data_dir = tmp / folder;
        open(service.base_url());
        auto store = engine->lock_store();
        ASSERT_TRUE(store->save_connection(LinkInfo{"EV", "Smith Wedding", "Studio", "Link"}));
        ASSERT_TRUE(store->insert_file("/p/a.jpg", 10, 1, "fa", "EV", "queued", ""));
        ASSERT_TRUE(store->insert_file("/p/b.jpg", 10, 1, "fb", "EV", "queued", ""));
        ASSERT_TRUE(store->requeue_with_backoff(2, kOfflineText));
        clock.advance(1000);  // both due
    }

    bool active() { return engine->status().connections.at(0).active; }

    // The link of an event pasted this session.
    void paste(const std::string& event_code, const std::string& event_name, const std::string& token) {
        ASSERT_TRUE(engine->connect(LinkInfo{event_code, event_name, "Studio", "Link"}, token));
    }

    FakeService service;  // declared first: it outlives the engines and their connections
};

TEST_F(LinksWaitTest, AnEventWithoutATokenWaitsUntilTheLinksHaveBeenRead) {
    struct Case {
        const char* name;
        std::optional<State> state;  // none: never told, as an engine without a keeper
        std::int64_t later;          // seconds since the read began
        std::size_t handled;
        bool active;
        std::string notice;  // "" none; else a part of it
    };
    const Case cases[] = {
        {"read", std::nullopt, 0, 2, false, kLinkOffText},
        {"first read still answering", State::Reading, 1, 0, true, ""},
        {"first read slow", State::Reading, 3, 0, true, "can't be read from the keyring"},
        {"keyring locked", State::Unreadable, 0, 0, true, "can't be read from the keyring"},
        {"no keyring", State::NoKeyring, 0, 0, true, "no keyring is available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_event(c.name);
        if (c.state) {
            engine->links_unread(State::Reading);
            engine->links_unread(*c.state);
            clock.advance(c.later);
        }
        EXPECT_EQ(engine->upload_batch(), c.handled);

        const auto files = rows();
        ASSERT_EQ(files.size(), 2u);
        for (const DbRow& r : files) EXPECT_EQ(r.status, "queued") << r.path;
        EXPECT_EQ(files[0].attempts, 0);
        EXPECT_EQ(files[1].attempts, 1) << "no attempt is counted for the wait";
        // Waiting leaves the files as they were; a link turned off clears their errors.
        EXPECT_EQ(files[1].error, c.state ? kOfflineText : "");
        EXPECT_EQ(active(), c.active);
        const std::string notice = engine->status().notice;
        if (c.notice.empty()) {
            EXPECT_EQ(notice, "");
        } else {
            EXPECT_NE(notice.find(c.notice), std::string::npos) << notice;
        }
        if (c.state && !c.notice.empty()) {
            EXPECT_NE(notice.find("Smith Wedding"), std::string::npos) << notice;
            EXPECT_EQ(notice.find("turned off"), std::string::npos) << notice;
        }
        EXPECT_EQ(service.target_requests(), 0);
    }
}

TEST_F(LinksWaitTest, TheWorkerLeavesTheQueueAloneUntilSomethingChanges) {
    open_event("hold");
    engine->links_unread(State::Reading);
    engine->links_unread(State::Unreadable);
    ASSERT_EQ(engine->upload_batch(), 0u);
    const std::int64_t put_back = rows()[0].updated_at;

    // Each claim and put-back stamps the rows; a cycle that leaves them alone does not.
    clock.advance(1);
    EXPECT_EQ(engine->upload_batch(), 0u);
    EXPECT_EQ(rows()[0].updated_at, put_back) << "claimed again while nothing had changed";

    // A new state is looked at at once, and says so.
    engine->links_unread(State::NoKeyring);
    EXPECT_EQ(engine->upload_batch(), 0u);
    EXPECT_GT(rows()[0].updated_at, put_back);
    EXPECT_NE(engine->status().notice.find("no keyring is available"), std::string::npos);

    // So is the same state a while later.
    const std::int64_t again = rows()[0].updated_at;
    clock.advance(10);
    EXPECT_EQ(engine->upload_batch(), 0u);
    EXPECT_GT(rows()[0].updated_at, again);

    // A link pasted this session: the files go at once, with its token.
    paste("EV", "Smith Wedding", kToken);
    EXPECT_EQ(engine->upload_batch(), 2u);
    ASSERT_EQ(service.target_requests(), 1);
    EXPECT_EQ(service.authorizations().at(0), std::string("Connector ") + kToken);
    EXPECT_TRUE(active());
}

TEST_F(LinksWaitTest, ReadLinksJoinTheMapWithoutUndoingThisSession) {
    open_event("merge");
    engine->links_unread(State::Reading);
    paste("NEW", "New", "zu_pasted_this_session");
    paste("GONE", "Gone", "zu_pasted_then_disconnected");
    engine->disconnect("GONE");
    engine->disconnect("OLD");
    clock.advance(5);
    ASSERT_EQ(engine->upload_batch(), 0u);
    ASSERT_NE(engine->status().notice, "");

    engine->merge_saved_links(
        {{"EV", kToken}, {"NEW", "zu_older_saved"}, {"GONE", "zu_saved_before"}, {"OLD", "zu_saved_before"}});
    EXPECT_EQ(engine->links(),
              (std::map<std::string, std::string>{{"EV", kToken}, {"NEW", "zu_pasted_this_session"}}));
    EXPECT_EQ(engine->status().notice, "") << "the keyring's notice goes with the read";
}

TEST_F(LinksWaitTest, AnotherNoticeOutlivesTheRead) {
    open_event("other notice");
    engine->links_unread(State::Reading);
    engine->links_unread(State::Unreadable);
    ASSERT_EQ(engine->upload_batch(), 0u);
    engine->set_notice(kOfflineText);
    engine->merge_saved_links({});
    EXPECT_EQ(engine->status().notice, kOfflineText);
}

}  // namespace
}  // namespace zu::test
