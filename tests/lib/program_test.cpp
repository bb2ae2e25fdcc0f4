// Start-up, the window and tray handlers and a second start, on the in-process shell.
#include "lib/program.h"

#include <gtest/gtest.h>

#include "config/app_config.h"
#include "gated_store.h"
#include "lib/saved_links.h"
#include "lib_fixture.h"
#include "shell/test_shell.h"
#include "support/temp_dir.h"

namespace zu::test {
namespace {

using shell::test::TestApp;

TEST(ApiBaseUrl, TheVariableWinsWhenItIsText) {
    EXPECT_EQ(std::string(kBuiltInApiUrl).size(), 32u);
    EXPECT_TRUE(std::string(kBuiltInApiUrl).starts_with("https://"));
    struct Case {
        const char* env;
        std::string url;
    };
    const Case cases[] = {{nullptr, kBuiltInApiUrl},
                          {"", ""},
                          {"not an address", "not an address"},
                          {"http://127.0.0.1:9/api/", "http://127.0.0.1:9/api/"},
                          {"http://h\xff/", kBuiltInApiUrl}};
    for (const auto& c : cases) EXPECT_EQ(api_base_url(c.env), c.url) << (c.env ? c.env : "<unset>");
}

class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override { setenv("ZORBETS_API_URL", "http://127.0.0.1:1", 1); }
    // Set-up started the engine's loops: they end with the test.
    void TearDown() override {
        if (!app_) return;
        if (auto state = app_->state().get<AppState>(); state && state->engine) state->engine->stop();
    }

    tl::expected<void, std::string> start(const std::filesystem::path& data_dir,
                                          std::shared_ptr<shell::CredentialStore> store = nullptr) {
        app_ = std::make_unique<TestApp>(config::make_context([](std::string_view) { return std::nullopt; }),
                                         data_dir);
        SetupOptions options;
        options.links_store = store ? store : links_;
        options.links_retry_period = std::chrono::milliseconds(20);
        options.card_mount_roots = std::vector<std::filesystem::path>{dir_ / "media"};
        return app_->start(make_builder(options));
    }

    // One command through the page's bridge, its task run here; set-up's one task, the tray loop, is left
    // waiting in the queue, never run.
    shell::Answer command(const std::string& name, const std::string& args = "{}") {
        auto answer = app_->invoke(name, args);
        app_->run_spawned(1);
        return answer.get();
    }

    TempDir dir_;
    std::shared_ptr<shell::MemoryCredentialStore> links_ = std::make_shared<shell::MemoryCredentialStore>();
    std::unique_ptr<TestApp> app_;
};

TEST_F(ProgramTest, SetupRestoresLinksRegistersTheStateAndBuildsTheTray) {
    links_->set(R"({"E1":"zu_one","E2":"zu_two"})");
    ASSERT_TRUE(start(dir_ / "data"));

    auto tray = app_->test_tray("main");
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->tooltip(), "Zorbets Uploader");
    const auto& items = tray->built_with().menu.items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, "open");
    EXPECT_EQ(items[0].text, "Open Zorbets Uploader");
    EXPECT_EQ(items[1].id, "quit");
    EXPECT_EQ(items[1].text, "Quit");

    // The commands answer from their task; the first task, the tray loop, never runs in this double.
    EXPECT_EQ(command("retry_failed").json, "0");
    // E1 survives a disconnect of E2 only if the saved links were read.
    EXPECT_TRUE(command("disconnect", R"({"eventCode":"E2"})").ok);
    EXPECT_TRUE(eventually([&] { return links_->get() == R"({"E1":"zu_one"})"; }))
        << links_->get().value_or("<none>");
}

// The keyring may hold its answer while an unlock prompt waits for a person: set-up does not wait for
// it, the commands answer meanwhile, and the one call waiting is the only call made.
TEST_F(ProgramTest, SetupGoesOnWhileTheKeyringWaitsOnAPerson) {
    auto keyring = std::make_shared<test::GatedStore>();
    keyring->set_text(R"({"E1":"zu_one","E2":"zu_two"})");
    keyring->hold_reads(true);
    ASSERT_TRUE(start(dir_ / "data", keyring));
    ASSERT_TRUE(eventually([&] { return keyring->held() == 1; })) << "set-up waited for the keyring";

    EXPECT_EQ(command("retry_failed").json, "0");
    EXPECT_TRUE(command("disconnect", R"({"eventCode":"E2"})").ok);
    EXPECT_EQ(keyring->writes(), 0) << "written over links that were never read";

    keyring->hold_reads(false);
    EXPECT_TRUE(eventually([&] { return keyring->text() == R"({"E1":"zu_one"})"; }))
        << keyring->text().value_or("<none>");
    EXPECT_EQ(keyring->max_in_flight(), 1);
}

TEST_F(ProgramTest, SetupFailsWhenTheDataCannotBeOpened) {
    write_file(dir_ / "blocked", "a file where the data folder should be");
    auto started = start(dir_ / "blocked");
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("Could not open the uploader's data: ")) << started.error();
    EXPECT_GT(started.error().size(), std::string("Could not open the uploader's data: ").size());
    EXPECT_FALSE(app_->test_tray("main"));
}

TEST_F(ProgramTest, CloseHidesAndTheTrayAndASecondStartBringTheWindowBack) {
    ASSERT_TRUE(start(dir_ / "data"));
    auto window = app_->test_window("main");
    ASSERT_TRUE(window);
    EXPECT_TRUE(app_->request_close("main"));  // refused
    EXPECT_FALSE(window->is_visible());

    app_->choose_menu_item("main", "open");
    EXPECT_TRUE(window->is_visible());
    EXPECT_TRUE(window->focused());

    window->minimize();
    app_->request_close("main");
    app_->second_start({"--whatever"}, "/tmp");
    EXPECT_TRUE(window->is_visible());
    EXPECT_FALSE(window->is_minimized());
    EXPECT_TRUE(window->focused());

    app_->choose_menu_item("main", "Quit");  // ids are case-sensitive
    EXPECT_EQ(app_->exit_status(), std::nullopt);
    app_->choose_menu_item("main", "quit");
    EXPECT_EQ(app_->exit_status(), 0);
}

}  // namespace
}  // namespace zu::test
