// The seven commands through the shell's bridge: JSON arguments in, JSON replies or rejections out.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "common/guarded.h"
#include "lib/saved_links.h"
#include "lib_fixture.h"
#include "support/gate.h"

namespace zu::test {
namespace {

using shell::Answer;

class DispatcherTest : public AppTest {
  protected:
    // One call; runs the "connect" task when one was spawned; the answer.
    Answer call(const std::string& command, const std::string& args = "{}") {
        auto answer = app_->invoke(command, args);
        app_->run_spawned();
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << command;
        return answer.get();
    }
    void expect_reply(const std::string& command, const std::string& args, const std::string& json) {
        const Answer a = call(command, args);
        EXPECT_TRUE(a.ok) << command << " " << args << " -> " << a.json;
        EXPECT_EQ(a.json, json) << command << " " << args;
    }
    // The rejection's text (the answer is a JSON string).
    std::string rejection(const std::string& command, const std::string& args = "{}") {
        const Answer a = call(command, args);
        EXPECT_FALSE(a.ok) << command << " " << args << " -> " << a.json;
        auto text = nlohmann::json::parse(a.json, nullptr, false);
        EXPECT_TRUE(text.is_string()) << a.json;
        return text.is_string() ? text.get<std::string>() : a.json;
    }
    std::string folder(const std::string& name) {
        const auto path = dir_ / "photos" / name;
        std::filesystem::create_directories(path);
        return path.string();
    }
    std::string args_for(const std::string& path, const std::string& event, const std::string& kind) {
        return nlohmann::json{{"path", path}, {"eventCode", event}, {"kind", kind}}.dump();
    }
};

class NoStateTest : public DispatcherTest {
  protected:
    void SetUp() override {
        register_state_ = false;
        DispatcherTest::SetUp();
    }
};

TEST_F(DispatcherTest, NamesMatchByteForByte) {
    for (const char* name : {"Status", "STATUS", "status ", "", "plugin_status"}) {
        EXPECT_EQ(rejection(name), "Command " + std::string(name) + " not found");
    }
}

TEST_F(NoStateTest, CommandsBeforeTheStateIsRegisteredNameAppAndTheCommand) {
    for (const char* name : {"status", "set_paused", "connect"}) {
        const std::string text = rejection(name, R"({"paused":true,"link":"x"})");
        EXPECT_NE(text.find("app"), std::string::npos) << text;
        EXPECT_NE(text.find(name), std::string::npos) << text;
    }
}

TEST_F(DispatcherTest, ArgumentsAreTypedStrictlyAndReadInOrder) {
    ASSERT_TRUE(store_of(engine())->save_connection(LinkInfo{"E1", "Wedding", "Studio", "Link"}));
    struct Case {
        const char* command;
        const char* args;
        const char* key;  // the key the rejection names; nullptr for accepted
    };
    const Case cases[] = {
        {"set_paused", R"({"paused":1})", "paused"},
        {"set_paused", R"({"paused":"true"})", "paused"},
        {"set_paused", R"({"paused":null})", "paused"},
        {"set_paused", R"({})", "paused"},
        {"remove_source", R"({"id":1.5})", "id"},
        {"remove_source", R"({"id":"5"})", "id"},
        {"remove_source", R"({"id":1e2})", "id"},
        {"remove_source", R"({"id":9223372036854775808})", "id"},
        {"remove_source", R"({"id":-5})", nullptr},
        {"remove_source", R"({"id":-9223372036854775808})", nullptr},
        {"remove_source", R"({"id":9223372036854775807})", nullptr},
        {"add_source", R"({"path":"/nowhere","eventCode":"E1"})", "kind"},
        {"add_source", R"({"kind":"folder"})", "path"},
        {"add_source", R"({"path":5,"eventCode":"E1","kind":"folder"})", "path"},
        {"add_source", R"({"path":"/nowhere","event_code":"E1","kind":"folder"})", "eventCode"},
        {"disconnect", R"({"event_code":"E1"})", "eventCode"},
        {"disconnect", R"({"eventCode":["E1"]})", "eventCode"},
        {"status", R"({"anything":[1,2]})", nullptr},
        {"retry_failed", R"({"x":1})", nullptr},
        {"connect", R"({"url":"x"})", "link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        const Answer a = call(c.command, c.args);
        if (c.key == nullptr) {
            EXPECT_TRUE(a.ok) << a.json;
            continue;
        }
        ASSERT_FALSE(a.ok);
        const std::string text = nlohmann::json::parse(a.json).get<std::string>();
        EXPECT_NE(text.find(std::string("`") + c.key + "`"), std::string::npos) << text;
        EXPECT_NE(text.find(c.command), std::string::npos) << text;
    }
    // Nothing ran for the refused calls: still connected, not paused, no source.
    EXPECT_EQ(store_of(engine())->list_connections()->size(), 1u);
    EXPECT_FALSE(engine().paused());
    EXPECT_TRUE(store_of(engine())->source_summaries()->empty());
}

TEST_F(DispatcherTest, AddSourceChecksTheFolderThenTheEvent) {
    ASSERT_TRUE(store_of(engine())->save_connection(LinkInfo{"E1", "Wedding", "Studio", "Link"}));
    ASSERT_TRUE(store_of(engine())->save_connection(LinkInfo{"OFF", "Party", "Studio", "Link"}));
    ASSERT_TRUE(store_of(engine())->deactivate_connection("OFF"));
    write_file(dir_ / "photos/file.jpg", "x");
    const std::string cant_open = "That folder can't be opened.";
    const std::string connect_first = "Connect that event first.";
    struct Case {
        std::string path, event, kind, error;
    };
    const Case cases[] = {
        {(dir_ / "photos/file.jpg").string(), "NOPE", "folder", cant_open},
        {(dir_ / "missing").string(), "E1", "folder", cant_open},
        {"", "E1", "folder", cant_open},
        {folder("a"), "e1", "folder", connect_first},
        {folder("a"), "", "folder", connect_first},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.event);
        EXPECT_EQ(rejection("add_source", args_for(c.path, c.event, c.kind)), c.error);
    }
    EXPECT_TRUE(store_of(engine())->source_summaries()->empty());

    // Kind "card" only for exactly "card"; an inactive event still takes sources; one row per path.
    expect_reply("add_source", args_for(folder("b"), "E1", "Card"), "null");
    expect_reply("add_source", args_for(folder("c"), "E1", "card"), "null");
    expect_reply("add_source", args_for(folder("d"), "OFF", ""), "null");
    expect_reply("add_source", args_for(folder("b"), "OFF", "card"), "null");
    expect_reply("add_source", args_for(folder("b") + "/", "E1", "folder"), "null");
    auto sources = store_of(engine())->source_summaries();
    ASSERT_TRUE(sources);
    ASSERT_EQ(sources->size(), 4u);
    EXPECT_EQ((*sources)[0].id, 1);
    EXPECT_EQ((*sources)[0].event_code, "OFF");
    EXPECT_EQ((*sources)[0].event_name, "Party");
    EXPECT_EQ((*sources)[0].kind, "card");
    EXPECT_EQ((*sources)[1].kind, "card");
    EXPECT_EQ((*sources)[2].kind, "folder");
    EXPECT_EQ((*sources)[3].path, folder("b") + "/");
}

TEST_F(DispatcherTest, QueueCommandsReplyWithTheirValues) {
    ASSERT_TRUE(store_of(engine())->upsert_source("/pics/Photos", "E1", "Wedding", SourceKind::Folder));
    for (const auto& [path, status] : {std::pair{"/pics/Photos2/a.jpg", FileStatus::Queued},
                                       {"/pics/Photos/b.jpg", FileStatus::Failed},
                                       {"/pics/Photos/c.jpg", FileStatus::Failed},
                                       {"/pics/Photos/d.jpg", FileStatus::Uploaded}}) {
        ASSERT_TRUE(store_of(engine())->insert_file(path, 1, 1, "f", "E1", status, ""));
    }
    expect_reply("retry_failed", "{}", "2");
    expect_reply("retry_failed", "{}", "0");
    expect_reply("remove_source", R"({"id":42})", "null");
    expect_reply("remove_source", R"({"id":1})", "null");
    EXPECT_EQ(store_of(engine())->counts()->uploaded, 1);
    EXPECT_EQ(store_of(engine())->counts()->queued, 0);

    expect_reply("set_paused", R"({"paused":true})", "null");
    EXPECT_TRUE(engine().paused());
    EXPECT_EQ(store_of(engine())->get_setting("paused"), "1");
    expect_reply("set_paused", R"({"paused":false})", "null");
    EXPECT_FALSE(engine().paused());

    const Answer status = call("status");
    EXPECT_TRUE(status.ok);
    EXPECT_EQ(status.json, status_json(engine().status()));
}

TEST_F(DispatcherTest, StoreErrorsReachThePageAsTheDatabaseSaysThem) {
    // A trigger that refuses the statement stands in for a failing database.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "data/uploader.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(
            db,
            "CREATE TRIGGER no_retry BEFORE UPDATE ON files BEGIN SELECT RAISE(ABORT, 'disk says no'); END;"
            "CREATE TRIGGER no_remove BEFORE DELETE ON sources BEGIN SELECT RAISE(ABORT, 'locked by "
            "policy'); END;",
            nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
    ASSERT_TRUE(store_of(engine())->insert_file("/p/a.jpg", 1, 1, "f", "E1", FileStatus::Failed, ""));
    ASSERT_TRUE(store_of(engine())->upsert_source("/p", "E1", "W", SourceKind::Folder));
    EXPECT_EQ(rejection("retry_failed"), "disk says no");
    EXPECT_EQ(rejection("remove_source", R"({"id":1})"), "locked by policy");
}

TEST_F(DispatcherTest, DisconnectForgetsTheEventAndRewritesTheSavedLinks) {
    ASSERT_TRUE(store_of(engine())->save_connection(LinkInfo{"E1", "Wedding", "Studio", "Link"}));
    engine().set_links({{"E1", kToken}, {"E2", kToken}});
    expect_reply("disconnect", R"({"eventCode":"E1"})", "null");
    EXPECT_TRUE(store_of(engine())->list_connections()->empty());
    EXPECT_TRUE(eventually([&] { return links_->get() == links_json({{"E2", kToken}}); }));
    expect_reply("disconnect", R"({"eventCode":"NOT-CONNECTED"})", "null");
    EXPECT_TRUE(eventually([&] { return links_->writes() == 2; }));
    EXPECT_EQ(links_->get(), links_json({{"E2", kToken}}));
}

// Holds the store lock on a thread of its own until released. Should the code under test wait for the
// lock on the calling thread, the hold gives up after a while, so that the test fails instead of hanging,
// and says so.
class StoreHold {
  public:
    explicit StoreHold(Engine& engine)
        : thread_([this, &engine] {
              auto store = store_of(engine);
              held_.set_value();
              auto state = state_.lock();
              state->gave_up = !state.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20),
                                                 [&] { return state->released; });
          }) {
        held_.get_future().wait();
    }
    ~StoreHold() {
        release();
        thread_.join();
    }
    void release() {
        state_.lock()->released = true;
        state_.notify_all();
    }
    bool gave_up() { return state_.lock()->gave_up; }

