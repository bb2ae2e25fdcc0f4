// What the user changes while a scan pass or an upload batch is in flight holds: a removed source or a
// disconnected event gets no further row and nothing more of it is sent or put back in the queue, also
// by a start after a quit or a kill, and a reconnect is not undone by a batch that still carries the old
// token. Each case checks the rows left and what reached the fake storage.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "engine_fixture.h"
#include "fake_service.h"
#include "support/eventually.h"

namespace zu::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNewToken = "zu_newnewnewnewnewnewnew";

// The scan's fingerprint read, stopped on its n-th call until the test lets it go: a pass held between
// two files of a source, with the rows before it recorded and the rest not yet read.
class FingerprintGate {
  public:
    explicit FingerprintGate(int stop_at) : stop_at_(stop_at) {}

    static std::function<tl::expected<std::string, std::error_code>(const std::string&)> seam(
        const std::shared_ptr<FingerprintGate>& gate) {
        return [gate](const std::string& path) {
            gate->arrive();
            return file_fingerprint(path);
        };
    }

    void wait_until_held() {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(cv_.wait_for(lock, 20s, [this] { return calls_ >= stop_at_; }))
            << "the pass never got there";
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    void arrive() {
        std::unique_lock lock(mutex_);
        if (++calls_ != stop_at_) return;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
    }

    const int stop_at_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int calls_ = 0;
    bool released_ = false;
};

// A hook that makes the user's change once `arrivals` requests of its kind have reached the fake, and
// answers each of those only after the change has returned: the requests counted are all on their way
// before it, and nothing the batch starts after them can be.
std::function<void()> change_after(int arrivals, std::function<void()> change) {
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        int seen = 0;
        bool changed = false;
    };
    auto state = std::make_shared<State>();
    return [state, arrivals, change = std::move(change)] {
        std::unique_lock lock(state->mutex);
        if (++state->seen == arrivals) {
            lock.unlock();
            change();
            lock.lock();
            state->changed = true;
            state->cv.notify_all();
            return;
        }
        state->cv.wait_for(lock, 20s, [&] { return state->changed; });
    };
}

class WithdrawTest : public EngineTest {
  protected:
    // A fresh engine on a fresh database, talking to the fake.
    void reopen() {
        engine.reset();
        std::filesystem::remove_all(data_dir);
        open(service.base_url());
    }

    // n photos <prefix>0.jpg ... in folder, with distinct bytes.
    void photos(const std::filesystem::path& folder, const std::string& prefix, int n) {
        for (int i = 0; i < n; ++i) {
            const std::string name = prefix + std::to_string(i);
            photo(folder / (name + ".jpg"), "photo " + name);
        }
    }

    // "<file name> <status>" of each row of the event.
    std::vector<std::string> rows_of(const std::string& event) {
        std::vector<std::string> out;
        for (const DbRow& r : rows()) {
            if (r.event_code == event)
                out.push_back(std::filesystem::path(r.path).filename().string() + " " + r.status);
        }
        // By name: the walk's order is the file system's.
        std::sort(out.begin(), out.end());
        return out;
    }

    // An engine on the database in `dir`, as the program's next start opens it.
    std::shared_ptr<Engine> engine_on(const std::filesystem::path& dir) {
        EngineOptions options;
        options.data_dir = dir;
        options.api_base_url = service.base_url();
        options.card_mount_roots = {mount_root};
        options.clock = clock.function();
        auto made = Engine::create(options);
        EXPECT_TRUE(made) << made.error();
        return made ? *made : nullptr;
    }

    // The database files as a kill leaves them at this instant: nothing closed, the log not folded in.
    void copy_database(const std::filesystem::path& to) {
        std::filesystem::create_directories(to);
        for (const char* name : {"uploader.db", "uploader.db-wal"}) {
            if (std::filesystem::exists(data_dir / name))
                std::filesystem::copy_file(data_dir / name, to / name);
        }
    }

    // rows_of() in the database of another folder.
    std::vector<std::string> rows_of_in(std::filesystem::path dir, const std::string& event) {
        std::swap(data_dir, dir);
        auto out = rows_of(event);
        std::swap(data_dir, dir);
        return out;
    }

    FakeService service;  // declared first: it outlives the engine and its connections
};

