// The engine's construction, its shared state and its two loops.
#include <chrono>
#include <future>
#include <thread>

#include "engine_fixture.h"
#include "fake_service.h"
#include "support/eventually.h"

namespace zu::test {
namespace {

using namespace std::chrono_literals;

// A pass rests four times the CPU time it worked, at least the tick period and at most two: a first walk
// of a large tree keeps the scan to a fifth of a core, and no pass, however long it worked or waited,
// puts the next one off for longer than two ticks (a pass that waited used next to no CPU time).
TEST(TickRest, FourTimesThePassCpuTimeBetweenOneAndTwoTicks) {
    struct Case {
        std::chrono::milliseconds pass_cpu;
        std::chrono::milliseconds rest;
    };
    const Case cases[] = {{0ms, 4000ms},    {1000ms, 4000ms}, {1500ms, 6000ms},
                          {2000ms, 8000ms}, {10s, 8000ms},    {std::chrono::hours(1), 8000ms}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pass_cpu.count());
        EXPECT_EQ(Engine::tick_rest(4000ms, c.pass_cpu), c.rest);
    }
}

TEST_F(EngineTest, StartsPausedOnlyForTheExactSettingOne) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        bool paused;
    };
    const Case cases[] = {
        {"no setting", std::nullopt, false},
        {"one", "1", true},
        {"zero", "0", false},
        {"empty", "", false},
        {"true", "true", false},
        {"blank before one", " 1", false},
        {"one and newline", "1\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data_dir);
        if (c.stored) {
            auto store = Store::open(data_dir);
            ASSERT_TRUE(store);
            ASSERT_TRUE(store->set_setting("paused", *c.stored));
        }
        open();
        EXPECT_EQ(engine->paused(), c.paused);
        EXPECT_EQ(engine->status().paused, c.paused);
        engine.reset();
    }
}

TEST_F(EngineTest, CreateFailsWithTheStoresOwnMessage) {
    // A file where the data folder should be: the store cannot be opened.
    write_file(data_dir, "not a folder");
    const auto direct = Store::open(data_dir);
    ASSERT_FALSE(direct);

    EngineOptions options;
    options.data_dir = data_dir;
    options.api_base_url = "http://127.0.0.1:9";
    const auto made = Engine::create(options);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "Could not open the uploader's data: " + direct.error().text());
}

TEST_F(EngineTest, PauseKeepsWaitTimesAndResumeMakesQueuedFilesDue) {
    open();
    {
        auto store = store_of(*engine);
        ASSERT_TRUE(store->insert_file("/p/a.jpg", 1, 1, "fa", "EV", FileStatus::Queued, ""));
        ASSERT_TRUE(store->insert_file("/p/b.jpg", 1, 1, "fb", "EV", FileStatus::Queued, ""));
        ASSERT_TRUE(store->requeue_with_backoff(1, "No connection"));
        ASSERT_TRUE(store->insert_file("/p/c.jpg", 1, 1, "fc", "EV", FileStatus::Failed, "x"));
    }
    const auto waiting = row("/p/a.jpg").next_try;
    ASSERT_EQ(waiting, kNow + 5);

    engine->set_paused(true);
    EXPECT_TRUE(engine->paused());
    EXPECT_EQ(store_of(*engine)->get_setting("paused"), "1");
    EXPECT_EQ(row("/p/a.jpg").next_try, waiting);

    engine->set_paused(false);
    EXPECT_FALSE(engine->paused());
    EXPECT_EQ(store_of(*engine)->get_setting("paused"), "0");
    EXPECT_EQ(row("/p/a.jpg").next_try, 0);
    EXPECT_EQ(row("/p/a.jpg").attempts, 1);

    // A resume while not paused still makes waiting files due.
    ASSERT_TRUE(store_of(*engine)->requeue_with_backoff(1, "No connection"));
    engine->set_paused(false);
    EXPECT_EQ(row("/p/a.jpg").next_try, 0);
    EXPECT_EQ(row("/p/c.jpg").status, "failed");
}

TEST_F(EngineTest, DisconnectDropsTheTokenAndThePendingFilesOfTheEvent) {
    open();
    connect("EV");
    connect("OTHER");
    add_source(tmp / "in", "EV");
    {
        auto store = store_of(*engine);
        ASSERT_TRUE(store->insert_file("/in/q.jpg", 1, 1, "f1", "EV", FileStatus::Queued, ""));
        ASSERT_TRUE(store->insert_file("/in/u.jpg", 1, 1, "f2", "EV", FileStatus::Uploaded, ""));
        ASSERT_TRUE(store->insert_file("/in/o.jpg", 1, 1, "f3", "OTHER", FileStatus::Queued, ""));
    }
    const auto copy = engine->links();

    engine->disconnect("EV");
    EXPECT_EQ(engine->links(), (std::map<std::string, std::string>{{"OTHER", "zu_token_of_event_OTHER"}}));
    std::vector<std::string> left;
    for (const DbRow& r : rows()) left.push_back(r.path);
    EXPECT_EQ(left, (std::vector<std::string>{"/in/u.jpg", "/in/o.jpg"}));
    const auto status = engine->status();
    EXPECT_TRUE(status.sources.empty());
    ASSERT_EQ(status.connections.size(), 1u);
    EXPECT_EQ(status.connections[0].event_code, "OTHER");
    // The copy taken before is not touched by the change.
    EXPECT_EQ(copy.size(), 2u);

    // An event without a token: the map stays as it is, the statements still run.
    ASSERT_TRUE(store_of(*engine)->insert_file("/x/n.jpg", 1, 1, "f4", "NONE", FileStatus::Queued, ""));
    engine->disconnect("NONE");
    EXPECT_EQ(engine->links().size(), 1u);
    EXPECT_EQ(rows().size(), 2u);
}

