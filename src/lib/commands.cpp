/*
 * Turns the page's commands into engine calls and each failure into the text shown to the user:
 * store errors give their text(), service errors go through user_message, and the checks made here
 * use the header's fixed texts. connect and disconnect write the saved links only after the engine
 * has changed.
 */
#include "lib/commands.h"

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "lib/saved_links.h"

namespace zu {

StatusSnapshot status(Engine& engine) { return engine.status(); }

void set_paused(Engine& engine, bool paused) { engine.set_paused(paused); }

CommandResult<void> add_source(Engine& engine, const std::string& path, const std::string& event_code,
                               const std::string& kind) {
    // Checked before the engine is asked, so a path that is not a folder never reaches the store.
    if (!is_directory(path)) return tl::unexpected(std::string(kFolderCannotBeOpened));
    // Only the exact text "card" makes a card; anything else the page sends is a folder.
    const SourceKind stored_kind =
        kind == source_kind_text(SourceKind::Card) ? SourceKind::Card : SourceKind::Folder;
    auto added = engine.add_source(path, event_code, stored_kind);
    if (!added) return tl::unexpected(added.error().text());
    // The call can succeed yet refuse: NotConnected means the event has no connection, which gets
    // its own text rather than a store error.
    if (*added == Engine::AddSource::NotConnected) return tl::unexpected(std::string(kConnectEventFirst));
    return {};
}

CommandResult<void> remove_source(Engine& engine, std::int64_t id) {
    auto removed = engine.remove_source(id);
    if (!removed) return tl::unexpected(removed.error().text());
    return {};
}

CommandResult<std::uint64_t> retry_failed(Engine& engine) {
    auto changed = engine.retry_failed();
    if (!changed) return tl::unexpected(changed.error().text());
    return *changed;
}

void disconnect(Engine& engine, SavedLinks& links, const std::string& event_code) {
    engine.disconnect(event_code);
    links.save_links();
}

CommandResult<LinkInfo> connect(Engine& engine, SavedLinks& links, const std::string& link) {
    const auto token = parse_link_token(link);
    if (!token) return tl::unexpected(std::string(kInvalidLink));

    auto info = resolve_link(engine.api(), *token);
    // A link that parses but that the service rejects, or cannot be reached for, fails here,
    // before the engine changes anything.
    if (!info) return tl::unexpected(user_message(info.error()));

    // The token first, then the connection active: a batch that starts on the active connection has
    // the new token.
    if (auto saved = engine.connect(*info, *token); !saved) return tl::unexpected(saved.error().text());
    // A successful connect clears any standing notice, such as a turned-off link's.
    engine.set_notice("");
    links.save_links();
    return std::move(*info);
}

std::string link_info_json(const LinkInfo& link) {
    nlohmann::ordered_json reply = {{"event_code", link.event_code},
                                    {"event_name", link.event_name},
                                    {"studio", link.studio},
                                    {"link_name", link.link_name}};
    // Same dump settings as status_json: compact, with bad UTF-8 replaced rather than failing the
    // reply.
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zu