// A pass held on the third new photo of a source of five while the user removes the source or
// disconnects its event: the photo in hand is not recorded, the other two are never read, the two
// recorded before go with the removal, and the pass goes on to the next source.
TEST_F(WithdrawTest, ChangeDuringAPassStopsItsWalk) {
    struct Case {
        const char* name;
        std::function<void(Engine&, std::int64_t source)> change;
    };
    const Case cases[] = {
        {"source removed", [](Engine& e, std::int64_t id) { ASSERT_TRUE(e.remove_source(id)); }},
        {"event disconnected", [](Engine& e, std::int64_t) { e.disconnect("EV"); }},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto gate = std::make_shared<FingerprintGate>(3);
        fingerprint_seam = FingerprintGate::seam(gate);
        reopen();
        connect("EV");
        connect("OTHER");
        const std::filesystem::path shoot = tmp / ("shoot" + std::to_string(round));
        const std::filesystem::path other = tmp / ("other" + std::to_string(round++));
        photos(shoot, "a", 5);
        photos(other, "b", 1);
        const std::int64_t id = add_source(shoot, "EV");
        add_source(other, "OTHER");

        const auto stored_before = service.stored().size();
        std::thread pass([this] { engine->scan(); });
        gate->wait_until_held();
        c.change(*engine, id);
        gate->release();
        pass.join();

        EXPECT_EQ(gate->calls(), 4) << "the removed source was walked on";
        EXPECT_EQ(rows_of("EV"), std::vector<std::string>{});
        EXPECT_EQ(rows_of("OTHER"), std::vector<std::string>{"b0.jpg queued"});
        engine->scan();
        EXPECT_EQ(rows_of("EV"), std::vector<std::string>{});
        while (engine->upload_batch() > 0) {
        }
        const auto stored = service.stored();
        EXPECT_EQ(stored.size() - stored_before, 1u);
        EXPECT_EQ(stored.empty() ? "" : stored.back().filename, "b0.jpg");
    }
}

// A batch of three, one of which storage answers 503, while the user disconnects the event: what the
// service confirmed stays uploaded, everything else of the batch goes (nothing back in the queue), and
// nothing more is sent after the step in which the disconnect landed.
TEST_F(WithdrawTest, DisconnectDuringABatch) {
    struct Case {
        const char* name;
        void (FakeService::*hook)(std::function<void()>);
        int storage_requests;
        bool confirmed;
        std::vector<std::string> left;
        const char* notice;
    };
    const Case cases[] = {
        {"while targets are asked for", &FakeService::set_targets_hook, 0, false, {}, "before"},
        {"while the photos are sent", &FakeService::set_storage_hook, 3, false, {}, "before"},
        // The 503 was booked before the disconnect and went with it; the confirmation cleared its notice.
        // The rows of the two photos out went with the disconnect, so the service's confirmation of them
        // finds nothing to book.
        {"while the confirmation is under way", &FakeService::set_complete_hook, 3, true, {}, ""},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reopen();
        connect("EV", kToken);
        keep_a_link_turned_off();  // the notice left behind is seen with nothing pending
        const std::filesystem::path shoot = tmp / ("shoot" + std::to_string(round++));
        photos(shoot, "p", 3);
        add_source(shoot, "EV");
        engine->scan();
        engine->set_notice("before");
        service.set_storage_status("p1.jpg", 503);
        const int targets_before = service.target_requests();
        const int storage_before = service.storage_requests();
        const int complete_before = service.complete_requests();
        const auto stored_before = service.stored().size();
        // The photos are all on their way when the disconnect lands; the other calls come once a batch.
        const int arrivals = c.hook == &FakeService::set_storage_hook ? c.storage_requests : 1;
        (service.*c.hook)(change_after(arrivals, [this] { engine->disconnect("EV"); }));

        EXPECT_EQ(engine->upload_batch(), 3u);
        (service.*c.hook)({});

        EXPECT_EQ(service.target_requests() - targets_before, 1);
        EXPECT_EQ(service.storage_requests() - storage_before, c.storage_requests);
        EXPECT_EQ(service.complete_requests() - complete_before, c.confirmed ? 1 : 0);
        // The batch may end a send whose request the fake still holds; the fake keeps it once answered.
        const std::size_t kept = c.storage_requests == 0 ? 0u : 2u;
        EXPECT_TRUE(eventually([&] { return service.stored().size() - stored_before == kept; }))
            << service.stored().size() - stored_before;
        EXPECT_EQ(rows_of("EV"), c.left);
        const auto status = engine->status();
        EXPECT_EQ(status.notice, c.notice);
        ASSERT_EQ(status.connections.size(), 1u);
        EXPECT_EQ(status.connections[0].event_code, "OFF");
        EXPECT_EQ(status.counts.queued + status.counts.uploading + status.counts.failed, 0);
        EXPECT_EQ(engine->upload_batch(), 0u);
        EXPECT_EQ(service.target_requests() - targets_before, 1);
    }
}

