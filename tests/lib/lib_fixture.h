// Shared fixture of the program suite: a real engine (real store in a temporary folder, real HTTP
// client) talking to an in-process fake of the service, and an in-memory credential store with the
// keeper of the saved links running on it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "config/app_config.h"
#include "engine/engine.h"
#include "lib/dispatcher.h"
#include "lib/saved_links.h"
#include "shell/credential_store.h"
#include "shell/test_shell.h"
#include "support/engine_probe.h"
#include "support/eventually.h"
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
        options.snapshot_reading = snapshot_seam_;
        auto engine = Engine::create(std::move(options));
        ASSERT_TRUE(engine) << engine.error();
        engine_ = *engine;
        links_ = std::make_shared<shell::MemoryCredentialStore>();
        if (start_keeper_) {
            saved_ = std::make_shared<SavedLinks>(engine_, links_, std::chrono::milliseconds(20));
            saved_->load_links();
        }
    }

    // Scripts the service's reply to GET /connect.
    void service_resolves(const std::string& event_json) {
        service_.on("GET", "/connect", data_reply(event_json));
    }

    Engine& engine() { return *engine_; }

    // A photo waiting for an event that is not connected. The page is told the service's notice only
    // while photos are pending (or a link is turned off); with this in place a test reads it always.
    void keep_a_photo_pending() {
        ASSERT_TRUE(store_of(engine())->insert_file("/elsewhere/pending.jpg", 1, 1, "f", "ELSEWHERE",
                                                    FileStatus::Queued, ""));
    }

    TempDir dir_;
    FakeClock clock_;
    HttpFake service_;
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<shell::MemoryCredentialStore> links_;
    std::function<void()> snapshot_seam_;  // set before SetUp to hold the page's snapshots
    bool start_keeper_ = true;             // a test that starts its own keeper says so in its constructor
    std::shared_ptr<SavedLinks> saved_;    // after what it uses: stopped before they go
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
                app.manage(shell::ManagedState::of(std::make_shared<AppState>(AppState{engine_, saved_})));
                return {};
            });
        }
        ASSERT_TRUE(app_->start(std::move(builder)));
    }

    bool register_state_ = true;
    std::unique_ptr<shell::test::TestApp> app_;
};

}  // namespace zu::test
