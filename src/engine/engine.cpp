// The engine's construction, its two background loops, the small operations on its shared state and
// the changes the user makes to sources and events while the loops work.
#include "engine/engine.h"

#include <time.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "engine/held_store.h"

namespace zu {

Engine::Engine(EngineOptions options, Store store, StoreReader page_reader, StoreReader tray_reader,
               std::shared_ptr<ApiClient> api, bool paused)
    : options_(std::move(options)),
      api_(std::move(api)),
      store_(std::make_unique<Guarded<HeldStore, FairMutex>>(std::move(store),
                                                             path_text(options_.data_dir.native()))),
      page_reader_(std::move(page_reader)),
      tray_reader_(std::move(tray_reader)),
      paused_(paused) {}

Engine::~Engine() = default;

tl::expected<std::shared_ptr<Engine>, std::string> Engine::create(EngineOptions options) {
    // The status snapshot's connections (the page's, the tray's) open once the store's schema is in place.
    auto store = Store::open(options.data_dir, options.clock);
    auto page = store ? StoreReader::open(options.data_dir) : tl::unexpected(store.error());
    auto tray = page ? StoreReader::open(options.data_dir) : tl::unexpected(page.error());
    if (!tray) return tl::unexpected("Could not open the uploader's data: " + tray.error().text());

    // Nobody else can see the store yet, so no lock. Only exactly "1" means paused; a failed read
    // counts as no value.
    const auto setting = store->get_setting("paused");
    const bool paused = setting.has_value() && *setting == "1";

    auto api = ApiClient::create(options.api_base_url, options.http);
    if (!api) return tl::unexpected(api.error());

    return std::shared_ptr<Engine>(new Engine(std::move(options), std::move(*store), std::move(*page),
                                              std::move(*tray), std::move(*api), paused));
}

void Engine::start(const std::shared_ptr<Engine>& engine) {
    auto loops = engine->loops_.lock();
    if (loops->started) return;
    loops->started = true;
    loops->threads.emplace_back(tick_loop, engine);
    loops->threads.emplace_back(upload_loop, engine);
}

void Engine::stop() {
    std::vector<std::thread> threads;
    {
        auto loops = loops_.lock();
        loops->stopping = true;
        threads.swap(loops->threads);
    }
    loops_.notify_all();
    for (std::thread& thread : threads) {
        if (thread.joinable()) thread.join();
    }
}

bool Engine::rest(std::chrono::steady_clock::duration length) {
    auto loops = loops_.lock();
    return !loops.wait_until(std::chrono::steady_clock::now() + length, [&] { return loops->stopping; });
}

namespace {

// The CPU time the calling thread has used.
std::chrono::nanoseconds thread_cpu_time() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

void Engine::tick_loop(std::shared_ptr<Engine> engine) {
    for (;;) {
        const auto began = thread_cpu_time();
        try {
            engine->scan();
        } catch (...) {
            // A pass that ends abnormally is forgotten; the next one runs after the usual sleep.
        }
        if (!engine->rest(tick_rest(engine->options_.tick_period, thread_cpu_time() - began))) return;
    }
}

std::chrono::steady_clock::duration Engine::tick_rest(std::chrono::milliseconds tick_period,
                                                      std::chrono::nanoseconds pass_cpu) {
    return std::clamp<std::chrono::steady_clock::duration>(kScanRestPerPass * pass_cpu, tick_period,
                                                           kScanRestTicks * tick_period);
}

void Engine::upload_loop(std::shared_ptr<Engine> engine) {
    for (;;) {
        std::size_t handled = 0;
        try {
            handled = engine->upload_batch();
        } catch (...) {
            // A cycle that ends abnormally counts as idle; its claimed files go back to the queue.
            handled = 0;
            engine->abandon();
        }
        // After a batch the next claim comes at once, unless the loops are asked to stop.
        const auto idle = handled == 0 ? std::chrono::steady_clock::duration(engine->options_.idle_period)
                                       : std::chrono::steady_clock::duration::zero();
        if (!engine->rest(idle)) return;
    }
}

void Engine::set_notice(const std::string& text) { tell(Concern::Service, text); }

void Engine::tell(Concern concern, std::string text) {
    // Built before the lock so the hold is only the exchange.
    auto notice = notice_.lock();
    notice->texts[static_cast<std::size_t>(concern)].swap(text);
}

void Engine::set_paused(bool paused) {
    paused_.store(paused, std::memory_order_relaxed);
    {
        auto held = store_->lock();
        held->write_ok(held->store.set_setting("paused", paused ? "1" : "0"), "set_setting");
    }
    if (!paused) {
        auto held = store_->lock();
        held->write_ok(held->store.make_queued_due(), "make_queued_due");
    }
}

void Engine::set_links(std::map<std::string, std::string> links) {
    auto held = links_.lock();
    held->tokens.swap(links);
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
    }
    {
        // A batch that left with the event's former token may still hear it refused; that refusal is about
        // a link the user is replacing. Marked before the connection is stored, so no refusal can land
        // between the two and turn off what the user has just connected.
        auto held = store_->lock();
        if (held->in_flight && held->in_flight->event_code == event) held->in_flight->reconnected = true;
    }
    const StoreResult<void> saved =
        lock_store("save_connection", [&link](Store& store) { return store.save_connection(link); });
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
        return saved;
    }
    // The files that waited out a back-off (the link turned off, say) are due at once. A failure only leaves
    // them waiting it out.
    lock_store("make_queued_due",
               [](Store& store) { return store.make_queued_due().map([](std::uint64_t) {}); });
    return saved;
}

