// The status snapshot that the page and the tray show, and its JSON form (the "status" reply).
#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "engine/engine.h"
#include "engine/files.h"

namespace zu {

StatusSnapshot Engine::status() {
    StatusSnapshot snapshot;

    // The four store reads see one state of the database: the store lock is held throughout.
    std::optional<Guarded<HeldStore>::Access> held(store_.lock());
    Store& store = (*held)->store;
    auto sources = store.source_summaries();
    if ((*held)->read(sources, "source_summaries")) snapshot.sources = std::move(*sources);

    std::optional<Guarded<std::map<std::string, std::uint64_t>>::Access> cards(card_photos_.lock());
    std::vector<Card> detected = detect_cards(options_.card_mount_roots);
    snapshot.cards.reserve(detected.size());
    for (Card& card : detected) {
        std::string path = path_text(card.path.native());
        // A card already added as a source is listed there; the match is on the exact text.
        const bool is_source =
            std::any_of(snapshot.sources.begin(), snapshot.sources.end(),
                        [&path](const SourceSummary& source) { return source.path == path; });
        if (is_source) continue;
        const auto count = (*cards)->find(path);
        const std::uint64_t photos = count == (*cards)->end() ? 0 : count->second;
        snapshot.cards.push_back(CardStatus{std::move(path), std::move(card.name), photos});
    }

    auto connections = store.list_connections();
    if ((*held)->read(connections, "list_connections")) snapshot.connections = std::move(*connections);
    snapshot.paused = paused_.load(std::memory_order_relaxed);

    // The data folder's trouble first: while it lasts nothing else the page could say gets far.
    snapshot.notice = (*held)->trouble;
    auto notice = notice_.lock();
    for (const std::string& text : notice->texts) {
        if (!snapshot.notice.empty()) break;
        snapshot.notice = text;
    }

    auto counts = store.counts();
    if ((*held)->read(counts, "counts")) snapshot.counts = *counts;
    snapshot.session_uploaded = session_uploaded_.load(std::memory_order_relaxed);
    auto recent = store.recent_files(kRecentLimit);
    if ((*held)->read(recent, "recent_files")) snapshot.recent = std::move(*recent);

    // Released in the order cards, store, notice.
    cards.reset();
    held.reset();
    return snapshot;
}

std::string status_json(const StatusSnapshot& s) {
    using Json = nlohmann::ordered_json;

    Json connections = Json::array();
    for (const EventConnection& c : s.connections) {
        connections.push_back(Json{{"event_code", c.event_code},
                                   {"event_name", c.event_name},
                                   {"studio", c.studio},
                                   {"link_name", c.link_name},
                                   {"active", c.active}});
    }
    Json sources = Json::array();
    for (const SourceSummary& src : s.sources) {
        sources.push_back(Json{{"id", src.id},
                               {"path", src.path},
                               {"event_code", src.event_code},
                               {"event_name", src.event_name},
                               {"kind", src.kind},
                               {"found", src.found},
                               {"uploaded", src.uploaded},
                               {"waiting", src.waiting},
                               {"failed", src.failed}});
    }
    Json cards = Json::array();
    for (const CardStatus& card : s.cards) {
        cards.push_back(Json{{"path", card.path}, {"name", card.name}, {"photos", card.photos}});
    }
    Json recent = Json::array();
    for (const FileRow& f : s.recent) {
        recent.push_back(Json{{"id", f.id},
                              {"path", f.path},
                              {"size", f.size},
                              {"event_code", f.event_code},
                              {"status", f.status},
                              {"error", f.error}});
    }
    const Counts& n = s.counts;
    Json reply = Json::object();
    reply["connections"] = std::move(connections);
    reply["paused"] = s.paused;
    reply["notice"] = s.notice;
    reply["counts"] = Json{{"queued", n.queued}, {"uploading", n.uploading}, {"uploaded", n.uploaded},
                           {"failed", n.failed}, {"skipped", n.skipped},     {"rejected", n.rejected}};
    reply["session_uploaded"] = s.session_uploaded;
    reply["sources"] = std::move(sources);
    reply["cards"] = std::move(cards);
    reply["recent"] = std::move(recent);
    // Compact, UTF-8 kept as it is, control characters as \u00xx; bad UTF-8 becomes U+FFFD rather than
    // failing the reply.
    return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace zu