  private:
    struct State {
        bool released = false;
        bool gave_up = false;
    };
    Guarded<State> state_;
    std::promise<void> held_;
    std::thread thread_;
};

// "status" through the dispatcher of a shell whose tasks run on threads of their own, as the real
// shell's do; the test's thread plays the main thread.
class StatusTest : public LibTest {
  protected:
    struct Answered {
        Answer answer;
        std::thread::id thread;
        std::string notice() const {
            return nlohmann::json::parse(answer.json).at("notice").get<std::string>();
        }
    };

    void SetUp() override {
        LibTest::SetUp();
        app_ = std::make_unique<shell::test::TestApp>(
            config::make_context([](std::string_view) { return std::nullopt; }), dir_ / "shell",
            shell::test::TestApp::SpawnMode::Detached);
        shell::Builder builder;
        builder.invoke_handler(invoke_handler);
        builder.setup([this](shell::App& app) -> tl::expected<void, std::string> {
            app.manage(shell::ManagedState::of(std::make_shared<AppState>(AppState{engine_, saved_})));
            return {};
        });
        ASSERT_TRUE(app_->start(std::move(builder)));
    }

    // One "status" call into the dispatcher; `then` runs in the answer, on the answering thread, before
    // the returned future is ready (so what it changes is in place once the caller sees the answer).
    std::future<Answered> status_call(std::function<void()> then = [] {}) {
        auto done = std::make_shared<std::promise<Answered>>();
        auto answered = done->get_future();
        shell::Invocation call{"status", "{}", nlohmann::json::object(), app_->state(),
                               shell::Reply("status", [done, then](Answer a) {
                                   then();
                                   done->set_value({std::move(a), std::this_thread::get_id()});
                               })};
        EXPECT_TRUE(invoke_handler(*app_, call));
        return answered;
    }