StoreResult<void> Engine::lock_store(const char* operation,
                                     const std::function<StoreResult<void>(Store&)>& step) {
    auto held = store_->lock();
    StoreResult<void> done = step(held->store);
    held->write_ok(done, operation);
    return done;
}

void Engine::disconnect(const std::string& event_code) {
    {
        auto links = links_.lock();
        links->tokens.erase(event_code);
        // Recorded under the same hold as the removal, so a read that lands at any moment cannot bring
        // the token back.
        if (links->state != LinksState::Read) links->forgotten.insert(event_code);
    }
    auto held = store_->lock();
    // Files a broken claim left "uploading" are queued files again before the event's go.
    held->settle_broken_claim();
    const HeldStore::Covers covers = [&event_code](const std::string& event, const std::string&) {
        return event == event_code;
    };
    // The event's files out in a batch go first: a kill between two statements then leaves, at worst,
    // a withdrawal not done rather than rows a start would put back in the queue.
    held->delete_withdrawn_claims(
        covers,
        [&held, &event_code](const std::vector<std::int64_t>& keep) {
            return held->store.drop_claimed_of_event(event_code, keep);
        },
        "drop_claimed_of_event");
    held->write_ok(held->store.delete_event(event_code), "delete_event");
    ++held->sources_generation;
    if (held->mark_withdrawn(covers)) withdrawals_.fetch_add(1, std::memory_order_release);
}

StoreResult<void> Engine::remove_source(std::int64_t source_id) {
    auto held = store_->lock();
    held->settle_broken_claim();
    // What the source covered is needed only for files out in a batch or waiting for their booking, and
    // is gone after the statement.
    std::optional<Source> removed;
    if (held->in_flight || !held->unbooked.empty()) {
        auto sources = held->store.list_sources();
        if (held->read_ok(sources, "list_sources")) {
            for (Source& s : *sources) {
                if (s.id == source_id) removed = std::move(s);
            }
        }
    }
    // The same rule as the statement's: rows of the source's event whose path text begins with the
    // source's path text.
    const HeldStore::Covers covered = [&removed](const std::string& event_code, const std::string& path) {
        return removed && event_code == removed->event_code && path.starts_with(removed->path);
    };
    // The source's files out in a batch go first, as in disconnect(); not while the batch's files cannot
    // be told apart (the source could not be read), which would leave them to be booked by an id that
    // may be a new photo's.
    bool dropped = false;
    if (removed || (!held->in_flight && held->unbooked.empty())) {
        dropped = held->delete_withdrawn_claims(
            covered,
            [&held, source_id](const std::vector<std::int64_t>& keep) {
                return held->store.drop_claimed_of_source(source_id, keep);
            },
            "drop_claimed_of_source");
    }
    auto done = held->store.remove_source(source_id);
    held->write_ok(done, "remove_source");
    ++held->sources_generation;
    // Once their rows are gone, the batch's files are withdrawn even if the source stayed: the next pass
    // records them anew.
    if ((done || dropped) && held->mark_withdrawn(covered))
        withdrawals_.fetch_add(1, std::memory_order_release);
    return done;
}

tl::expected<Engine::AddSource, StoreError> Engine::add_source(const std::string& path,
                                                               const std::string& event_code,
                                                               SourceKind kind) {
    auto held = store_->lock();
    auto connections = held->store.list_connections();
    if (!held->read_ok(connections, "list_connections")) return tl::unexpected(connections.error());
    // Byte-exact match; an inactive connection still takes new sources.
    const auto connection =
        std::find_if(connections->begin(), connections->end(),
                     [&](const EventConnection& c) { return c.event_code == event_code; });
    if (connection == connections->end()) return AddSource::NotConnected;
    auto stored = held->store.upsert_source(path, event_code, connection->event_name, kind);
    if (!held->write_ok(stored, "upsert_source")) return tl::unexpected(stored.error());
    return AddSource::Added;
}

StoreResult<std::uint64_t> Engine::retry_failed() {
    auto held = store_->lock();
    auto changed = held->store.retry_failed();
    held->write_ok(changed, "retry_failed");
    return changed;
}

