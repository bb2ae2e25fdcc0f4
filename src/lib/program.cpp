/*
 * Brings the program up inside the shell and wires its handlers. make_builder registers the
 * services and handlers, and its set-up step runs setup_app once. setup_app creates the engine,
 * starts reading the saved links before the engine's tasks, starts the tray task, registers the
 * shared AppState that invoke_handler reads, then builds the tray. The window and tray handlers
 * only show, hide or exit. Any failed set-up step ends set-up with the error message.
 */
#include "lib/program.h"

#include "common/utf8.h"
#include "engine/engine.h"
#include "engine/files.h"
#include "lib/dispatcher.h"
#include "lib/saved_links.h"
#include "lib/tray_status.h"

namespace zu {

std::string api_base_url(const char* env_value) {
    // A variable that is set but not valid UTF-8 falls back to the built-in address.
    if (env_value != nullptr && valid_utf8(env_value)) return env_value;
    return kBuiltInApiUrl;
}

tl::expected<void, std::string> setup_app(shell::App& app, const SetupOptions& options) {
    auto data_dir = app.app_data_dir();
    if (!data_dir) return tl::unexpected(data_dir.error().message);

    EngineOptions engine_options;
    engine_options.data_dir = *data_dir;
    engine_options.api_base_url = api_base_url(std::getenv("ZORBETS_API_URL"));
    // With no roots given, the default card parents are used.
    engine_options.card_mount_roots = options.card_mount_roots.value_or(default_card_parents());
    engine_options.http = options.http;
    auto engine = Engine::create(std::move(engine_options));
    if (!engine) return tl::unexpected(engine.error());

    // The saved links are read on the keeper's own thread, which may wait on an unlock prompt: set-up
    // goes on at once. Until the read has succeeded the upload worker lets events without a token wait.
    auto links = std::make_shared<SavedLinks>(*engine, options.links_store, options.links_retry_period);
    // This must come before Engine::start: load_links marks the links unread before any engine
    // task can see them.
    links->load_links();
    Engine::start(*engine);
    // The loop never returns, so this task lives as long as the program; it captures the app by
    // reference.
    app.spawn(
        [&app, engine = *engine, period = options.tray_period] { tray_status_loop(app, engine, period); });
    (void)app.manage(shell::ManagedState::of(std::make_shared<AppState>(AppState{*engine, links})));

    auto open = app.menu_item("open", "Open Zorbets Uploader", true);
    if (!open) return tl::unexpected(open.error().message);
    auto quit = app.menu_item("quit", "Quit", true);
    if (!quit) return tl::unexpected(quit.error().message);
    shell::TrayBuilder tray;
    tray.id = "main";
    tray.menu.items = {*open, *quit};
    tray.tooltip = "Zorbets Uploader";
    tray.on_menu = handle_tray_menu_event;
    tray.icon = app.default_window_icon();
    if (auto built = app.build_tray(std::move(tray)); !built) return tl::unexpected(built.error().message);
    return {};
}

void show_main_window(shell::App& app) {
    auto window = app.window("main");
    // With no window labelled "main" there is nothing to show.
    if (!window) return;
    // Each step is tried whatever the one before it did.
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

void on_second_instance(shell::App& app, const std::vector<std::string>& /*args*/,
                        const std::string& /*cwd*/) {
    show_main_window(app);
}

void handle_window_event(shell::Window& window, shell::WindowEvent& event) {
    // Other window events are left to the shell's default handling.
    if (event.kind() != shell::WindowEventKind::CloseRequested) return;
    // Closing hides the window; the program goes on in the tray.
    event.prevent_close();
    (void)window.hide();
}

void handle_tray_menu_event(shell::App& app, const shell::MenuEvent& event) {
    if (event.id == "open") {
        show_main_window(app);
    } else if (event.id == "quit") {
        // Quitting is the only way to end the program from the tray.
        app.exit(0);
    }
}

shell::Builder make_builder(SetupOptions options) {
    shell::Builder builder;
    builder.single_instance(on_second_instance)
        .dialog()
        .notification()
        .opener(true)
        .autostart({})
        .setup([options = std::move(options)](shell::App& app) { return setup_app(app, options); })
        .on_window_event(handle_window_event)
        .invoke_handler(invoke_handler);
    return builder;
}

}  // namespace zu