TEST_F(EngineTest, SetLinksReplacesTheWholeMap) {
    open();
    connect("A", "zu_aaaaaaaaaaaaaaaaaaaa");
    engine->set_links({{"B", "zu_bbbbbbbbbbbbbbbbbbbb"}});
    EXPECT_EQ(engine->links(), (std::map<std::string, std::string>{{"B", "zu_bbbbbbbbbbbbbbbbbbbb"}}));
    connect("B", "zu_cccccccccccccccccccc");
    EXPECT_EQ(engine->links().at("B"), "zu_cccccccccccccccccccc");
}

// The token goes in before the connection is stored; when the store refuses the connection, the
// event keeps the token it had (or none), never the new one.
TEST_F(EngineTest, ConnectThatCannotBeStoredKeepsTheEarlierToken) {
    open();
    connect("A", "zu_aaaaaaaaaaaaaaaaaaaa");
    exec(
        "CREATE TRIGGER refuse_update BEFORE UPDATE ON connections BEGIN SELECT RAISE(ABORT, 'refused'); END;"
        "CREATE TRIGGER refuse_insert BEFORE INSERT ON connections BEGIN SELECT RAISE(ABORT, 'refused'); "
        "END;");
    const auto again = engine->connect(LinkInfo{"A", "Event A", "", ""}, "zu_zzzzzzzzzzzzzzzzzzzz");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "refused");
    const auto first = engine->connect(LinkInfo{"B", "Event B", "", ""}, "zu_bbbbbbbbbbbbbbbbbbbb");
    ASSERT_FALSE(first);
    EXPECT_EQ(engine->links(), (std::map<std::string, std::string>{{"A", "zu_aaaaaaaaaaaaaaaaaaaa"}}));
}

// A step of the connect command through lock_store works on the engine's store, and its outcome counts
// as any write of the engine's: a failure for the data folder's sake is told, a write that wrote clears it.
TEST_F(EngineTest, AStepThroughLockStoreIsJudgedAsTheEnginesOwnWrite) {
    open();
    const auto full = engine->lock_store("a step", [](Store&) -> StoreResult<void> {
        return tl::unexpected(StoreError{13, "database or disk is full"});  // SQLITE_FULL
    });
    ASSERT_FALSE(full);
    EXPECT_EQ(engine->status().notice.rfind("Can't save to the data folder ", 0), 0u)
        << engine->status().notice;

    ASSERT_TRUE(
        engine->lock_store("set_setting", [](Store& store) { return store.set_setting("paused", "1"); }));
    EXPECT_EQ(engine->status().notice, "");
    EXPECT_EQ(store_of(*engine)->get_setting("paused"), "1");
}

// The loops themselves: photos dropped into a source flow to the service with nobody calling scan
// or upload_batch; pausing holds the worker back while the scan goes on.
TEST_F(EngineTest, LoopsCarryPhotosToTheServiceOnTheirOwn) {
    FakeService service;
    open(service.base_url());
    connect("EV");
    add_source(tmp / "in", "EV");
    engine->set_paused(true);
    Engine::start(engine);

    const std::string first = photo(tmp / "in" / "first.jpg", "first photo");
    ASSERT_TRUE(eventually([&] { return engine->status().counts.queued == 1; }));
    // Later passes see later files.
    const std::string second = photo(tmp / "in" / "second.jpg", "second photo");
    ASSERT_TRUE(eventually([&] { return engine->status().counts.queued == 2; }));
    EXPECT_EQ(service.target_requests(), 0);

    engine->set_paused(false);
    ASSERT_TRUE(eventually([&] { return engine->status().counts.uploaded == 2; }));
    EXPECT_EQ(engine->status().session_uploaded, 2u);
    EXPECT_EQ(service.stored().size(), 2u);

    // The loops end before the fake and the folder go away.
    engine->stop();
}

// stop() ends the loops in the middle of their rests: a test ends its loops before what they use goes.
TEST_F(EngineTest, StopEndsTheLoopsInTheMiddleOfTheirRests) {
    tick_period = std::chrono::hours(1);
    idle_period = std::chrono::hours(1);
    open();
    connect("EV");
    add_source(tmp / "in", "EV");
    photo(tmp / "in" / "a.jpg", "a");
    Engine::start(engine);
    // The first pass is over once the photo has its row: the tick loop rests for an hour from then.
    ASSERT_TRUE(eventually([&] { return engine->status().counts.queued == 1; }));
    auto stopped = std::async(std::launch::async, [this] { engine->stop(); });
    EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready) << "stop() waited out a rest";
}

}  // namespace
}  // namespace zu::test