    static Answered get(std::future<Answered>& f) {
        EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return f.get();
    }

    std::unique_ptr<shell::test::TestApp> app_;
};

TEST_F(StatusTest, TheSnapshotIsTakenOffTheMainThreadWhichReturnsAtOnce) {
    std::future<Answered> answered;
    {
        StoreHold hold(engine());
        answered = status_call();
        // Back while the store is still held: the snapshot waits for it elsewhere.
        EXPECT_FALSE(hold.gave_up()) << "the main thread waited for the store";
        EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    }
    const Answered a = get(answered);
    EXPECT_TRUE(a.answer.ok);
    EXPECT_EQ(a.answer.json, status_json(engine().status()));
    EXPECT_NE(a.thread, std::this_thread::get_id());
}

TEST_F(StatusTest, CallsDuringASnapshotShareTheNextOneAndNoneGetsAnOlderOne) {
    // Each answer changes the notice as it is given, so the notice in a reply tells which snapshot
    // answered it: one taken before an earlier answer, or after.
    keep_a_photo_pending();
    std::vector<std::future<Answered>> later;
    std::future<Answered> first;
    {
        StoreHold hold(engine());
        first = status_call([this] { engine().set_notice("first answered"); });
        for (int i = 0; i < 5; ++i) {
            later.push_back(status_call([this, i] { engine().set_notice("answered " + std::to_string(i)); }));
        }
    }
    const Answered a = get(first);
    EXPECT_EQ(a.notice(), "");
    EXPECT_NE(a.thread, std::this_thread::get_id());
    std::string shared;
    for (auto& f : later) {
        const Answered b = get(f);
        // Arrived while the first snapshot was taken: not answered by it, but by one taken after it.
        EXPECT_EQ(b.notice(), "first answered");
        // One snapshot for all of them, although each answer changed the notice.
        if (shared.empty()) shared = b.answer.json;
        EXPECT_EQ(b.answer.json, shared);
        EXPECT_NE(b.thread, std::this_thread::get_id());
    }
    // Once nothing waits, the next call gets a snapshot of its own.
    auto next = status_call();
    EXPECT_EQ(get(next).notice(), "answered 4");
}