// The program ends at the instant a withdrawal returns, at each step of a batch that holds photos of it:
// killed (the database files as they are then) or quit (the engine left where it is, its database
// opened again by the next start). The next start finds nothing of the removed folder or of the
// disconnected event that it would put back in the queue, and sends nothing of the removed folder; the
// other folder's photo still reaches the event. A photo the service confirms after its withdrawal keeps
// no row.
TEST_F(WithdrawTest, AWithdrawalHoldsAcrossAKillOrAQuitAtAnyStepOfABatch) {
    struct Step {
        const char* name;
        void (FakeService::*hook)(std::function<void()>);
        int arrivals;  // requests of its kind on their way when the withdrawal lands
    };
    const Step steps[] = {
        {"targets asked for", &FakeService::set_targets_hook, 1},
        {"photos at storage", &FakeService::set_storage_hook, 3},
        {"confirmation under way", &FakeService::set_complete_hook, 1},
    };
    struct Withdrawal {
        const char* name;
        bool removal;
        std::vector<std::string> left;  // the event's rows once the next start has sent what it would
    };
    const Withdrawal withdrawals[] = {
        {"folder removed", true, {"k0.jpg uploaded"}},
        {"event disconnected", false, {}},
    };
    int round = 0;
    for (const Withdrawal& w : withdrawals) {
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(w.name) + " while " + step.name);
            reopen();
            connect("EV", kToken);
            const std::string n = std::to_string(round++);
            const std::filesystem::path gone = tmp / ("gone" + n);
            const std::filesystem::path kept = tmp / ("kept" + n);
            const std::filesystem::path killed = tmp / ("killed" + n);
            photos(gone, "g", 3);
            photos(kept, "k", 1);
            const std::int64_t gone_id = add_source(gone, "EV");
            add_source(kept, "EV");
            engine->scan();
            std::shared_ptr<Engine> quit;
            (service.*step.hook)(change_after(step.arrivals, [&] {
                if (w.removal) {
                    EXPECT_TRUE(engine->remove_source(gone_id));
                } else {
                    engine->disconnect("EV");
                }
                copy_database(killed);
                quit = engine_on(data_dir);
            }));
            ASSERT_EQ(engine->upload_batch(), 4u);
            (service.*step.hook)({});
            engine.reset();

            for (auto [restart, dir] : {std::pair{"after a kill", killed}, {"after a quit", data_dir}}) {
                SCOPED_TRACE(restart);
                auto next = dir == killed ? engine_on(killed) : quit;
                ASSERT_TRUE(next);
                // Nothing withdrawn waits in the queue (the start has put back what was out).
                for (const std::string& r : rows_of_in(dir, "EV")) {
                    const bool withdrawn = !w.removal || r[0] == 'g';
                    EXPECT_FALSE(withdrawn && r.ends_with(" queued")) << r;
                }
                next->set_links({{"EV", kToken}});
                const std::size_t asked_before = service.target_bodies().size();
                next->scan();
                while (next->upload_batch() > 0) {
                }
                const auto bodies = service.target_bodies();
                for (std::size_t i = asked_before; i < bodies.size(); ++i) {
                    for (const auto& file : bodies[i]["files"])
                        EXPECT_NE(file.value("filename", "")[0], 'g') << "sent again: " << file;
                }
                EXPECT_EQ(rows_of_in(dir, "EV"), w.left);
            }
        }
    }
}

// The withdrawal deletes the rows of the batch's photos, so the next photo recorded may get one of their
// ids. The service's confirmation of the withdrawn photo must not be booked on that new photo, which
// would then count as uploaded without ever being sent.
TEST_F(WithdrawTest, APhotoRecordedAfterAWithdrawalTakesNoBookingOfTheWithdrawnOnes) {
    open(service.base_url());
    connect("EV", kToken);
    connect("OTHER");
    photos(tmp / "shoot", "p", 1);
    add_source(tmp / "shoot", "EV");
    add_source(tmp / "other", "OTHER");
    engine->scan();
    service.set_complete_hook(change_after(1, [this] {
        engine->disconnect("EV");
        photos(tmp / "other", "new", 1);
        engine->scan();
    }));

    EXPECT_EQ(engine->upload_batch(), 1u);
    service.set_complete_hook({});

    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].id, 1) << "the new photo did not get the withdrawn one's id; the case shows nothing";
    EXPECT_EQ(rows_of("OTHER"), std::vector<std::string>{"new0.jpg queued"});
    EXPECT_EQ(engine->upload_batch(), 1u);
    EXPECT_EQ(rows_of("OTHER"), std::vector<std::string>{"new0.jpg uploaded"});
    EXPECT_EQ(service.stored().back().filename, "new0.jpg");
}

