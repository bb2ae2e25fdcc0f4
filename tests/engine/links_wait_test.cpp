// An event without a token while the saved links have not been read: its files wait for the keyring
// instead of the link being taken for turned off, the worker never claims them, no other event waits
// behind them, and the notice names every event that waits.
#include <algorithm>

#include "engine_fixture.h"
#include "fake_service.h"

namespace zu::test {
namespace {

using State = Engine::LinksState;

class LinksWaitTest : public EngineTest {
  protected:
    // A fresh engine in its own folder: one event, "Smith Wedding", with two due files, the second
    // already tried once while offline.
    void open_event(const std::string& folder) {
        data_dir = tmp / folder;
        open(service.base_url());
        auto store = store_of(*engine);
        ASSERT_TRUE(store->save_connection(LinkInfo{"EV", "Smith Wedding", "Studio", "Link"}));
        ASSERT_TRUE(store->insert_file("/p/a.jpg", 10, 1, "fa", "EV", FileStatus::Queued, ""));
        ASSERT_TRUE(store->insert_file("/p/b.jpg", 10, 1, "fb", "EV", FileStatus::Queued, ""));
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

// Each claim and put-back would stamp the rows and cost a write: the waiting files are never claimed,
// cycle after cycle and whatever the read says, and the notice follows what it says.
TEST_F(LinksWaitTest, TheWorkerLeavesTheQueueAloneUntilTheTokenIsThere) {
    open_event("hold");
    const std::vector<DbRow> before = rows();
    engine->links_unread(State::Reading);
    struct Case {
        State state;
        const char* notice;  // a part of it
    };
    const Case cases[] = {{State::Unreadable, "can't be read from the keyring"},
                          {State::NoKeyring, "no keyring is available"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notice);
        engine->links_unread(c.state);
        for (int cycle = 0; cycle < 3; ++cycle) {
            clock.advance(11);
            EXPECT_EQ(engine->upload_batch(), 0u);
        }
        const std::vector<DbRow> after = rows();
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i].status, "queued");
            EXPECT_EQ(after[i].updated_at, before[i].updated_at) << after[i].path << " was claimed";
            EXPECT_EQ(after[i].attempts, before[i].attempts);
            EXPECT_EQ(after[i].error, before[i].error);
        }
        EXPECT_NE(engine->status().notice.find(c.notice), std::string::npos) << engine->status().notice;
    }

