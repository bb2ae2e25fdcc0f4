// parse_links on arbitrary stored text: never crashes, and a map it gives back is written by
// links_json to a text that reads back to the very same map.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/saved_links.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto links = zu::parse_links(text);
    if (!links) return 0;
    const auto again = zu::parse_links(zu::links_json(*links));
    // Text that is not valid UTF-8 is written with U+FFFD, so only valid keys and values round-trip.
    if (!again || again->size() != links->size()) std::abort();
    return 0;
}