// Two sources of one event in one batch; the user removes one of them while the photos are sent.
// Its files go (the one storage refused too), the other source's photo is confirmed as usual.
// Photos of a batch that were still waiting for a free place to be sent when their event was
// disconnected are never sent: only the three already on their way can have reached storage.
TEST_F(WithdrawTest, DisconnectWhilePhotosAreSentSendsNoMore) {
    reopen();
    connect("EV", kToken);
    photos(tmp / "shoot", "p", 9);
    add_source(tmp / "shoot", "EV");
    engine->scan();
    // The first photo to arrive disconnects; the others on their way are answered only once that has
    // returned, so every later send starts after it.
    service.set_storage_hook(change_after(1, [this] { engine->disconnect("EV"); }));

    EXPECT_EQ(engine->upload_batch(), 9u);
    service.set_storage_hook({});

    EXPECT_GE(service.storage_requests(), 1);
    EXPECT_LE(service.storage_requests(), 3);
    EXPECT_EQ(service.complete_requests(), 0);
    EXPECT_EQ(rows_of("EV"), std::vector<std::string>{});
}

TEST_F(WithdrawTest, RemovingASourceDuringABatchDropsOnlyItsFiles) {
    open(service.base_url());
    connect("EV", kToken);
    const std::filesystem::path a = tmp / "a";
    const std::filesystem::path b = tmp / "b";
    photos(a, "a", 2);
    photos(b, "b", 1);
    const std::int64_t id_a = add_source(a, "EV");
    add_source(b, "EV");
    engine->scan();
    service.set_storage_status("a1.jpg", 503);
    service.set_storage_hook(change_after(3, [&] { EXPECT_TRUE(engine->remove_source(id_a)); }));

    EXPECT_EQ(engine->upload_batch(), 3u);
    service.set_storage_hook({});

    EXPECT_EQ(rows_of("EV"), std::vector<std::string>{"b0.jpg uploaded"});
    ASSERT_EQ(service.complete_bodies().size(), 1u);
    EXPECT_EQ(service.complete_bodies()[0]["zorbet_uuids"].size(), 1u);
    EXPECT_EQ(service.storage_requests(), 3);
    EXPECT_EQ(engine->status().sources.size(), 1u);
    EXPECT_EQ(engine->upload_batch(), 0u);
}

// The batch left with the old token; the user pastes a new link while its confirmation is under way,
// and the service refuses the old token. The new connection stays active and quiet; the photos go back
// to the queue without an attempt counted, and the next batch sends them with the new token.
TEST_F(WithdrawTest, ReconnectDuringABatchWhoseConfirmationIsRefused) {
    open(service.base_url());
    connect("EV", kToken);
    const std::filesystem::path shoot = tmp / "shoot";
    photos(shoot, "p", 3);
    add_source(shoot, "EV");
    engine->scan();
    engine->set_notice("before");
    service.set_complete_reply(FakeService::Reply{401, ""});
    std::atomic<bool> once{false};
    service.set_complete_hook([&] {
        if (!once.exchange(true)) connect("EV", kNewToken);
    });

    EXPECT_EQ(engine->upload_batch(), 3u);
    service.set_complete_hook({});
    service.set_complete_reply(std::nullopt);

    EXPECT_EQ(rows_of("EV"), (std::vector<std::string>{"p0.jpg queued", "p1.jpg queued", "p2.jpg queued"}));
    for (const DbRow& r : rows()) {
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.attempts, 0);
    }
    auto status = engine->status();
    ASSERT_EQ(status.connections.size(), 1u);
    EXPECT_TRUE(status.connections[0].active);
    EXPECT_EQ(status.notice, "before");
    EXPECT_EQ(engine->links().at("EV"), kNewToken);
    EXPECT_EQ(service.stored().size(), 3u);

    EXPECT_EQ(engine->upload_batch(), 3u);
    EXPECT_EQ(service.authorizations().back(), std::string("Connector ") + kNewToken);
    EXPECT_EQ(rows_of("EV"),
              (std::vector<std::string>{"p0.jpg uploaded", "p1.jpg uploaded", "p2.jpg uploaded"}));

    // A refusal of the token the event still has turns the link off as before.
    photos(shoot, "q", 1);
    engine->scan();
    service.set_complete_reply(FakeService::Reply{401, ""});
    EXPECT_EQ(engine->upload_batch(), 1u);
    status = engine->status();
    EXPECT_FALSE(status.connections[0].active);
    EXPECT_EQ(status.notice, kLinkOffText);
}

