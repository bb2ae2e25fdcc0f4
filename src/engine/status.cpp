// The status snapshot that the page and the tray show, and its JSON form (the "status" reply).
#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "engine/engine.h"
#include "engine/files.h"
#include "engine/held_store.h"

namespace zu {

std::optional<StoreReader::View> Engine::begin_read(SnapshotReader& reader, std::uint64_t& session_uploaded,
                                                    std::string* trouble) {
    // The read transaction begins under the store lock, where every booking also counts its photo, so
    // the counts it sees and the session count agree.
    auto held = store_->lock();
    auto view = reader.begin();
    session_uploaded = session_uploaded_.load(std::memory_order_relaxed);
    if (trouble != nullptr) *trouble = held->trouble;
    if (!held->read_ok(view, "begin the snapshot's read")) return std::nullopt;
    return std::move(*view);
}

StatusSnapshot Engine::status() {
    StatusSnapshot snapshot;
    // The card folders are probed first, with no lock held.
    std::vector<Card> detected = detect_cards(options_.card_mount_roots);

    std::string trouble;
    {
        auto reader = page_reader_.lock();
        if (auto view = begin_read(*reader, snapshot.session_uploaded, &trouble)) {
            if (options_.snapshot_reading) options_.snapshot_reading();
            const StoredState& stored = reader->read_page(*view, kRecentLimit);
            snapshot.sources = stored.sources;
            snapshot.connections = stored.connections;
            snapshot.counts = stored.counts;
            snapshot.recent = stored.recent;
        }
    }
    snapshot.paused = paused_.load(std::memory_order_relaxed);

    snapshot.cards.reserve(detected.size());
    {
        auto cards = card_photos_.lock();
        for (Card& card : detected) {
            std::string path = path_text(card.path.native());
            // A card already added as a source is listed there; the match is on the exact text.
            const bool is_source =
                std::any_of(snapshot.sources.begin(), snapshot.sources.end(),
                            [&path](const SourceSummary& source) { return source.path == path; });
            if (is_source) continue;
            const auto count = cards->find(path);
            const std::uint64_t photos = count == cards->end() ? 0 : count->second;
            snapshot.cards.push_back(CardStatus{std::move(path), std::move(card.name), photos});
        }
    }

    // The data folder's trouble first: while it lasts nothing else the page could say gets far. The
    // service's notice speaks of photos on their way, so it waits while none is (and no link is turned
    // off); the others tell of trouble whether or not anything is pending.
    const bool pending = snapshot.counts.queued + snapshot.counts.uploading != 0;
    const bool turned_off = std::any_of(snapshot.connections.begin(), snapshot.connections.end(),
                                        [](const EventConnection& c) { return !c.active; });
    snapshot.notice = std::move(trouble);
    auto notice = notice_.lock();
    for (std::size_t concern = 0; concern < notice->texts.size() && snapshot.notice.empty(); ++concern) {
        if (concern == static_cast<std::size_t>(Concern::Service) && !pending && !turned_off) continue;
        snapshot.notice = notice->texts[concern];
    }
    return snapshot;
}

TrayStatus Engine::tray_status() {
    TrayStatus status;
    {
        auto reader = tray_reader_.lock();
        if (auto view = begin_read(*reader, status.session_uploaded, nullptr)) {
            status.counts = reader->read_counts(*view);
        }
    }
    status.paused = paused_.load(std::memory_order_relaxed);
    return status;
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
