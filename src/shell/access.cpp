// The access check on page calls and the opener's scope.
#include "shell/access.h"

#include <algorithm>

namespace zu::shell {

bool is_plugin_command(std::string_view command) { return command.starts_with("plugin:"); }

Access check_access(const Capability& capability, std::string_view command, const Caller& caller) {
    // The page check comes first, so a remote page is refused even for the program's own commands,
    // which the next line would otherwise let through.
    if (!caller.own_page) return Access::ForeignPage;
    if (!is_plugin_command(command)) return Access::Allowed;
    if (caller.window != capability.window) return Access::NotGranted;
    const auto& granted = capability.commands;
    // A binary search, so it relies on the grant being kept sorted. The match is exact:
    // "plugin:opener|open_url" is granted only when that whole string is listed.
    return std::binary_search(granted.begin(), granted.end(), command) ? Access::Allowed : Access::NotGranted;
}

std::string access_refusal(Access access, std::string_view command, const Caller& caller) {
    switch (access) {
        case Access::Allowed:
            return {};
        case Access::NotGranted:
            return "Command " + std::string(command) + " is not allowed for the window \"" + caller.window +
                   "\"";
        case Access::ForeignPage:
            return "Command " + std::string(command) +
                   " is not allowed from a page the program does not serve";
    }
    return {};
}

bool opener_allows(const Capability& capability, std::string_view url) {
    for (const auto& pattern : capability.opener_scope) {
        std::string_view p = pattern;
        if (p.ends_with('*')) {
            p.remove_suffix(1);
            if (url.starts_with(p)) return true;
        } else if (url == p) {
            return true;
        }
    }
    return false;
}

}  // namespace zu::shell