    // A link pasted this session: the files go at once, with its token.
    paste("EV", "Smith Wedding", kToken);
    EXPECT_EQ(engine->upload_batch(), 2u);
    ASSERT_EQ(service.target_requests(), 1);
    EXPECT_EQ(service.authorizations().at(0), std::string("Connector ") + kToken);
    EXPECT_TRUE(active());
    EXPECT_EQ(engine->status().notice, "") << "nothing waits any more";
}

// One event waiting for the keyring holds up no other: the event whose link was pasted this session
// uploads, while the waiting event's older files keep their place, attempts and errors, cycle after cycle.
TEST_F(LinksWaitTest, AnotherEventUploadsWhileOneWaitsForTheKeyring) {
    open_event("two events");
    engine->links_unread(State::Reading);
    engine->links_unread(State::Unreadable);
    paste("Y", "Reception", kToken);
    for (const char* name : {"y0.jpg", "y1.jpg"}) photo(tmp / "y" / name, std::string("photo ") + name);
    add_source(tmp / "y", "Y");
    engine->scan();
    const std::vector<DbRow> waiting = rows();

    std::size_t handled = 0;
    for (int cycle = 0; cycle < 8; ++cycle) {
        handled += engine->upload_batch();
        clock.advance(11);
    }

    EXPECT_EQ(handled, 2u);
    ASSERT_EQ(service.target_requests(), 1);
    EXPECT_EQ(service.authorizations().at(0), std::string("Connector ") + kToken);
    const std::vector<DbRow> after = rows();
    ASSERT_EQ(after.size(), 4u);
    for (const DbRow& r : after) {
        if (r.event_code == "Y") {
            EXPECT_EQ(r.status, "uploaded") << r.path;
            continue;
        }
        const auto was =
            std::find_if(waiting.begin(), waiting.end(), [&r](const DbRow& w) { return w.id == r.id; });
        ASSERT_NE(was, waiting.end());
        EXPECT_EQ(r.status, "queued") << r.path;
        EXPECT_EQ(r.updated_at, was->updated_at) << r.path << " was claimed";
        EXPECT_EQ(r.attempts, was->attempts) << r.path;
        EXPECT_EQ(r.error, was->error) << r.path;
    }
    EXPECT_TRUE(active());
    EXPECT_NE(engine->status().notice.find("Photos for Smith Wedding are waiting"), std::string::npos)
        << engine->status().notice;

    // The read lands: the waiting event goes too.
    engine->merge_saved_links({{"EV", "zu_saved_for_the_event"}});
    EXPECT_EQ(engine->upload_batch(), 2u);
    EXPECT_EQ(service.authorizations().back(), "Connector zu_saved_for_the_event");
}

// The keyring's notice names every event that waits for it, whether or not its photos are recorded yet
// and paused or not; not an event that has a token, nor one whose link was turned off.
// Once photos wait, the notice names every event that waits; before any does, it tells what will happen to
// them, and says nothing false about photos waiting.
TEST_F(LinksWaitTest, TheNoticeNamesEveryWaitingEventAndSaysWhetherPhotosWait) {
    const std::string locked =
        " are waiting: the saved upload links can't be read from the keyring. Unlock the keyring, or paste "
        "the event's link again.";
    const std::string none =
        " are waiting: no keyring is available, so its saved upload link can't be read. Paste the event's "
        "link again.";
    const std::string locked_ahead =
        " will wait until the keyring is unlocked: the saved upload links can't be read from it. Unlock the "
        "keyring, or paste the event's link again.";
    const std::string none_ahead =
        " will wait: no keyring is available, so its saved upload link can't be read. Paste the event's link "
        "again.";
    struct Case {
        const char* name;
        std::vector<std::string> waiting;  // event names, in the order they were connected
        State state;
        bool paused;
        std::string photo_of;  // the event code of a queued photo, if any
        std::string notice;
    };
    const Case cases[] = {
        {"one", {"Demo wedding"}, State::Unreadable, false, "W0", "Photos for Demo wedding" + locked},
        {"two",
         {"Demo wedding", "Reception"},
         State::NoKeyring,
         false,
         "W1",
         "Photos for Demo wedding and Reception" + none},
        {"three", {"A", "B", "C"}, State::Unreadable, true, "W2", "Photos for A, B and 1 more" + locked},
        {"five",
         {"A", "B", "C", "D", "E"},
         State::Unreadable,
         false,
         "W0",
         "Photos for A, B and 3 more" + locked},
        {"none pending",
         {"Demo wedding"},
         State::Unreadable,
         false,
         "",
         "Photos for Demo wedding" + locked_ahead},
        {"none pending, no keyring",
         {"Demo wedding", "Reception"},
         State::NoKeyring,
         false,
         "",
         "Photos for Demo wedding and Reception" + none_ahead},
        // A photo of the event whose link was pasted is none of the waiting events'.
        {"only the other event's", {"A"}, State::Unreadable, true, "TOKEN", "Photos for A" + locked_ahead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        data_dir = tmp / c.name;
        open(service.base_url());
        engine->links_unread(State::Reading);
        paste("TOKEN", "With a token", kToken);
        {
            auto store = store_of(*engine);
            for (std::size_t i = 0; i < c.waiting.size(); ++i)
                ASSERT_TRUE(store->save_connection(
                    LinkInfo{"W" + std::to_string(i), c.waiting[i], "Studio", "Link"}));
            ASSERT_TRUE(store->save_connection(LinkInfo{"OFF", "Turned off", "Studio", "Link"}));
            ASSERT_TRUE(store->deactivate_connection("OFF"));
            if (!c.photo_of.empty()) {
                ASSERT_TRUE(store->insert_file("/p/a.jpg", 10, 1, "fa", c.photo_of, FileStatus::Queued, ""));
            }
        }
        engine->set_paused(c.paused);
        engine->links_unread(c.state);
        clock.advance(5);

        EXPECT_EQ(engine->upload_batch(), 0u);
        EXPECT_EQ(engine->status().notice, c.notice);
    }

    // A photo found for a waiting event: the next cycle says it waits.
    ASSERT_TRUE(store_of(*engine)->insert_file("/p/b.jpg", 10, 1, "fb", "W0", FileStatus::Queued, ""));
    EXPECT_EQ(engine->upload_batch(), 0u);
    EXPECT_EQ(engine->status().notice, "Photos for A" + locked);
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
