// Saved upload links: the tokens of the connected events, kept in the desktop's credential store as one
// JSON object (event code -> token) so that they survive a restart. The database never holds a token.
//
// SavedLinks is the one thread that talks to the credential store, so at most one keyring call is in
// flight and writes land in the order they were asked for, each with the newest map. A keyring call
// may wait on a person (an unlock prompt) for as long as that person takes; nobody else waits for it:
// set-up starts the keeper and goes on, and the commands only leave a wish.
//
// - The first read starts at load_links(). Until a read has succeeded the engine knows the links are
//   unread (Engine::LinksState), so events without a token wait instead of being turned off; a failed
//   read is tried again every retry period, without a prompt (a prompt the person dismissed does not
//   come back every few seconds), and with a prompt again once the person saves a link.
// - A read that succeeded is merged into the engine's map: tokens connected this session win, events
//   disconnected this session stay out.
// - save_links() after a connect or disconnect: once the links have been read, the engine's map at
//   that moment is written. Before that nothing is written, so entries that were never read are never
//   overwritten; the read writes the merged map afterwards.
// - A call cut off because the keyring left (its daemon restarted or crashed) is made again, read or
//   write, after the retry period: not at once, since a call on a bus where the old daemon is gone and
//   the new one not yet there would start a keyring on demand, a locked one, in the session's way. Its
//   prompt went with the daemon, so a read that could prompt may prompt again.
// - Every failed keyring call leaves one line through log_failure, without the stored text.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/guarded.h"
#include "engine/engine.h"
#include "shell/credential_store.h"

namespace zu {

using LinkMap = std::map<std::string, std::string>;

// The stored text: a compact JSON object of strings ("{}" when empty).
std::string links_json(const LinkMap& links);

// Reads the stored text back: only a JSON object whose values are all strings gives a map. A text
// over the credential's size limit is refused before it is parsed.
std::optional<LinkMap> parse_links(std::string_view text);

// The largest stored text, counted in UTF-16 code units (2,560 bytes on every platform's store).
inline constexpr std::size_t kMaxLinksUtf16Units = shell::kMaxCredentialUtf16Units;

class SavedLinks {
  public:
    static constexpr std::chrono::milliseconds kRetryPeriod{5000};

    SavedLinks(std::shared_ptr<Engine> engine, std::shared_ptr<shell::CredentialStore> store,
               std::chrono::milliseconds retry_period = kRetryPeriod);
    // Stops the keeper, after the keyring call in flight has ended. The program never destroys its
    // keeper (it ends without running destructors); tests release their store doubles first.
    ~SavedLinks();
    SavedLinks(const SavedLinks&) = delete;
    SavedLinks& operator=(const SavedLinks&) = delete;

    // Marks the engine's links unread and starts the keeper, whose first work is reading them (and
    // reading again until a read succeeds). Once, before the engine's tasks start.
    void load_links();
    // The engine's links changed: write them once they have been read. Returns at once.
    void save_links();

  private:
    using Clock = std::chrono::steady_clock;
    struct Wishes {
        bool stopping = false;
        bool read = false;       // a read has succeeded
        bool read_now = false;   // try the read without waiting out the retry period
        bool may_prompt = true;  // the next read may ask the person to unlock
        bool write_wanted = false;
    };
    // When the keeper's own clock lets it make its next call; only the keeper's thread touches these.
    struct Pace {
        Clock::time_point next_read{};    // a failed read is tried again from here on
        Clock::time_point quiet_until{};  // after the keyring left mid-call: no call before this
    };
    enum class Outcome { Done, Failed, Gone };

    // When the next keyring call may start; nothing when none is wanted.
    static std::optional<Clock::time_point> next_call(const Wishes& wishes, const Pace& pace);
    void run();
    Outcome read(shell::Unlock unlock);
    Outcome write();

    const std::shared_ptr<Engine> engine_;
    const std::shared_ptr<shell::CredentialStore> store_;
    const std::chrono::milliseconds retry_period_;

    Guarded<Wishes> wishes_;
    std::thread thread_;
};

}  // namespace zu