// A refusal that arrives after the user changed the event's link meanwhile is about a link that no longer
// stands, whichever way it changed: pasted again with the very same text (the token still matches, only
// the reconnect tells), or disconnected (no connect at all, only the token tells). Nothing is turned off
// and the page is not told that the link was.
TEST_F(WithdrawTest, ARefusalAfterTheUserChangedTheLinkTurnsNothingOff) {
    struct Case {
        const char* name;
        std::function<void()> change;  // while the confirmation is under way
        std::vector<std::string> left;
        bool listed;  // the event's connection, active, in the snapshot
    };
    const Case cases[] = {
        {"connected again with the same link",
         [this] { connect("EV", kToken); },
         {"p0.jpg queued", "p1.jpg queued"},
         true},
        {"disconnected", [this] { engine->disconnect("EV"); }, {}, false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reopen();
        connect("EV", kToken);
        keep_a_link_turned_off();  // the service's notice is seen whatever else is left
        const std::filesystem::path shoot = tmp / ("shoot" + std::to_string(round++));
        photos(shoot, "p", 2);
        add_source(shoot, "EV");
        engine->scan();
        engine->set_notice("before");
        service.set_complete_reply(FakeService::Reply{401, ""});
        service.set_complete_hook(change_after(1, c.change));

        EXPECT_EQ(engine->upload_batch(), 2u);
        service.set_complete_hook({});
        service.set_complete_reply(std::nullopt);

        EXPECT_EQ(rows_of("EV"), c.left);
        for (const DbRow& r : rows()) EXPECT_EQ(r.attempts, 0) << r.path;
        const auto status = engine->status();
        EXPECT_EQ(status.notice, "before");
        std::vector<std::string> active;
        for (const EventConnection& e : status.connections) {
            if (e.active) active.push_back(e.event_code);
        }
        EXPECT_EQ(active, c.listed ? std::vector<std::string>{"EV"} : std::vector<std::string>{});
    }
}

// The real loops at scale: a folder of 2,000 photos is removed as soon as its first photo has a row.
// From the moment the removal returns no row of it appears, at most the batch in flight reaches
// storage, and nothing of it waits in the queue. A photo dropped afterwards into a second source (walked
// after the first, and claimed after anything of the first) shows when the loops are past the removal.
TEST_F(WithdrawTest, RemovalHoldsWithTheRealLoopsAtScale) {
    open(service.base_url());
    connect("EV");
    const std::filesystem::path shoot = tmp / "shoot";
    const std::filesystem::path later = tmp / "later";
    photos(shoot, "a", 2000);
    std::filesystem::create_directories(later);
    const std::int64_t id = add_source(shoot, "EV");
    add_source(later, "EV");
    Engine::start(engine);

    ASSERT_TRUE(eventually([&] { return !rows().empty(); }));
    ASSERT_TRUE(engine->remove_source(id));
    const int sent_at_removal = service.storage_requests();
    std::set<std::int64_t> left_at_removal;
    for (const DbRow& r : rows()) left_at_removal.insert(r.id);

    const std::string sentinel = photo(later / "sentinel.jpg", "the photo after");
    const bool passed = eventually([&] {
        const auto all = rows();
        return std::any_of(all.begin(), all.end(),
                           [&](const DbRow& r) { return r.path == sentinel && r.status == "uploaded"; });
    });
    engine->set_paused(true);
    ASSERT_TRUE(passed) << "the photo after the removal was never uploaded";

    int uploaded = 0;
    for (const DbRow& r : rows()) {
        if (r.path == sentinel) continue;
        EXPECT_TRUE(left_at_removal.count(r.id)) << r.path << " recorded after the removal";
        EXPECT_EQ(r.status, "uploaded") << r.path;
        ++uploaded;
    }
    // The batch in flight at the removal may still send its photos; nothing after it.
    EXPECT_LE(service.storage_requests() - sent_at_removal, static_cast<int>(Engine::kBatchLimit) + 1);
    std::cerr << "removed after " << left_at_removal.size() << " rows; " << uploaded << " uploaded, "
              << service.storage_requests() - sent_at_removal << " storage posts after the removal\n";

    // The loops end before the fake and the folders go away.
    engine->stop();
}

}  // namespace
}  // namespace zu::test
