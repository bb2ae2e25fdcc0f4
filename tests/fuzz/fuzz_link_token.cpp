// parse_link_token on arbitrary pasted text: never crashes, and whatever it returns is a token that
// passes its own rule and stands in the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto token = zu::parse_link_token(text);
    if (!token) return 0;
    const bool ok = token->size() >= 21 && token->starts_with(zu::kLinkTokenPrefix) &&
                    token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
                        std::string::npos &&
                    text.find(*token) != std::string::npos && zu::parse_link_token(*token) == token;
    if (!ok) std::abort();
    return 0;
}