namespace {

// A first read that answers within this many seconds (a keyring that is simply open) never shows the
// notice, so a normal start does not flash it.
constexpr std::int64_t kLinksGraceSeconds = 3;

// The events as the notice names them: one or two by name, more as the first two and a count.
std::string waiting_names(const std::vector<std::string>& names) {
    if (names.size() == 1) return names[0];
    if (names.size() == 2) return names[0] + " and " + names[1];
    return names[0] + ", " + names[1] + " and " + std::to_string(names.size() - 2) + " more";
}

std::string links_notice(Engine::LinksState state, const std::vector<std::string>& names, bool photos_wait) {
    // Until a photo of theirs is found, nothing waits yet: the notice says what will happen to them.
    const std::string head =
        "Photos for " + waiting_names(names) + (photos_wait ? " are waiting" : " will wait");
    if (state == Engine::LinksState::NoKeyring) {
        return head +
               ": no keyring is available, so its saved upload link can't be read. Paste the event's link "
               "again.";
    }
    if (!photos_wait) {
        return head +
               " until the keyring is unlocked: the saved upload links can't be read from it. Unlock the "
               "keyring, or paste the event's link again.";
    }
    return head +
           ": the saved upload links can't be read from the keyring. Unlock the keyring, or paste the "
           "event's link again.";
}

}  // namespace

void Engine::links_unread(LinksState why) {
    auto links = links_.lock();
    if (why == links->state) return;
    if (why == LinksState::Reading) links->reading_since = options_.clock();
    links->state = why;
}

void Engine::merge_saved_links(const std::map<std::string, std::string>& saved) {
    {
        auto links = links_.lock();
        for (const auto& [event_code, token] : saved) {
            if (links->forgotten.count(event_code) == 0) links->tokens.try_emplace(event_code, token);
        }
        links->forgotten.clear();
        links->state = LinksState::Read;
    }
    tell(Concern::Links, "");
}

std::optional<std::vector<std::string>> Engine::claimable_events() {
    // Once read, the links stay read: the common case costs one look under the links lock.
    if (links_.lock()->state == LinksState::Read) return std::nullopt;

    // The connections before the tokens: a connect puts its token in place before its connection, and a
    // disconnect while unread leaves its event among the forgotten, so neither is named for a moment.
    std::optional<std::vector<EventConnection>> connections;
    std::optional<std::set<std::string>> pending;  // none when it could not be read
    {
        auto held = store_->lock();
        auto read = held->store.list_connections();
        if (held->read_ok(read, "list_connections")) {
            connections = std::move(*read);
            pending = held->pending_events(*connections);
        }
    }
    LinksState state = LinksState::Read;
    bool speak = false;
    std::vector<std::string> with_token;
    std::vector<std::string> waiting;
    bool photos_wait = false;
    {
        auto links = links_.lock();
        state = links->state;
        if (state == LinksState::Read) return std::nullopt;
        speak = state != LinksState::Reading || options_.clock() >= links->reading_since + kLinksGraceSeconds;
        for (const auto& entry : links->tokens) with_token.push_back(entry.first);
        if (connections) {
            for (const EventConnection& c : *connections) {
                if (!c.active || links->tokens.count(c.event_code) > 0 ||
                    links->forgotten.count(c.event_code) > 0)
                    continue;
                waiting.push_back(c.event_name.empty() ? c.event_code : c.event_name);
                // What could not be looked at is told as before: as photos that wait.
                photos_wait = photos_wait || !pending || pending->count(c.event_code) > 0;
            }
        }
    }
    // A list that could not be read leaves the notice as it was.
    if (connections) {
        tell(Concern::Links, speak && !waiting.empty() ? links_notice(state, waiting, photos_wait) : "");
        // A read that landed since the look above has cleared the notice before this one was told, and the
        // next cycle would not look again.
        if (links_.lock()->state == LinksState::Read) tell(Concern::Links, "");
    }
    return with_token;
}

std::size_t Engine::token_missing(const std::string& event_code, const std::vector<FileRow>& files) {
    LinksState state = LinksState::Read;
    bool token_now = false;
    {
        // The state and the map are looked at in one hold: a read may have landed since the worker
        // copied the map.
        auto links = links_.lock();
        state = links->state;
        token_now = links->tokens.count(event_code) > 0;
    }
    if (state == LinksState::Read && !token_now) {
        link_turned_off(event_code, files);
        return files.size();
    }
    // Only a token gone since the claim (a disconnect) or one that came meanwhile gets here. Back in the
    // queue as they were: no attempt counted, the error they had kept. Files the user withdrew meanwhile
    // go, as everywhere in the cycle.
    {
        auto held = store_->lock();
        for (const FileRow& file : files) {
            using To = HeldStore::Unbooked::To;
            const bool gone = held->in_flight && held->in_flight->is_withdrawn(file.id);
            held->book({file.id, event_code, file.path, gone ? To::Dropped : To::Queued, file.error, gone});
        }
    }
    // With the token there now, the next claim sends them at once; else the cycle idles.
    return token_now ? files.size() : 0;
}

}  // namespace zu
