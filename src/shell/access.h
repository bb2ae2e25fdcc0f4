// The access check on page calls and the opener's scope. Pure functions over the resolved capability.
#pragma once

#include <string>
#include <string_view>

#include "shell/context.h"

namespace zu::shell {

// Where a page call comes from.
struct Caller {
    std::string window;     // the calling window's label
    bool own_page = false;  // the page the program serves itself (its own scheme), not a remote one
};

enum class Access {
    Allowed,     // a granted plugin command, or one of the program's own commands, from the own page
    NotGranted,  // a plugin command outside the grant, or from another window
    ForeignPage  // any call from a page the program does not serve
};

bool is_plugin_command(std::string_view command);

// The program's own commands need no grant but are taken only from the own page; a plugin command
// must be granted and come from the capability's window.
Access check_access(const Capability& capability, std::string_view command, const Caller& caller);

// The text a refused call is rejected with; it names the command.
std::string access_refusal(Access access, std::string_view command, const Caller& caller);

// True when the address matches one of the opener's patterns. A pattern "x*" matches every address
// that begins with "x" (case-sensitive, as the patterns stand); a pattern without "*" matches itself.
bool opener_allows(const Capability& capability, std::string_view url);

}  // namespace zu::shell
