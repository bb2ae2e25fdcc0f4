// The page's command bridge: access check, plugin commands, then the program's dispatcher.
#include "shell/bridge.h"

#include <exception>

namespace zu::shell {

using nlohmann::json;

std::string not_found(std::string_view command) { return "Command " + std::string(command) + " not found"; }

std::string not_supported(std::string_view command) {
    return "Command " + std::string(command) + " is not supported on this platform";
}

tl::expected<BridgeCall, std::string> parse_bridge_message(std::string_view text) {
    // Parsed without exceptions: bad JSON yields a discarded value instead of throwing, and the
    // next line turns that into an error.
    const json message = json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object())
        return tl::unexpected(std::string("malformed bridge message"));
    const auto cmd = message.find("cmd");
    const auto args = message.find("args");
    if (cmd == message.end() || !cmd->is_string())
        return tl::unexpected(std::string("bridge message without a command"));
    BridgeCall call;
    call.command = cmd->get<std::string>();
    // "args" is itself JSON text, parsed again in handle. When it is missing or not a string, the
    // call gets an empty object: {"cmd":"x"} becomes args "{}".
    call.args_text = (args != message.end() && args->is_string()) ? args->get<std::string>() : "{}";
    return call;
}

Bridge::Bridge(const Services& services, CommandHandler handler, PagePlatform& platform,
               XdgAutostart* autostart)
    : services_(services), handler_(std::move(handler)), platform_(platform), autostart_(autostart) {}

void Bridge::handle(App& app, const BridgeCall& call, Reply reply) {
    // Access is checked before the arguments are parsed, so a refused call gets the refusal even
    // when its arguments are malformed.
    const Access access = check_access(app.context().capability, call.command, call.caller);
    if (access != Access::Allowed) {
        reply.reject(access_refusal(access, call.command, call.caller));
        return;
    }
    json args = json::parse(call.args_text, nullptr, false);
    // Anything but an object, such as "[]" or "null", is refused here, before any plugin step or
    // handler sees it.
    if (args.is_discarded() || !args.is_object()) {
        reply.reject("Command " + call.command + " needs its arguments as a JSON object");
        return;
    }
    try {
        if (is_plugin_command(call.command)) {
            handle_plugin(app, call, args, reply);
            return;
        }
        // The parsed object is moved into the invocation after its last use here. The handler also
        // gets the raw argument text and the managed state.
        Invocation invocation{call.command, call.args_text, std::move(args), app.state(), reply};
        // A missing handler, or one that returns false, means the program does not know the
        // command, and the call is answered as not found.
        if (!handler_ || !handler_(app, invocation)) reply.reject(not_found(call.command));
    } catch (const std::exception& e) {
        // A handler must not throw; if one does, the page still gets its answer.
        reply.reject("Command " + call.command + " failed: " + e.what());
    }
}

namespace {

// The two parts of "plugin:<plugin>|<command>"; the command is empty when there is no "|".
struct PluginName {
    std::string_view plugin;
    std::string_view command;
};

PluginName split_plugin_name(std::string_view name) {
    // Assumes the "plugin:" prefix, which handle checks before it dispatches here.
    // "plugin:autostart|enable" splits into "autostart" and "enable", and "plugin:app" into "app"
    // and an empty command that no plugin answers. Both parts are views into the given string.
    name.remove_prefix(std::string_view("plugin:").size());
    const auto bar = name.find('|');
    if (bar == std::string_view::npos) return {name, {}};
    return {name.substr(0, bar), name.substr(bar + 1)};
}

void answer(Reply& reply, const tl::expected<void, std::string>& done) {
    if (done) {
        // Success resolves with null, so the page's promise settles with no value.
        reply.resolve(nullptr);
    } else {
        reply.reject(done.error());
    }
}

}  // namespace

void Bridge::handle_plugin(App& app, const BridgeCall& call, const json& args, Reply& reply) {
    const auto [plugin, command] = split_plugin_name(call.command);
    // An unregistered service is answered as not found. A registered plugin without the command
    // falls through to "not supported" below.
    if (!registered(plugin)) return (void)reply.reject(not_found(call.command));
    bool answered = false;
    if (plugin == "autostart") {
        answered = answer_autostart(command, reply);
    } else if (plugin == "dialog") {
        answered = answer_dialog(call, command, args, reply);
    } else if (plugin == "opener") {
        answered = answer_opener(app.context(), call, command, args, reply);
    } else if (plugin == "app") {
        answered = answer_app(app.context(), command, reply);
    } else if (plugin == "window") {
        answered = answer_window(app, call, command, args, reply);
    }
    // Also reached for "notification": registered accepts it, but no branch here answers its
    // commands.
    if (!answered) reply.reject(not_supported(call.command));
}

