// The page bridge through the in-process shell: access, the dispatcher's contract, answers exactly
// once, and the plugin commands of the page services.
#include <gtest/gtest.h>

#include <fstream>

#include "config/app_config.h"
#include "shell/test_shell.h"
#include "support/temp_dir.h"

namespace {

using zu::shell::Answer;
using zu::shell::App;
using zu::shell::Invocation;
using zu::shell::test::TestApp;

// Tests the page bridge through TestApp, the in-process shell. A call made with invoke passes the
// access check, then goes to a registered page service or to the test's dispatcher, and comes back
// as a future Answer holding ok and JSON text. BridgeTest builds a shell with the dialog,
// notification, opener and autostart services and, by default, a dispatcher that keeps a copy of
// every call and answers only status. Engine is a marker type put into managed state to show that
// state reaches the dispatcher. The last test checks the double's start order, close handling and
// second start.
struct Engine {
    int id = 7;
};

// Waits at most five seconds and records a failure if the answer is late, then still calls get,
// which blocks until an answer arrives.
Answer get(std::future<Answer> f) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return f.get();
}

class BridgeTest : public ::testing::Test {
  protected:
    zu::test::TempDir dir;
    // The shell double keeps its files under the temporary folder, which is where
    // AutostartRoundTripThroughThePage finds the autostart entry.
    TestApp app{zu::config::make_context(nullptr), dir.path()};
    std::vector<Invocation> seen;

    // Passing a handler replaces the default one. The default returns false for everything but
    // status, and it answers status with member z before a to show that member order survives.
    void start(zu::shell::CommandHandler handler = nullptr) {
        zu::shell::Builder builder;
        builder.dialog().notification().opener(true).autostart({});
        builder.invoke_handler(handler ? handler : [this](App&, Invocation& call) {
            seen.push_back(call);
            if (call.command != "status") return false;
            call.reply.resolve(nlohmann::ordered_json{{"z", 1}, {"a", 2}});
            return true;
        });
        ASSERT_TRUE(app.start(std::move(builder)));
    }
};

TEST_F(BridgeTest, OwnCommandsReachTheDispatcherWithArgumentsAndState) {
    start();
    // State managed after start still reaches later calls, and state.get<T> gives null for a type
    // that was never managed, such as int here.
    app.manage(zu::shell::ManagedState::of(std::make_shared<Engine>()));
    const Answer a = get(app.invoke("status", R"({"b":1,"a":[true]})"));
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.json, R"({"z":1,"a":2})");  // members in the order the command gave them
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].args_text, R"({"b":1,"a":[true]})");
    EXPECT_EQ(seen[0].args["a"][0], true);
    ASSERT_TRUE(seen[0].state.get<Engine>());
    EXPECT_EQ(seen[0].state.get<Engine>()->id, 7);
    EXPECT_FALSE(seen[0].state.get<int>());
}

TEST_F(BridgeTest, UnknownCommandsAreNotFoundNamingTheCommandAsSent) {
    start();
    // Names must match exactly, so a change of case, a trailing space, the empty name and a bare
    // plugin are all not found, and each error quotes the name as it was sent.
    for (const char* name : {"Status", "STATUS", "status ", "", "plugin"}) {
        SCOPED_TRACE(name);
        const Answer a = get(app.invoke(name));
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.json, nlohmann::json("Command " + std::string(name) + " not found").dump());
    }
}

