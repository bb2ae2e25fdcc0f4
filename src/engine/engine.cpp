// The engine's construction, its two background loops, the small operations on its shared state and
// the changes the user makes to sources and events while the loops work.
#include "engine/engine.h"

#include <algorithm>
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

void Engine::set_notice(const std::string& text) {
    std::string copy = text;  // copied before the lock so the hold is only the exchange
    notice_.lock()->swap(copy);
}

void Engine::set_paused(bool paused) {
    paused_.store(paused, std::memory_order_relaxed);
    (void)store_.lock()->store.set_setting("paused", paused ? "1" : "0");
    if (!paused) (void)store_.lock()->store.make_queued_due();
}

void Engine::set_links(std::map<std::string, std::string> links) { links_.lock()->swap(links); }

std::map<std::string, std::string> Engine::links() const { return *links_.lock(); }

StoreResult<void> Engine::connect(const LinkInfo& link, const std::string& token) {
    const std::string& event = link.event_code;
    std::optional<std::string> earlier;
    {
        auto links = links_.lock();
        if (const auto found = links->find(event); found != links->end()) earlier = found->second;
        (*links)[event] = token;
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
        const auto found = links->find(event);
        // Unless another connect of the event has replaced it meanwhile.
        if (found != links->end() && found->second == token) {
            if (earlier) {
                found->second = *earlier;
            } else {
                links->erase(found);
            }
        }
    }
    return saved;
}

void Engine::disconnect(const std::string& event_code) {
    links_.lock()->erase(event_code);
    auto held = store_.lock();
    (void)held->store.delete_event(event_code);
    ++held->sources_generation;
    if (held->in_flight && held->in_flight->event_code == event_code) {
        for (const auto& [id, path] : held->in_flight->files) held->in_flight->withdrawn.push_back(id);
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
    }
    return done;
}

Engine::StoreAccess Engine::lock_store() {
    auto access = store_.lock();
    // The caller may change sources with it: a pass in flight reads its list again before it writes.
    ++access->sources_generation;
    return StoreAccess(std::move(access));
}

}  // namespace zu
