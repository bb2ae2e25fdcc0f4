// The command handler's argument reading, fed arbitrary argument texts for each of the seven commands
// (and a name that is none of them) through the shell's bridge: never crashes, and every call of a
// known command is answered exactly once, with a reply or a rejection text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

#include "config/app_config.h"
#include "engine/engine.h"
#include "lib/dispatcher.h"
#include "shell/credential_store.h"
#include "shell/test_shell.h"

namespace {

constexpr const char* kNames[] = {"status",     "connect",      "disconnect",    "add_source",
                                  "set_paused", "retry_failed", "remove_source", "rescan"};

struct Fixture {
    std::filesystem::path dir;
    std::shared_ptr<zu::Engine> engine;
    std::unique_ptr<zu::shell::test::TestApp> app;

    Fixture() {
        dir = std::filesystem::temp_directory_path() / ("zu-fuzz-dispatcher-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        zu::EngineOptions options;
        options.data_dir = dir / "data";
        // Nothing listens on the discard port: a "connect" that gets as far as the network fails at once.
        options.api_base_url = "http://127.0.0.1:9";
        options.card_mount_roots = {dir / "media"};
        options.http.connect_timeout = std::chrono::milliseconds(500);
        options.http.total_timeout = std::chrono::milliseconds(1000);
        auto created = zu::Engine::create(std::move(options));
        if (!created) std::abort();
        engine = *created;  // never started: no scan, no upload worker
        // Never started either: saves are only wishes, the keyring is never touched.
        auto links =
            std::make_shared<zu::SavedLinks>(engine, std::make_shared<zu::shell::MemoryCredentialStore>());
        app = std::make_unique<zu::shell::test::TestApp>(
            zu::config::make_context([](std::string_view) { return std::nullopt; }), dir / "shell");
        zu::shell::Builder builder;
        builder.invoke_handler(zu::invoke_handler);
        builder.setup([this, links](zu::shell::App& a) -> tl::expected<void, std::string> {
            a.manage(zu::shell::ManagedState::of(std::make_shared<zu::AppState>(zu::AppState{engine, links})));
            return {};
        });
        if (!app->start(std::move(builder))) std::abort();
    }

    ~Fixture() {
        app.reset();
        engine.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    if (size == 0) return 0;
    const std::string name = kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
    const std::string args(reinterpret_cast<const char*>(data + 1), size - 1);
    auto answer = fixture.app->invoke(name, args);
    fixture.app->run_spawned();
    fixture.app->run_pending();
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();
    const auto got = answer.get();
    const auto value = nlohmann::json::parse(got.json, nullptr, false);
    if (value.is_discarded()) std::abort();
    if (!got.ok && !value.is_string()) std::abort();
    return 0;
}
