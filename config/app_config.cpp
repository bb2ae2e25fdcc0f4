// The application configuration as data.
#include "config/app_config.h"

#include <algorithm>
#include <string>

namespace zu::config {

namespace {

// One plugin and the names of its commands; both are views of string literals, which live for the
// whole run, so the views never dangle.
struct PluginSet {
    std::string_view plugin;
    std::vector<std::string_view> commands;
};

// The default permission sets, resolved, plugin by plugin.
const std::vector<PluginSet>& granted() {
    // Built once, on the first call, as a function-local static, and then handed out by reference;
    // C++ makes that first initialization happen once even when several threads call at the same
    // time.
    static const std::vector<PluginSet> sets = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
          "supports_multiple_windows", "version", "shell_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
          "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                    "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                    "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                    "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                    "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                    "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                    "scale_factor",       "scene_identifier",   "theme",           "title"}},
        {"autostart", {"disable", "enable", "is_enabled"}},
        {"dialog", {"message", "open", "save"}},
        {"notification",
         {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
          "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
          "register_action_types", "register_listener", "remove_active", "remove_listener",
          "request_permission", "show"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
    };
    return sets;
}

}  // namespace

// The three compiled-in constants from the header, copied into owned strings for the shell's
// identity.
shell::Identity identity() {
    return {std::string(kProductName), std::string(kVersion), std::string(kIdentifier)};
}

shell::WindowConfig main_window() {
    // The label "main" must match the window that capability() grants its commands to, or that
    // window would get none of them.
    return {"main", "/index.html", std::string(kProductName), 940, 660, 780, 540};
}

// Flattens every plugin's command list into one sorted list of fully qualified command names for
// the single window.
shell::Capability capability() {
    shell::Capability cap;
    cap.window = "main";
    for (const auto& set : granted()) {
        for (const auto command : set.commands) {
            // Each entry takes the form plugin:<plugin>|<command>; for example, plugin "event"
            // with command "emit" gives "plugin:event|emit". The prefix keeps "set_icon" under
            // menu apart from "set_icon" under tray.
            cap.commands.push_back("plugin:" + std::string(set.plugin) + "|" + std::string(command));
        }
    }
    // Sorting makes the order independent of how the sets are listed, and it puts equal names side
    // by side, which std::unique needs because it removes only adjacent repeats.
    std::sort(cap.commands.begin(), cap.commands.end());
    cap.commands.erase(std::unique(cap.commands.begin(), cap.commands.end()), cap.commands.end());
    // The opener may only handle links whose address matches one of these patterns: mail,
    // telephone, or plain and secure web links.
    cap.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
    return cap;
}

shell::Context make_context(shell::AssetProvider assets) {
    shell::Context ctx;
    ctx.identity = identity();
    ctx.window = main_window();
    ctx.capability = capability();
    ctx.assets = std::move(assets);
    // icon_png() gives a view, so its bytes are copied here and the context owns them.
    ctx.icon_png = std::string(icon_png());
    return ctx;
}

}  // namespace zu::config