bool Bridge::registered(std::string_view plugin) const {
    if (plugin == "autostart") return autostart_ != nullptr;
    if (plugin == "dialog") return services_.dialog;
    if (plugin == "opener") return services_.opener;
    if (plugin == "notification") return services_.notification;
    // Any name not listed above, including an unknown one, passes here and is then refused as not
    // supported by handle_plugin.
    return true;  // the app and window plugins come with every shell
}

bool Bridge::answer_autostart(std::string_view command, Reply& reply) {
    if (command == "is_enabled") {
        // autostart_ is not null here, because registered refuses the autostart plugin when it is.
        const auto enabled = autostart_->is_enabled();
        if (enabled) {
            reply.resolve(*enabled);
        } else {
            reply.reject(enabled.error());
        }
        return true;
    }
    if (command == "enable") {
        answer(reply, autostart_->enable());
        return true;
    }
    if (command == "disable") {
        answer(reply, autostart_->disable());
        return true;
    }
    return false;
}

bool Bridge::answer_dialog(const BridgeCall& call, std::string_view command, const json& args, Reply& reply) {
    if (command != "open") return false;
    const auto options = args.find("options");
    // A missing or non-object "options" falls back to an empty object, whose defaults (directory
    // false) then lead to the refusal below.
    const json opts = (options != args.end() && options->is_object()) ? *options : json::object();
    // {"directory":true} passes; {"directory":true,"multiple":true} and {} are refused.
    if (!opts.value("directory", false) || opts.value("multiple", false)) {
        // Only the single-folder picker that the page uses is built here.
        reply.reject(not_supported(call.command) + " (only a single folder can be chosen)");
        return true;
    }
    // The picker answers later through the reply, so this step reports the call as handled without
    // having resolved it.
    platform_.pick_folder(opts, reply);
    return true;
}

bool Bridge::answer_opener(const Context& context, const BridgeCall& call, std::string_view command,
                           const json& args, Reply& reply) {
    if (command != "open_url") return false;
    const auto url = args.find("url");
    if (url == args.end() || !url->is_string()) {
        reply.reject("Command " + call.command + ": the argument url is missing or not a text");
        return true;
    }
    const auto with = args.find("with");
    // An explicit null "with" counts the same as none.
    if (with != args.end() && !with->is_null()) {
        reply.reject(not_supported(call.command) + " with a chosen program");
        return true;
    }
    const std::string address = url->get<std::string>();
    // The scope is checked on the exact text the page sent, before the platform opens anything.
    if (!opener_allows(context.capability, address)) {
        reply.reject("Command " + call.command + ": not allowed to open " + address);
        return true;
    }
    answer(reply, platform_.open_url(address));
    return true;
}

bool Bridge::answer_app(const Context& context, std::string_view command, Reply& reply) {
    if (command == "name") {
        reply.resolve(context.identity.product_name);
    } else if (command == "version") {
        reply.resolve(context.identity.version);
    } else if (command == "identifier") {
        reply.resolve(context.identity.identifier);
    } else if (command == "supports_multiple_windows") {
        // Always false, whatever the configuration.
        reply.resolve(false);
    } else {
        return false;
    }
    return true;
}

// The window is the one named by "label", else the caller's own.
bool Bridge::answer_window(App& app, const BridgeCall& call, std::string_view command, const json& args,
                           Reply& reply) {
    if (command != "title" && command != "is_visible" && command != "is_minimized") return false;
    const auto label = args.find("label");
    // A non-string "label" is ignored, and the caller's own window is used.
    const std::string target =
        (label != args.end() && label->is_string()) ? label->get<std::string>() : call.caller.window;
    // Null when no window has that label, for example after the main window was closed.
    const auto window = app.window(target);
    if (!window) {
        reply.reject("window not found");
    } else if (command == "title") {
        reply.resolve(window->title());
    } else if (command == "is_visible") {
        reply.resolve(window->is_visible());
    } else {
        reply.resolve(window->is_minimized());
    }
    return true;
}

}  // namespace zu::shell
