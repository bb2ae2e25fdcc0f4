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

void Engine::set_notice(const std::string& text) { set_notice(text, false); }

void Engine::set_notice(const std::string& text, bool about_links) {
    std::string copy = text;  // copied before the lock so the hold is only the exchange
    std::lock_guard lock(notice_mutex_);
    notice_.swap(copy);
    notice_about_links_ = about_links;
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
    ++links_changes_;
}

void Engine::set_link(const std::string& event_code, const std::string& token) {
    std::lock_guard lock(links_mutex_);
    links_[event_code] = token;
    ++links_changes_;
}

std::map<std::string, std::string> Engine::links() const {
    std::lock_guard lock(links_mutex_);
    return links_;
}

void Engine::disconnect(const std::string& event_code) {
    {
        std::lock_guard lock(links_mutex_);
        links_.erase(event_code);
        // Recorded under the same hold as the removal, so a read that lands at any moment cannot bring
        // the token back.
        if (links_state_ != LinksState::Read) links_forgotten_.insert(event_code);
    }
    std::lock_guard lock(store_mutex_);
    (void)store_.delete_event(event_code);
}

Engine::StoreAccess Engine::lock_store() { return StoreAccess(store_mutex_, store_); }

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
    std::lock_guard lock(links_mutex_);
    if (why == links_state_) return;
    if (why == LinksState::Reading) links_reading_since_ = options_.clock();
    links_state_ = why;
    ++links_changes_;
}

void Engine::merge_saved_links(const std::map<std::string, std::string>& saved) {
    {
        std::lock_guard lock(links_mutex_);
        for (const auto& [event_code, token] : saved) {
            if (links_forgotten_.count(event_code) == 0) links_.try_emplace(event_code, token);
        }
        links_forgotten_.clear();
        links_state_ = LinksState::Read;
        ++links_changes_;
    }
    std::lock_guard lock(notice_mutex_);
    if (notice_about_links_) {
        notice_.clear();
        notice_about_links_ = false;
    }
}

bool Engine::waiting_for_links() {
    std::lock_guard lock(links_mutex_);
    return links_state_ != LinksState::Read && links_hold_changes_ == links_changes_ &&
           options_.clock() < links_hold_until_;
}

std::size_t Engine::token_missing(const std::string& event_code, const std::vector<FileRow>& files) {
    LinksState state = LinksState::Read;
    bool token_now = false;
    bool tell = false;
    {
        // The state and the map are looked at in one hold: a read may have landed since the worker
        // copied the map.
        std::lock_guard lock(links_mutex_);
        state = links_state_;
        token_now = links_.count(event_code) > 0;
        if (state != LinksState::Read && !token_now) {
            const std::int64_t now = options_.clock();
            const std::int64_t grace_end = links_reading_since_ + kLinksGraceSeconds;
            tell = state != LinksState::Reading || now >= grace_end;
            links_hold_changes_ = links_changes_;
            links_hold_until_ = tell ? now + kLinksHoldSeconds : grace_end;
        }
    }
    if (state == LinksState::Read && !token_now) {
        link_turned_off(event_code, files);
        return files.size();
    }
    // Back in the queue as they were: no attempt counted, the error they had kept.
    for (const FileRow& file : files) {
        std::lock_guard lock(store_mutex_);
        (void)store_.set_file_status(file.id, "queued", file.error);
    }
    if (token_now) return files.size();  // the token came meanwhile: the next claim sends them
    if (tell) {
        std::string name = event_code;
        {
            std::lock_guard lock(store_mutex_);
            if (auto connections = store_.list_connections()) {
                for (const EventConnection& c : *connections) {
                    if (c.event_code == event_code && !c.event_name.empty()) name = c.event_name;
                }
            }
        }
        set_notice(links_notice(state, name), true);
    }
    return 0;
}

}  // namespace zu