// A command never waits for a snapshot: while one is held after its read began (as a snapshot of a
// large database takes a while), "set_paused" is answered and has taken effect; the snapshot, let go
// afterwards, answers the moment it began.
class HeldSnapshotTest : public StatusTest {
  protected:
    void SetUp() override {
        snapshot_seam_ = Gate::seam(gate_);
        StatusTest::SetUp();
    }
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(HeldSnapshotTest, ACommandIsAnsweredWhileASnapshotIsUnderWay) {
    auto snapshot = status_call();
    gate_->wait_until_held();
    auto paused = app_->invoke("set_paused", R"({"paused":true})");
    ASSERT_EQ(paused.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "it waited";
    EXPECT_TRUE(paused.get().ok);
    EXPECT_TRUE(engine().paused());
    EXPECT_EQ(store_of(engine())->get_setting("paused"), "1");
    gate_->release();
    const Answered a = get(snapshot);
    EXPECT_TRUE(a.answer.ok);
}

// The commands run off the main thread, one at a time in the order they came: the main thread is back
// at once while the store is held, and each answer comes after the ones before it.
TEST_F(StatusTest, CommandsRunInTheOrderTheyCameWithoutTheMainThreadWaiting) {
    ASSERT_TRUE(store_of(engine())->save_connection(LinkInfo{"E1", "Wedding", "Studio", "Link"}));
    const std::filesystem::path folder = dir_ / "photos";
    std::filesystem::create_directories(folder);
    std::vector<std::future<Answer>> answers;
    {
        StoreHold hold(engine());
        answers.push_back(app_->invoke(
            "add_source",
            nlohmann::json{{"path", folder.string()}, {"eventCode", "E1"}, {"kind", "folder"}}.dump()));
        answers.push_back(app_->invoke("remove_source", R"({"id":1})"));
        answers.push_back(app_->invoke("set_paused", R"({"paused":true})"));
        EXPECT_FALSE(hold.gave_up()) << "the main thread waited for the store";
        EXPECT_EQ(answers.back().wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    }
    for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_TRUE(answer.get().ok);
    }
    // Added, then removed: in any other order the source would still be there.
    EXPECT_TRUE(store_of(engine())->list_sources()->empty());
    EXPECT_TRUE(engine().paused());
}

}  // namespace
}  // namespace zu::test
