// The saved links' text and the keeper thread that reads and writes them.
#include "lib/saved_links.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/bounded_json.h"
#include "common/failure_log.h"
#include "common/utf8.h"

namespace zu {

namespace {

// UTF-16 code units of UTF-8 text: one per code point, two for those above U+FFFF (the four-byte
// sequences), one for each invalid sequence (a replacement character).
std::size_t utf16_units(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const long n = utf8_sequence(utf8, i);
        units += n == 4 ? 2 : 1;
        i += static_cast<std::size_t>(n < 0 ? -n : n);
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
    wishes_.lock()->stopping = true;
    wishes_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SavedLinks::load_links() {
    engine_->links_unread(Engine::LinksState::Reading);
    thread_ = std::thread([this] { run(); });
}

void SavedLinks::save_links() {
    {
        auto wishes = wishes_.lock();
        wishes->write_wanted = true;
        // Someone is at the window: a good moment to ask for the unlock again.
        if (!wishes->read) {
            wishes->read_now = true;
            wishes->may_prompt = true;
        }
    }
    wishes_.notify_all();
}

std::optional<SavedLinks::Clock::time_point> SavedLinks::next_call(const Wishes& wishes, const Pace& pace) {
    if (!wishes.read) return std::max(wishes.read_now ? pace.quiet_until : pace.next_read, pace.quiet_until);
    if (wishes.write_wanted) return pace.quiet_until;
    return std::nullopt;
}

void SavedLinks::run() {
    Pace pace;
    for (;;) {
        bool reading = false;
        shell::Unlock unlock = shell::Unlock::NoPrompt;
        {
            auto wishes = wishes_.lock();
            for (;;) {
                if (wishes->stopping) return;
                const auto at = next_call(*wishes, pace);
                if (at && *at <= Clock::now()) break;
                // Until that time comes, or a wish moves it.
                const auto moved = [&] { return wishes->stopping || next_call(*wishes, pace) != at; };
                if (at) {
                    wishes.wait_until(*at, moved);
                } else {
                    wishes.wait(moved);
                }
            }
            reading = !wishes->read;
            if (reading) {
                unlock = wishes->may_prompt ? shell::Unlock::MayPrompt : shell::Unlock::NoPrompt;
                wishes->may_prompt = false;
                wishes->read_now = false;
            } else {
                wishes->write_wanted = false;
            }
        }
        const Outcome outcome = reading ? read(unlock) : write();
        const auto now = Clock::now();
        auto wishes = wishes_.lock();
        switch (outcome) {
            case Outcome::Done:
                // After a read, a save asked for meanwhile is written next, with the merged map.
                if (reading) wishes->read = true;
                break;
            case Outcome::Failed:
                if (reading) pace.next_read = now + retry_period_;
                break;
            case Outcome::Gone:
                pace.quiet_until = now + retry_period_;
                if (reading) {
                    pace.next_read = pace.quiet_until;
                    if (unlock == shell::Unlock::MayPrompt) wishes->may_prompt = true;
                } else {
                    wishes->write_wanted = true;
                }
                break;
        }
    }
}

SavedLinks::Outcome SavedLinks::read(shell::Unlock unlock) {
    const auto text = store_->read(unlock);
    if (!text) {
        const auto& error = text.error();
        log_failure("keyring read", error.message);
        switch (error.kind) {
            case shell::CredentialError::Kind::Unavailable:
                engine_->links_unread(Engine::LinksState::NoKeyring);
                return Outcome::Failed;
            case shell::CredentialError::Kind::Locked:
            case shell::CredentialError::Kind::Failed:
                engine_->links_unread(Engine::LinksState::Unreadable);
                return Outcome::Failed;
            case shell::CredentialError::Kind::Gone:
                engine_->links_unread(Engine::LinksState::Unreadable);
                return Outcome::Gone;
            case shell::CredentialError::Kind::Unusable:
                // Reading it again gives the same; like a text that is not a map of links, it counts
                // as no links and the next save replaces it.
                engine_->merge_saved_links({});
                return Outcome::Done;
        }
        return Outcome::Failed;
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
    return Outcome::Done;
}

SavedLinks::Outcome SavedLinks::write() {
    // The map as it is now: a save asked for while this write runs is written after it, so the last
    // write always carries the newest map.
    const std::string text = links_json(engine_->links());
    if (const auto units = utf16_units(text); units > kMaxLinksUtf16Units) {
        log_failure("keyring write", "the links take " + std::to_string(units) +
                                         " UTF-16 units, over the limit; the keyring keeps the ones before");
        return Outcome::Failed;
    }
    auto written = store_->write(text);
    if (written) return Outcome::Done;
    log_failure("keyring write", written.error().message);
    return written.error().kind == shell::CredentialError::Kind::Gone ? Outcome::Gone : Outcome::Failed;
}

}  // namespace zu
