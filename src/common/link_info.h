// LinkInfo: what the service says about an upload link (its event, studio and link name). The API
// client produces it, the store records it as a connection and the "connect" command returns it.
#pragma once

#include <string>

namespace zu {

struct LinkInfo {
    std::string event_code;
    std::string event_name;
    std::string studio;
    std::string link_name;

    bool operator==(const LinkInfo&) const = default;
};

}  // namespace zu
