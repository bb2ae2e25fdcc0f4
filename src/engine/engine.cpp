// The engine's construction, its two background loops, the small operations on its shared state and
// the changes the user makes to sources and events while the loops work.
#include "engine/engine.h"

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

namespace zu {

bool HeldStore::InFlight::is_withdrawn(std::int64_t id) const {
    return std::find(withdrawn.begin(), withdrawn.end(), id) != withdrawn.end();
}

Engine::StoreAccess::StoreAccess(Guarded<HeldStore>::Access access) : access_(std::move(access)) {}
Store& Engine::StoreAccess::operator*() const { return access_->store; }
Store* Engine::StoreAccess::operator->() const { return &access_->store; }

Engine::Engine(EngineOptions options, Store store, std::shared_ptr<ApiClient> api, bool paused)
    : options_(std::move(options)), api_(std::move(api)), store_(std::move(store)), paused_(paused) {}

tl::expected<std::shared_ptr<Engine>, std::string> Engine::create(EngineOptions options) {
    auto store = Store::open(options.data_dir, options.clock);
    if (!store) return tl::unexpected("Could not open the uploader's data: " + store.error().text());

    // Nobody else can see the store yet, so no lock. Only exactly "1" means paused; a failed read
    // counts as no value.
    const auto setting = store->get_setting("paused");
    const bool paused = setting.has_value() && *setting == "1";

    auto api = ApiClient::create(options.api_base_url, options.http);
    if (!api) return tl::unexpected(api.error());

    return std::shared_ptr<Engine>(
        new Engine(std::move(options), std::move(*store), std::move(*api), paused));
}

void Engine::start(const std::shared_ptr<Engine>& engine) {
    std::thread(tick_loop, engine).detach();
    std::thread(upload_loop, engine).detach();
}

void Engine::tick_loop(std::shared_ptr<Engine> engine) {
    for (;;) {
        try {
            engine->scan();
        } catch (...) {
            // A pass that ends abnormally is forgotten; the next one runs after the usual sleep.
        }
        std::this_thread::sleep_for(engine->options_.tick_period);
    }
}

void Engine::upload_loop(std::shared_ptr<Engine> engine) {
    for (;;) {
        std::size_t handled = 0;
        try {
            handled = engine->upload_batch();
        } catch (...) {
            // A cycle that ends abnormally counts as idle; its claimed files stay "uploading" until
            // the next start puts them back in the queue.
            handled = 0;
        }
        if (handled == 0) std::this_thread::sleep_for(engine->options_.idle_period);
    }
}

void Engine::set_notice(const std::string& text) { set_notice(text, false); }

void Engine::set_notice(const std::string& text, bool about_links) {
    std::string copy = text;  // copied before the lock so the hold is only the exchange
    auto notice = notice_.lock();
    notice->text.swap(copy);
    notice->about_links = about_links;
}

void Engine::set_paused(bool paused) {
    paused_.store(paused, std::memory_order_relaxed);
    (void)store_.lock()->store.set_setting("paused", paused ? "1" : "0");
    if (!paused) (void)store_.lock()->store.make_queued_due();
}

void Engine::set_links(std::map<std::string, std::string> links) {
    auto held = links_.lock();
    held->tokens.swap(links);
    ++held->changes;
}

std::map<std::string, std::string> Engine::links() const { return links_.lock()->tokens; }

StoreResult<void> Engine::connect(const LinkInfo& link, const std::string& token) {
    const std::string& event = link.event_code;
    std::optional<std::string> earlier;
    {
        auto links = links_.lock();
        if (const auto found = links->tokens.find(event); found != links->tokens.end())
            earlier = found->second;
        links->tokens[event] = token;
        ++links->changes;
    }
    StoreResult<void> saved;
    {
        auto held = store_.lock();
        saved = held->store.save_connection(link);
        // A batch that left with the event's former token may still hear it refused; that refusal is
        // about a link the user has just replaced.
        if (saved && held->in_flight && held->in_flight->event_code == event)
            held->in_flight->reconnected = true;
    }
    if (!saved) {
        auto links = links_.lock();
        const auto found = links->tokens.find(event);
        // Unless another connect of the event has replaced it meanwhile.
        if (found != links->tokens.end() && found->second == token) {
            if (earlier) {
                found->second = *earlier;
            } else {
                links->tokens.erase(found);
            }
        }
    }
    return saved;
}

void Engine::disconnect(const std::string& event_code) {
    {
        auto links = links_.lock();
        links->tokens.erase(event_code);
        // Recorded under the same hold as the removal, so a read that lands at any moment cannot bring
        // the token back.
        if (links->state != LinksState::Read) links->forgotten.insert(event_code);
    }
    auto held = store_.lock();
    (void)held->store.delete_event(event_code);
    ++held->sources_generation;
    if (held->in_flight && held->in_flight->event_code == event_code) {
        for (const auto& [id, path] : held->in_flight->files) held->in_flight->withdrawn.push_back(id);
        withdrawals_.fetch_add(1, std::memory_order_release);
    }
}

StoreResult<void> Engine::remove_source(std::int64_t source_id) {
    auto held = store_.lock();
    // What the source covered is needed only for a batch in flight, and is gone after the statement.
    std::optional<SourceSummary> removed;
    if (held->in_flight) {
        if (auto sources = held->store.source_summaries()) {
            for (SourceSummary& s : *sources) {
                if (s.id == source_id) removed = std::move(s);
            }
        }
    }
    auto done = held->store.remove_source(source_id);
    ++held->sources_generation;
    if (done && removed && held->in_flight->event_code == removed->event_code) {
        // The same rule as the statement's: rows of the source's event whose path text begins with
        // the source's path text.
        for (const auto& [id, path] : held->in_flight->files) {
            if (path.starts_with(removed->path)) held->in_flight->withdrawn.push_back(id);
        }
        withdrawals_.fetch_add(1, std::memory_order_release);
    }
    return done;
}

Engine::StoreAccess Engine::lock_store() {
    auto access = store_.lock();
    // The caller may change sources with it: a pass in flight reads its list again before it writes.
    ++access->sources_generation;
    return StoreAccess(std::move(access));
}

namespace {

// A first read that answers within this many seconds (a keyring that is simply open) never shows the
// notice, so a normal start does not flash it.
constexpr std::int64_t kLinksGraceSeconds = 3;
// After the worker met an event that waits for the links, it claims nothing for this long unless a
// token arrives or the read gets further: claiming would only hand it the same files again, and each
// claim and put-back is a write to the database.
constexpr std::int64_t kLinksHoldSeconds = 10;

std::string links_notice(Engine::LinksState state, const std::string& event_name) {
    if (state == Engine::LinksState::NoKeyring) {
        return "Photos for " + event_name +
               " are waiting: no keyring is available, so its saved upload link can't be read. Paste the "
               "event's link again.";
    }
    return "Photos for " + event_name +
           " are waiting: the saved upload links can't be read from the keyring. Unlock the keyring, or "
           "paste the event's link again.";
}

}  // namespace

void Engine::links_unread(LinksState why) {
    auto links = links_.lock();
    if (why == links->state) return;
    if (why == LinksState::Reading) links->reading_since = options_.clock();
    links->state = why;
    ++links->changes;
}

void Engine::merge_saved_links(const std::map<std::string, std::string>& saved) {
    {
        auto links = links_.lock();
        for (const auto& [event_code, token] : saved) {
            if (links->forgotten.count(event_code) == 0) links->tokens.try_emplace(event_code, token);
        }
        links->forgotten.clear();
        links->state = LinksState::Read;
        ++links->changes;
    }
    auto notice = notice_.lock();
    if (notice->about_links) {
        notice->text.clear();
        notice->about_links = false;
    }
}

bool Engine::waiting_for_links() {
    auto links = links_.lock();
    return links->state != LinksState::Read && links->hold_changes == links->changes &&
           options_.clock() < links->hold_until;
}

std::size_t Engine::token_missing(const std::string& event_code, const std::vector<FileRow>& files) {
    LinksState state = LinksState::Read;
    bool token_now = false;
    bool tell = false;
    {
        // The state and the map are looked at in one hold: a read may have landed since the worker
        // copied the map.
        auto links = links_.lock();
        state = links->state;
        token_now = links->tokens.count(event_code) > 0;
        if (state != LinksState::Read && !token_now) {
            const std::int64_t now = options_.clock();
            const std::int64_t grace_end = links->reading_since + kLinksGraceSeconds;
            tell = state != LinksState::Reading || now >= grace_end;
            links->hold_changes = links->changes;
            links->hold_until = tell ? now + kLinksHoldSeconds : grace_end;
        }
    }
    if (state == LinksState::Read && !token_now) {
        link_turned_off(event_code, files);
        return files.size();
    }
    // Back in the queue as they were: no attempt counted, the error they had kept. Files the user
    // withdrew meanwhile go, as everywhere in the cycle.
    std::string name = event_code;
    {
        auto held = store_.lock();
        for (const FileRow& file : files) {
            if (held->in_flight && held->in_flight->is_withdrawn(file.id)) {
                (void)held->store.drop_claimed(file.id);
            } else {
                (void)held->store.set_file_status(file.id, "queued", file.error);
            }
        }
        if (!token_now && tell) {
            if (auto connections = held->store.list_connections()) {
                for (const EventConnection& c : *connections) {
                    if (c.event_code == event_code && !c.event_name.empty()) name = c.event_name;
                }
            }
        }
    }
    if (token_now) return files.size();  // the token came meanwhile: the next claim sends them
    if (tell) set_notice(links_notice(state, name), true);
    return 0;
}

}  // namespace zu
