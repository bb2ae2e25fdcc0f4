// The application context: everything the shell needs before it opens the window. Built once at
// start from constant data (config/), then only read, by any thread, without locks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zu::shell {

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;  // also the application data directory's name
};

// The one window of the configuration. Sizes are logical pixels.
struct WindowConfig {
    std::string label;
    std::string page;  // the asset path the window opens, e.g. "/index.html"
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

// The one capability, resolved: the plugin commands the page may call ("plugin:" + plugin + "|" +
// command), the one window they are granted to, and the opener's address patterns ("scheme:*").
// The grant holds only for the page the program itself serves, never for a remote one.
struct Capability {
    std::string window;
    std::vector<std::string> commands;  // sorted, unique
    std::vector<std::string> opener_scope;
};

// The page's files by exact path ("/index.html"); nothing when no file has that path. Called from any
// thread.
using AssetProvider = std::function<std::optional<std::string>(std::string_view path)>;

struct Context {
    Identity identity;
    WindowConfig window;
    Capability capability;
    AssetProvider assets;
    std::string icon_png;  // the application icon (PNG bytes); empty when there is none
};

}  // namespace zu::shell
