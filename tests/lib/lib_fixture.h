// Shared fixture of the program suite: a real engine (real store in a temporary folder, real HTTP
// client) talking to an in-process fake of the service, and an in-memory credential store.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/engine.h"
#include "shell/credential_store.h"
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

}  // namespace zu::test
