// Shared fixture of the program suite: a real engine (real store in a temporary folder, real HTTP
// client) talking to an in-process fake of the service, and an in-memory credential store.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/app_config.h"
#include "engine/engine.h"
#include "lib/dispatcher.h"
#include "shell/credential_store.h"
#include "shell/test_shell.h"
#include "support/fake_clock.h"
#include "support/http_fake.h"
#include "support/temp_dir.h"

namespace zu::test {

// A token of the form the service hands out.
inline const std::string kToken = "zu_AbCdEfGhIjKlMnOpQrStUv";

class LibTest : public ::testing::Test {
  protected:
    void SetUp() override {
        EngineOptions options;
        options.data_dir = dir_ / "data";
        options.api_base_url = service_.url();
        options.card_mount_roots = {dir_ / "media"};
        options.http.connect_timeout = std::chrono::milliseconds(2000);
        options.http.total_timeout = std::chrono::milliseconds(5000);
        options.clock = clock_.function();
        auto engine = Engine::create(std::move(options));
        ASSERT_TRUE(engine) << engine.error();
        engine_ = *engine;
        links_ = std::make_shared<shell::MemoryCredentialStore>();
    }

    // Scripts the service's reply to GET /connect.
    void service_resolves(const std::string& event_json) {
        service_.on("GET", "/connect", data_reply(event_json));
    }

    Engine& engine() { return *engine_; }

    TempDir dir_;
    FakeClock clock_;
    HttpFake service_;
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<shell::MemoryCredentialStore> links_;
};

// The same, with the in-process shell running the program's command handler; the engine is registered
// as the commands' state unless a test says otherwise.
class AppTest : public LibTest {
  protected:
    void SetUp() override {
        LibTest::SetUp();
        app_ = std::make_unique<shell::test::TestApp>(
            config::make_context([](std::string_view) { return std::nullopt; }), dir_ / "shell");
        shell::Builder builder;
        builder.invoke_handler(invoke_handler);
        if (register_state_) {
            builder.setup([this](shell::App& app) -> tl::expected<void, std::string> {
                app.manage(shell::ManagedState::of(std::make_shared<AppState>(AppState{engine_, links_})));
                return {};
            });
        }
        ASSERT_TRUE(app_->start(std::move(builder)));
    }

    bool register_state_ = true;
    std::unique_ptr<shell::test::TestApp> app_;
};

}  // namespace zu::test
