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
    const json message = json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object())
        return tl::unexpected(std::string("malformed bridge message"));
    const auto cmd = message.find("cmd");
    const auto args = message.find("args");
    if (cmd == message.end() || !cmd->is_string())
        return tl::unexpected(std::string("bridge message without a command"));
    BridgeCall call;
    call.command = cmd->get<std::string>();
    call.args_text = (args != message.end() && args->is_string()) ? args->get<std::string>() : "{}";
    return call;
}

Bridge::Bridge(const Services& services, CommandHandler handler, PagePlatform& platform,
               XdgAutostart* autostart)
    : services_(services), handler_(std::move(handler)), platform_(platform), autostart_(autostart) {}

void Bridge::handle(App& app, const BridgeCall& call, Reply reply) {
    const Access access = check_access(app.context().capability, call.command, call.caller);
    if (access != Access::Allowed) {
        reply.reject(access_refusal(access, call.command, call.caller));
        return;
    }
    json args = json::parse(call.args_text, nullptr, false);
    if (args.is_discarded() || !args.is_object()) {
        reply.reject("Command " + call.command + " needs its arguments as a JSON object");
        return;
    }
    try {
        if (is_plugin_command(call.command)) {
            handle_plugin(app, call, args, reply);
            return;
        }
        Invocation invocation{call.command, call.args_text, std::move(args), app.state(), reply};
        if (!handler_ || !handler_(app, invocation)) reply.reject(not_found(call.command));
    } catch (const std::exception& e) {
        // A handler must not throw; if one does, the page still gets its answer.
        reply.reject("Command " + call.command + " failed: " + e.what());
    }
}

void Bridge::handle_plugin(App& app, const BridgeCall& call, const json& args, Reply& reply) {
    const std::string_view name = std::string_view(call.command).substr(std::string_view("plugin:").size());
    const auto bar = name.find('|');
    const std::string_view plugin = name.substr(0, bar);
    const std::string_view command =
        bar == std::string_view::npos ? std::string_view() : name.substr(bar + 1);
    const Context& ctx = app.context();

    auto answer = [&](const tl::expected<void, std::string>& done) {
        if (done) {
            reply.resolve(nullptr);
        } else {
            reply.reject(done.error());
        }
    };

    if (plugin == "autostart") {
        if (autostart_ == nullptr) return (void)reply.reject(not_found(call.command));
        if (command == "is_enabled") {
            const auto enabled = autostart_->is_enabled();
            if (enabled) {
                reply.resolve(*enabled);
            } else {
                reply.reject(enabled.error());
            }
            return;
        }
        if (command == "enable") return answer(autostart_->enable());
        if (command == "disable") return answer(autostart_->disable());
    } else if (plugin == "dialog") {
        if (!services_.dialog) return (void)reply.reject(not_found(call.command));
        if (command == "open") {
            const auto options = args.find("options");
            const json opts = (options != args.end() && options->is_object()) ? *options : json::object();
            if (!opts.value("directory", false) || opts.value("multiple", false)) {
                // Only the single-folder picker that the page uses is built here.
                return (void)reply.reject(not_supported(call.command) +
                                          " (only a single folder can be chosen)");
            }
            platform_.pick_folder(opts, reply);
            return;
        }
    } else if (plugin == "opener") {
        if (!services_.opener) return (void)reply.reject(not_found(call.command));
        if (command == "open_url") {
            const auto url = args.find("url");
            if (url == args.end() || !url->is_string()) {
                return (void)reply.reject("Command " + call.command +
                                          ": the argument url is missing or not a text");
            }
            const auto with = args.find("with");
            if (with != args.end() && !with->is_null()) {
                return (void)reply.reject(not_supported(call.command) + " with a chosen program");
            }
            const std::string address = url->get<std::string>();
            if (!opener_allows(ctx.capability, address)) {
                return (void)reply.reject("Command " + call.command + ": not allowed to open " + address);
            }
            return answer(platform_.open_url(address));
        }
    } else if (plugin == "notification") {
        if (!services_.notification) return (void)reply.reject(not_found(call.command));
    } else if (plugin == "app") {
        if (command == "name") return (void)reply.resolve(ctx.identity.product_name);
        if (command == "version") return (void)reply.resolve(ctx.identity.version);
        if (command == "identifier") return (void)reply.resolve(ctx.identity.identifier);
        if (command == "supports_multiple_windows") return (void)reply.resolve(false);
    } else if (plugin == "window") {
        const auto label = args.find("label");
        const std::string target =
            (label != args.end() && label->is_string()) ? label->get<std::string>() : call.caller.window;
        if (command == "title" || command == "is_visible" || command == "is_minimized") {
            const auto window = app.window(target);
            if (!window) return (void)reply.reject("window not found");
            if (command == "title") return (void)reply.resolve(window->title());
            if (command == "is_visible") return (void)reply.resolve(window->is_visible());
            return (void)reply.resolve(window->is_minimized());
        }
    }
    reply.reject(not_supported(call.command));
}

}  // namespace zu::shell
