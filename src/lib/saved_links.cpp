#include "lib/saved_links.h"

#include <mutex>
#include <nlohmann/json.hpp>

namespace zu {

namespace {

// UTF-16 code units of valid UTF-8 text: one per code point, two for those above U+FFFF.
std::size_t utf16_units(std::string_view utf8) {
    std::size_t units = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

}  // namespace

std::string links_json(const LinkMap& links) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [event_code, token] : links) object[event_code] = token;
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<LinkMap> parse_links(std::string_view text) {
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    LinkMap links;
    for (const auto& [event_code, token] : parsed.items()) {
        if (!token.is_string()) return std::nullopt;
        links.emplace(event_code, token.get<std::string>());
    }
    return links;
}

void save_links(Engine& engine, shell::CredentialStore& store) {
    // The copy and the write happen under one lock: two saves racing (a connect on a worker and a
    // disconnect on the main thread) would otherwise let an older copy overwrite a newer one, and the
    // next start would lose a token.
    static std::mutex save_mutex;
    std::lock_guard hold(save_mutex);
    const std::string text = links_json(engine.links());
    if (utf16_units(text) > kMaxLinksUtf16Units) return;
    (void)store.write(text);
}

std::optional<LinkMap> load_links(shell::CredentialStore& store) {
    const auto text = store.read();
    if (!text || !*text) return std::nullopt;
    return parse_links(**text);
}

}  // namespace zu
