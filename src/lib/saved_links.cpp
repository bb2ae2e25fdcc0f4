// The saved links' text and the keeper thread that reads and writes them.
#include "lib/saved_links.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "common/bounded_json.h"
#include "common/failure_log.h"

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
    // The size bound comes first, then the nesting bound: only a shallow value of at most what the entry
    // may hold is ever built.
    if (text.size() > shell::kMaxCredentialBytes) return std::nullopt;
    const auto parsed = parse_bounded_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    LinkMap links;
    for (const auto& [event_code, token] : parsed->items()) {
        if (!token.is_string()) return std::nullopt;
        links.emplace(event_code, token.get<std::string>());
    }
    return links;
}

SavedLinks::SavedLinks(std::shared_ptr<Engine> engine, std::shared_ptr<shell::CredentialStore> store,
                       std::chrono::milliseconds retry_period)
    : engine_(std::move(engine)), store_(std::move(store)), retry_period_(retry_period) {}

SavedLinks::~SavedLinks() {
    {
        auto held = hold();
        held->stopping = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SavedLinks::start() {
    engine_->links_unread(Engine::LinksState::Reading);
    thread_ = std::thread([this] { run(); });
}

void SavedLinks::save() {
    {
        auto held = hold();
        held->write_wanted = true;
        // Someone is at the window: a good moment to ask for the unlock again.
        if (!held->read) {
            held->read_now = true;
            held->may_prompt = true;
        }
    }
    changed_.notify_all();
}

void SavedLinks::run() {
    auto next_read = std::chrono::steady_clock::now();
    for (;;) {
        bool reading = false;
        shell::Unlock unlock = shell::Unlock::NoPrompt;
        {
            auto held = hold();
            const auto has_work = [&] {
                return held->stopping || (held->read && held->write_wanted) ||
                       (!held->read && (held->read_now || std::chrono::steady_clock::now() >= next_read));
            };
            while (!has_work()) {
                if (held->read) {
                    changed_.wait(held.lock());
                } else {
                    changed_.wait_until(held.lock(), next_read);
                }
            }
            if (held->stopping) return;
            if (!held->read) {
                reading = true;
                unlock = held->may_prompt ? shell::Unlock::MayPrompt : shell::Unlock::NoPrompt;
                held->may_prompt = false;
                held->read_now = false;
            } else {
                held->write_wanted = false;
            }
        }
        if (!reading) {
            write();
            continue;
        }
        if (read(unlock)) {
            auto held = hold();
            held->read = true;  // a save asked for meanwhile is written next, with the merged map
        } else {
            next_read = std::chrono::steady_clock::now() + retry_period_;
        }
    }
}

bool SavedLinks::read(shell::Unlock unlock) {
    const auto text = store_->read(unlock);
    if (!text) {
        const auto& error = text.error();
        log_failure("keyring read", error.message);
        switch (error.kind) {
            case shell::CredentialError::Kind::Unavailable:
                engine_->links_unread(Engine::LinksState::NoKeyring);
                return false;
            case shell::CredentialError::Kind::Locked:
            case shell::CredentialError::Kind::Failed:
                engine_->links_unread(Engine::LinksState::Unreadable);
                return false;
            case shell::CredentialError::Kind::Unusable:
                // Reading it again gives the same; like a text that is not a map of links, it counts
                // as no links and the next save replaces it.
                engine_->merge_saved_links({});
                return true;
        }
        return false;
    }
    LinkMap saved;
    if (*text) {
        if (auto parsed = parse_links(**text)) {
            saved = std::move(*parsed);
        } else {
            log_failure("keyring read",
                        "the stored links are not an object of texts; the next save replaces them");
        }
    }
    engine_->merge_saved_links(saved);
    return true;
}

void SavedLinks::write() {
    // The map as it is now: a save asked for while this write runs is written after it, so the last
    // write always carries the newest map.
    const std::string text = links_json(engine_->links());
    if (const auto units = utf16_units(text); units > kMaxLinksUtf16Units) {
        log_failure("keyring write", "the links take " + std::to_string(units) +
                                         " UTF-16 units, over the limit; the keyring keeps the ones before");
        return;
    }
    if (auto written = store_->write(text); !written) log_failure("keyring write", written.error().message);
}

}  // namespace zu
