// The access check over the configuration's capability, and the capability itself.
#include "shell/access.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "config/app_config.h"

namespace {

using zu::shell::Access;
using zu::shell::Caller;

// Tests the configuration's capability list and the shell's access decisions over it. The
// capability grants plugin commands, written as plugin:<name>|<command>, to the window labelled
// main. check_access answers Allowed, NotGranted or ForeignPage from the command, the calling
// window and whether the page is the program's own. access_refusal turns a refusal into the page's
// error text, and opener_allows matches URLs against the opener's scope. make_context supplies the
// identity, the window geometry and the icon.
TEST(Capability, GrantsExactlyThe117PluginCommandsToMain) {
    const auto cap = zu::config::capability();
    EXPECT_EQ(cap.commands.size(), 117u);
    EXPECT_EQ(cap.window, "main");
    EXPECT_TRUE(std::is_sorted(cap.commands.begin(), cap.commands.end()));
    // Per plugin, as the resolved default sets list them.
    const std::pair<std::string, size_t> per_plugin[] = {
        {"app", 8},       {"event", 4},         {"image", 5},   {"menu", 22},   {"path", 8},
        {"resources", 1}, {"tray", 12},         {"webview", 4}, {"window", 28}, {"autostart", 3},
        {"dialog", 3},    {"notification", 17}, {"opener", 2}};
    // The per-plugin counts add up to 117, and the bar at the end of each prefix keeps one
    // plugin's name from matching a longer name that starts the same way.
    for (const auto& [plugin, count] : per_plugin) {
        SCOPED_TRACE(plugin);
        const auto prefix = "plugin:" + plugin + "|";
        EXPECT_EQ(std::count_if(cap.commands.begin(), cap.commands.end(),
                                [&](const std::string& c) { return c.starts_with(prefix); }),
                  static_cast<long>(count));
    }
}

// Commands without the plugin: prefix are the program's own and pass whatever their name, even
// Status, which leaves unknown names to the dispatcher. A page that is not the program's own gets
// ForeignPage for any command. An ungranted plugin command, or a granted one called from another
// window, gets NotGranted, and names are compared with case.
TEST(AccessCheck, Table) {
    const auto cap = zu::config::capability();
    const Caller main_page{"main", true};
    struct Case {
        const char* name;
        std::string command;
        Caller caller;
        Access expected;
    } cases[] = {
        {"the folder picker from main", "plugin:dialog|open", main_page, Access::Allowed},
        {"each page service", "plugin:autostart|is_enabled", main_page, Access::Allowed},
        {"enable", "plugin:autostart|enable", main_page, Access::Allowed},
        {"disable", "plugin:autostart|disable", main_page, Access::Allowed},
        {"opener", "plugin:opener|open_url", main_page, Access::Allowed},
        {"a window query", "plugin:window|title", main_page, Access::Allowed},
        {"a window change is not granted", "plugin:window|set_title", main_page, Access::NotGranted},
        {"an unknown plugin", "plugin:shell|execute", main_page, Access::NotGranted},
        {"case matters", "plugin:Dialog|open", main_page, Access::NotGranted},
        {"no command part", "plugin:dialog", main_page, Access::NotGranted},
        {"granted command from another window", "plugin:dialog|open", Caller{"other", true},
         Access::NotGranted},
        {"granted command from a remote page", "plugin:dialog|open", Caller{"main", false},
         Access::ForeignPage},
        {"own command without permission", "status", main_page, Access::Allowed},
        {"each of the seven", "connect", main_page, Access::Allowed},
        {"unknown own command reaches the dispatcher", "Status", main_page, Access::Allowed},
        {"own command from a remote page", "status", Caller{"main", false}, Access::ForeignPage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zu::shell::check_access(cap, c.command, c.caller), c.expected);
    }
}

// A NotGranted refusal quotes both the command and the window label. For ForeignPage the test only
// checks that the command appears somewhere in the text.
TEST(AccessCheck, RefusalNamesTheCommand) {
    EXPECT_EQ(zu::shell::access_refusal(Access::NotGranted, "plugin:window|set_title", Caller{"main", true}),
              "Command plugin:window|set_title is not allowed for the window \"main\"");
    EXPECT_NE(zu::shell::access_refusal(Access::ForeignPage, "status", Caller{"main", false}).find("status"),
              std::string::npos);
}

// A URL must begin exactly as an allowed pattern spells it. Upper case, a leading space, a bare
// https: and the file and javascript schemes are therefore refused.
TEST(OpenerScope, Table) {
    const auto cap = zu::config::capability();
    const std::pair<const char*, bool> cases[] = {
        {"https://studio.example.com/studio", true},
        {"http://example.com", true},
        {"mailto:help@example.com", true},
        {"tel:+4412345", true},
        {"https:", false},  // the pattern needs "https://"
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"HTTPS://example.com", false},  // patterns match as written
        {" https://example.com", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(zu::shell::opener_allows(cap, url), allowed);
    }
}

TEST(Configuration, IdentityAndWindow) {
    const auto ctx = zu::config::make_context(nullptr);
    EXPECT_EQ(ctx.identity.product_name, "Zorbets Uploader");
    EXPECT_EQ(ctx.identity.version, "0.1.0");
    EXPECT_EQ(ctx.identity.identifier, "com.kestravo.zorbets.uploader");
    EXPECT_EQ(ctx.window.label, "main");
    EXPECT_EQ(ctx.window.page, "/index.html");
    EXPECT_EQ(ctx.window.title, "Zorbets Uploader");
    EXPECT_EQ(std::make_pair(ctx.window.width, ctx.window.height), std::make_pair(940, 660));
    EXPECT_EQ(std::make_pair(ctx.window.min_width, ctx.window.min_height), std::make_pair(780, 540));
    ASSERT_GT(ctx.icon_png.size(), 8u);
    // The first eight bytes of the icon must be the PNG file signature, and the ASSERT_GT above
    // keeps substr from running on a shorter icon.
    EXPECT_EQ(ctx.icon_png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