// Calls are refused either by access or by their arguments, which must parse as a JSON object, and
// each error names the command. seen staying empty shows the dispatcher never ran.
TEST_F(BridgeTest, RefusedCallsNeverReachTheDispatcher) {
    start();
    struct Case {
        const char* name;
        std::string command;
        zu::shell::Caller caller;
        std::string args;
    } cases[] = {
        {"own command from a remote page", "status", {"main", false}, "{}"},
        {"plugin command not granted", "plugin:window|set_title", {"main", true}, R"({"title":"x"})"},
        {"granted plugin command from another window", "plugin:dialog|open", {"other", true}, "{}"},
        {"arguments that are not an object", "status", {"main", true}, "[1]"},
        {"arguments that are not JSON", "status", {"main", true}, "{"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = get(app.invoke(c.command, c.args, c.caller));
        EXPECT_FALSE(a.ok);
        EXPECT_NE(a.json.find(c.command), std::string::npos) << a.json;
    }
    EXPECT_TRUE(seen.empty());
}

// The reply is copied into the spawned task and answers from there. Only its first resolve or
// reject counts, and later ones return false. The future stays unready until run_spawned runs the
// queued task, which it reports as one.
TEST_F(BridgeTest, AnsweredExactlyOnceFromAnyThread) {
    std::vector<zu::shell::Reply> kept;
    start([&](App& a, Invocation& call) {
        if (call.command == "later") {
            a.spawn([reply = call.reply] {
                EXPECT_TRUE(reply.resolve(1));
                EXPECT_FALSE(reply.resolve(2));
                EXPECT_FALSE(reply.reject("late"));
            });
            return true;
        }
        if (call.command == "forgotten") return true;  // handled, but never answered
        if (call.command == "throws") throw std::runtime_error("boom");
        return false;
    });
    auto later = app.invoke("later");
    EXPECT_EQ(later.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(app.run_spawned(), 1);
    const Answer a = get(std::move(later));
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.json, "1");

    // The page must not wait forever on a call nobody answers.
    const Answer dropped = get(app.invoke("forgotten"));
    // A handler that returns true without answering still ends in a failed answer that names the
    // command.
    EXPECT_FALSE(dropped.ok);
    EXPECT_NE(dropped.json.find("forgotten"), std::string::npos);

    const Answer thrown = get(app.invoke("throws"));
    EXPECT_FALSE(thrown.ok);
    // An exception from the handler becomes a failure that reads Command, the name, failed, and
    // then the exception's message.
    EXPECT_EQ(thrown.json, nlohmann::json("Command throws failed: boom").dump());
}

TEST_F(BridgeTest, RejectionTextIsAJsonString) {
    start([](App&, Invocation& call) {
        call.reply.reject("That folder can't be opened. \"quoted\"\n");
        return true;
    });
    const Answer a = get(app.invoke("add_source"));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(nlohmann::json::parse(a.json), "That folder can't be opened. \"quoted\"\n");
}

// is_enabled answers the JSON literals false and true, and writing or removing the entry is
// visible on disk in between.
TEST_F(BridgeTest, AutostartRoundTripThroughThePage) {
    start();
    EXPECT_EQ(get(app.invoke("plugin:autostart|is_enabled")).json, "false");
    EXPECT_TRUE(get(app.invoke("plugin:autostart|enable")).ok);
    EXPECT_EQ(get(app.invoke("plugin:autostart|is_enabled")).json, "true");
    EXPECT_TRUE(std::filesystem::exists(dir / "autostart/com.kestravo.zorbets.uploader.desktop"));
    EXPECT_TRUE(get(app.invoke("plugin:autostart|disable")).ok);
    EXPECT_TRUE(get(app.invoke("plugin:autostart|disable")).ok);  // nothing to remove is fine
    EXPECT_EQ(get(app.invoke("plugin:autostart|is_enabled")).json, "false");
}

// The double's picker answers null until set_picked_folder gives it a path to return, and it only
// handles options asking for a directory.
TEST_F(BridgeTest, FolderPickerAnswersThePathOrNull) {
    start();
    const std::string args =
        R"({"options":{"directory":true,"title":"Choose the folder your photos are saved into"}})";
    EXPECT_EQ(get(app.invoke("plugin:dialog|open", args)).json, "null");
    app.set_picked_folder("/home/me/Pictures/Tethered");
    EXPECT_EQ(get(app.invoke("plugin:dialog|open", args)).json, "\"/home/me/Pictures/Tethered\"");
    // Only the folder picker is built; a file picker is refused rather than answered wrongly.
    EXPECT_FALSE(get(app.invoke("plugin:dialog|open", R"({"options":{}})")).ok);
}

// A null with is allowed, but a named program, a missing or non-string url, or a URL outside the
// scope is refused. opened_urls lists only the two URLs that passed, in call order.
TEST_F(BridgeTest, OpenerHonoursItsScope) {
    start();
    EXPECT_TRUE(get(app.invoke("plugin:opener|open_url", R"({"url":"https://zorbets.example/studio"})")).ok);
    EXPECT_TRUE(get(app.invoke("plugin:opener|open_url", R"({"url":"mailto:a@b.c","with":null})")).ok);
    for (const char* args : {R"({"url":"file:///etc/passwd"})", R"({"url":"javascript:1"})", R"({})",
                             R"({"url":5})", R"({"url":"https://x","with":"firefox"})"}) {
        SCOPED_TRACE(args);
        EXPECT_FALSE(get(app.invoke("plugin:opener|open_url", args)).ok);
    }
    EXPECT_EQ(app.opened_urls(),
              (std::vector<std::string>{"https://zorbets.example/studio", "mailto:a@b.c"}));
}

// App and window queries answer from the configuration. Granted commands that have no handler fail
// with a not supported message rather than not found.
TEST_F(BridgeTest, CheapQueriesAnswerAndOtherGrantedCommandsAreNotSupported) {
    start();
    EXPECT_EQ(get(app.invoke("plugin:app|name")).json, "\"Zorbets Uploader\"");
    EXPECT_EQ(get(app.invoke("plugin:app|version")).json, "\"0.1.0\"");
    EXPECT_EQ(get(app.invoke("plugin:app|identifier")).json, "\"com.kestravo.zorbets.uploader\"");
    EXPECT_EQ(get(app.invoke("plugin:window|title")).json, "\"Zorbets Uploader\"");
    EXPECT_EQ(get(app.invoke("plugin:window|is_visible")).json, "true");
    for (const char* command : {"plugin:tray|new", "plugin:notification|notify", "plugin:menu|popup",
                                "plugin:opener|reveal_item_in_dir", "plugin:dialog|message"}) {
        SCOPED_TRACE(command);
        const Answer a = get(app.invoke(command));
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(
            a.json,
            nlohmann::json("Command " + std::string(command) + " is not supported on this platform").dump());
    }
}

// With no services registered, even commands the capability grants are not found, because no
// service is there to handle them.
TEST_F(BridgeTest, PluginCommandsOfUnregisteredServicesAreNotFound) {
    zu::shell::Builder builder;  // no page services
    ASSERT_TRUE(app.start(std::move(builder)));
    for (const char* command : {"plugin:autostart|enable", "plugin:dialog|open", "plugin:opener|open_url"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(get(app.invoke(command)).json,
                  nlohmann::json("Command " + std::string(command) + " not found").dump());
    }
}

// The double behaves as the real shell does at start and on window events.
TEST(TestShell, StartShowsTheWindowBeforeSetupAndHandlesCloseAndSecondStart) {
    zu::test::TempDir dir;
    TestApp app(zu::config::make_context(nullptr), dir.path());
    bool window_visible_in_setup = false;
    std::vector<std::string> second;
    zu::shell::Builder builder;
    builder.single_instance([&](App&, const std::vector<std::string>& args, const std::string& cwd) {
        second = args;
        second.push_back(cwd);
    });
    // A setup hook that returns an error makes start return the same error, yet the main window
    // was already visible when the hook ran.
    builder.setup([&](App& a) -> tl::expected<void, std::string> {
        window_visible_in_setup = a.window("main") && a.window("main")->is_visible();
        return tl::unexpected(std::string("no database"));
    });
    // Preventing close and then hiding means request_close leaves the main window hidden rather
    // than closed.
    builder.on_window_event([](zu::shell::Window& w, zu::shell::WindowEvent& e) {
        e.prevent_close();
        static_cast<void>(w.hide());
    });
    EXPECT_EQ(app.start(std::move(builder)), tl::unexpected(std::string("no database")));
    EXPECT_TRUE(window_visible_in_setup);
    EXPECT_TRUE(app.request_close("main"));
    EXPECT_FALSE(app.test_window("main")->is_visible());
    // A second start hands its arguments and working folder to the single_instance callback, which
    // here appends the folder to the arguments.
    app.second_start({"prog", "--x"}, "/tmp");
    EXPECT_EQ(second, (std::vector<std::string>{"prog", "--x", "/tmp"}));
    EXPECT_EQ(zu::shell::setup_failure_message("no database"),
              "Failed to setup app: error encountered during setup hook: no database");
}

}  // namespace
