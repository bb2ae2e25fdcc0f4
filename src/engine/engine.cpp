// The engine's construction, its two background loops and the small operations on its shared state.
#include "engine/engine.h"

#include <thread>
#include <utility>

namespace zu {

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

    return std::shared_ptr<Engine>(new Engine(std::move(options), std::move(*store), std::move(*api), paused));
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
    std::lock_guard lock(notice_mutex_);
    notice_.swap(copy);
}

void Engine::set_paused(bool paused) {
    paused_.store(paused, std::memory_order_relaxed);
    {
        std::lock_guard lock(store_mutex_);
        (void)store_.set_setting("paused", paused ? "1" : "0");
    }
    if (!paused) {
        std::lock_guard lock(store_mutex_);
        (void)store_.make_queued_due();
    }
}

void Engine::set_links(std::map<std::string, std::string> links) {
    std::lock_guard lock(links_mutex_);
    links_.swap(links);
}

void Engine::set_link(const std::string& event_code, const std::string& token) {
    std::lock_guard lock(links_mutex_);
    links_[event_code] = token;
}

std::map<std::string, std::string> Engine::links() const {
    std::lock_guard lock(links_mutex_);
    return links_;
}

void Engine::disconnect(const std::string& event_code) {
    {
        std::lock_guard lock(links_mutex_);
        links_.erase(event_code);
    }
    std::lock_guard lock(store_mutex_);
    (void)store_.delete_event(event_code);
}

Engine::StoreAccess Engine::lock_store() { return StoreAccess(store_mutex_, store_); }

}  // namespace zu
