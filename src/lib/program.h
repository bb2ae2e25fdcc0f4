// The program's start: the shell's services and handlers, the set-up step that brings up the engine,
// the saved links, the background tasks and the tray, and the handlers of the window, the tray menu
// and a second start.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "api/api.h"
#include "lib/saved_links.h"
#include "shell/credential_store.h"
#include "shell/shell.h"

namespace zu {

// The service's API when ZORBETS_API_URL does not say otherwise.
inline constexpr const char* kBuiltInApiUrl = "https://uploader-api.zorbets.com";

// The API base address: the variable's value when it is set and valid UTF-8 (unchanged, even empty),
// else the built-in address.
std::string api_base_url(const char* env_value);

// What set-up needs besides the shell: seams for the tests.
struct SetupOptions {
    std::shared_ptr<shell::CredentialStore> links_store;
    std::optional<std::vector<std::filesystem::path>> card_mount_roots;  // default: the removable-media roots
    HttpSettings http;
    std::chrono::milliseconds tray_period{3000};
    std::chrono::milliseconds links_retry_period = SavedLinks::kRetryPeriod;
};

// Opens the engine, starts reading the saved links (without waiting for the keyring), starts the
// background tasks and the tray task, registers the shared state and builds the tray. Runs once on the
// main thread.
tl::expected<void, std::string> setup_app(shell::App& app, const SetupOptions& options);

void show_main_window(shell::App& app);
void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);
void handle_window_event(shell::Window& window, shell::WindowEvent& event);
void handle_tray_menu_event(shell::App& app, const shell::MenuEvent& event);

// The shell builder with the program's services and handlers.
shell::Builder make_builder(SetupOptions options);

}  // namespace zu
