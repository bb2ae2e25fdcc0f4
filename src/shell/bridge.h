// The page's command bridge, the same for every backend: takes one call as the page sent it, checks
// access, answers the plugin commands of the registered page services, and hands the program's own
// commands to its dispatcher. Every call is answered exactly once.
//
// Runs on the main thread. The backend supplies the platform's page services.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "shell/access.h"
#include "shell/autostart.h"
#include "shell/shell.h"

namespace zu::shell {

// The platform side of the page services.
class PagePlatform {
  public:
    virtual ~PagePlatform() = default;
    // Opens a folder picker; answers the chosen folder's path as text, or null on cancel.
    virtual void pick_folder(const nlohmann::json& options, Reply reply) = 0;
    // Opens an address (already checked against the opener's scope) with the default program.
    virtual tl::expected<void, std::string> open_url(const std::string& url) = 0;
};

// One call as it arrived: the command, its argument object as JSON text, and the caller.
struct BridgeCall {
    std::string command;
    std::string args_text;
    Caller caller;
};

// Reads the bridge's message text: {"cmd": text, "args": the argument object's JSON text}.
tl::expected<BridgeCall, std::string> parse_bridge_message(std::string_view text);

class Bridge {
  public:
    // `autostart` may be null when the service is not registered. Everything is borrowed and must
    // outlive the bridge.
    Bridge(const Services& services, CommandHandler handler, PagePlatform& platform, XdgAutostart* autostart);

    void handle(App& app, const BridgeCall& call, Reply reply);

  private:
    // A "plugin:..." command: refused as not found when its service is not registered, as not
    // supported when the plugin has no such command; otherwise answered by its plugin's step.
    void handle_plugin(App& app, const BridgeCall& call, const nlohmann::json& args, Reply& reply);
    bool registered(std::string_view plugin) const;
    // Each answers the call and returns true, or returns false for a command its plugin does not have.
    bool answer_autostart(std::string_view command, Reply& reply);
    bool answer_dialog(const BridgeCall& call, std::string_view command, const nlohmann::json& args,
                       Reply& reply);
    bool answer_opener(const Context& context, const BridgeCall& call, std::string_view command,
                       const nlohmann::json& args, Reply& reply);
    static bool answer_app(const Context& context, std::string_view command, Reply& reply);
    static bool answer_window(App& app, const BridgeCall& call, std::string_view command,
                              const nlohmann::json& args, Reply& reply);

    const Services& services_;
    CommandHandler handler_;
    PagePlatform& platform_;
    XdgAutostart* autostart_;
};

// The rejection texts the bridge uses.
std::string not_found(std::string_view command);
std::string not_supported(std::string_view command);

}  // namespace zu::shell
